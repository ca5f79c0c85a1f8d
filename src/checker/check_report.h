// What the check of one file found, as facts rather than lines, and its rendering as one JSON
// object for programs that read the verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checksum/checksum.h"
#include "layout/names.h"

namespace tarvelmint::checker {

// unconfirmed: the file fits a layout without a trailer, but nothing tells that it ends there.
// unchecked: nothing in the file checks in any layout, and nothing disagrees either.
enum class Verdict { ok, bad, ambiguous, unconfirmed, unchecked, error };

// The text in the file's name, compared with what the file holds.
enum class NameText { ok, disagrees, notChecked };

// A layout and what it reads from the file.
struct LayoutFacts {
  ChecksumKind kind = ChecksumKind::sum32;
  std::uint64_t section = 0;
  bool anySection = false;         // one chunk or none: every section from `section` on
  std::optional<ByteOrder> order;  // none: no stored checksum tells the order
  bool trailer = true;
  std::uint64_t imageBytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t cutBy = 0;  // a cut reading: the bytes missing at the end of its file
};

// The first record whose stored checksum is wrong. Checksums as 8 hex digits in file order.
struct FirstBad {
  std::uint64_t index = 0;
  std::uint64_t imageOffset = 0;
  std::uint64_t imageBytes = 0;
  std::uint64_t fileOffset = 0;
  std::string stored;
  std::string computed;
};

// Records stop checking at file offset `from` and check again from `to`, `bytes` later than
// the layout has them (negative: earlier, bytes missing), from chunk `chunk` on.
struct Shift {
  std::int64_t bytes = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t chunk = 0;
};

// Everything left unset was not found out (the check stopped before it, or it does not apply).
struct FileResult {
  std::string file;  // as given
  std::optional<ChecksumKind> kind;
  std::optional<LayoutFacts> layout;  // the layout checked against
  std::optional<std::uint64_t> badChunks;
  std::optional<FirstBad> firstBad;
  std::optional<bool> trailerGood;  // none: the layout has no trailer or the file holds none
  NameText nameText = NameText::notChecked;
  bool ambiguous = false;                // several layouts fit, or too many to follow
  bool endUnconfirmed = false;           // fits, but a cut after a chunk would read the same
  bool unchecked = false;                // nothing checks, and nothing disagrees
  std::vector<LayoutFacts> layouts;      // the layouts that fit: ambiguous, or all give one image
  std::string message;                   // what stopped the check
  std::optional<std::string> extracted;  // where the image was written
  // Why, beyond the verdict: a given option that another layout does without, or the kind in
  // the name; no layout fits and the one checked against is the nearest; where records check
  // again shifted; by how much the file ends early (positive) or late; how the size misses the
  // layout; how many different images the layouts that fit give, and how many fit.
  std::optional<std::string> hint;
  bool nearest = false;
  std::vector<Shift> shifts;
  std::optional<std::int64_t> endOffBy;
  std::optional<std::uint64_t> tooLongBy;
  std::optional<std::uint64_t> tooShortBy;
  std::optional<std::uint64_t> images;
  std::optional<std::uint64_t> layoutsFit;
  // A file of one record, taken as the image and its trailer (section 0): the first record
  // of a longer file reads the same.
  bool oneRecord = false;
  // Bytes of one value after the end of the file's layout: how many, and the value.
  std::optional<std::uint64_t> fillBytes;
  std::optional<unsigned> fillValue;
};

// The result as one line of JSON, ending in "\n". The fields and their meaning are those of
// the manual page.
std::string jsonLine(const FileResult& result, Verdict verdict);

// Text as a JSON string, quotes included. Bytes that are no part of well-formed UTF-8 come out
// as U+FFFD each, control characters as escapes.
std::string jsonString(std::string_view text);

}  // namespace tarvelmint::checker
