// Choosing among layouts with passes over a re-readable file: how many different images those
// that fit give, which one a damaged file is nearest to, and the layout a file fits when the
// given options are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checker/check_options.h"
#include "checker/check_results.h"
#include "checker/head_search.h"
#include "checker/layout_finder.h"
#include "layout/names.h"
#include "platform/file_io.h"

namespace tarvelmint::checker {

// How many different images the layouts the finder found give (zeros read the same in many
// sections), by a fingerprint of each one's image; 0 when there are too many to compare.
// Returns what stops the check (kChanged, or a failure with the system's reason).
std::optional<std::string> countImages(const std::string& path, platform::FileHandle source,
                                       const FinderResult& result, std::size_t& images);

// For a file that checks bad with settings given: the one layout that fits it without them,
// as the words for the verdict ("checks ok as section 4096 without -s"), if there is one.
std::string withoutOptionsHint(platform::FileHandle source, const CheckOptions& options,
                               const FinderSettings& base, const Layout& used);

// For a file that fits no layout of a given -t: the one layout of the kind in the name that
// fits it, as the words for the verdict ("the name says crc32, and it checks ok as crc32, ..."),
// if there is one.
std::string kindHint(platform::FileHandle source, const CheckOptions& options,
                     const UpgradeName& name, const FinderSettings& base);

// For a file whose kind came from its name and that fits no layout of it: the one layout of
// the other kind that fits it, as the words for the verdict ("the name says sum32, but it
// checks ok as crc32, ..."), if there is one.
std::string otherKindHint(platform::FileHandle source, const CheckOptions& options,
                          const UpgradeName& name, const FinderSettings& base);

// The settings of the finder otherKindHint runs, when it runs one (no -t).
std::optional<FinderSettings> otherKindSettings(const CheckOptions& options,
                                                const FinderSettings& base);

// otherKindHint's words from the answer of a finder with otherKindSettings fed the whole file.
std::string otherKindWords(const UpgradeName& name, const FinderSettings& other,
                           const FinderResult& result);

// Sections of the records found in a file's first bytes that nearCandidates takes.
inline constexpr std::size_t kHeadSections = 4;

// The layouts to check a file that fits none against, for the nearest: those the finder came
// close with, and those of the sections whose records check in the file's first bytes.
// `searchedFrom`: where those found by the record search start in `layouts`. `searched`: that
// search of the file's first kSearchedHead bytes (the settings' kind and order, kHeadSections
// at most) made already, if it was; otherwise the head is read for it.
std::optional<std::string> nearCandidates(const std::string& path, platform::FileHandle source,
                                          const FinderSettings& settings,
                                          const FinderResult& result, std::vector<Layout>& layouts,
                                          std::size_t& searchedFrom,
                                          HeadSearch* searched = nullptr);

// The layouts the first `ends[i]` bytes of the file fit, for each i: the file read without
// the fill it ends in. Returns what stops the check when the pass could not be made.
std::optional<std::string> findBefore(const std::string& path, platform::FileHandle source,
                                      const FinderSettings& settings,
                                      const std::vector<std::uint64_t>& ends,
                                      std::vector<FinderResult>& results);

// The totals of the file's first `ends[i]` bytes checked against `layout`, for each i.
std::optional<std::string> checkBefore(const std::string& path, platform::FileHandle source,
                                       const Layout& layout, const std::vector<std::uint64_t>& ends,
                                       std::vector<CheckTotals>& totals);

// The name's text as the finder takes it: 8 hex digits read as a number.
std::optional<std::uint32_t> nameChecksumOf(const UpgradeName& name);

}  // namespace tarvelmint::checker
