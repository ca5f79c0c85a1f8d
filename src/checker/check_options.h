// The checker's settings, read from the parsed options and judged before any file is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "checksum/checksum.h"
#include "cli/option_parser.h"
#include "layout/names.h"

namespace tarvelmint::checker {

// What the command line fixes; every part left out is taken from each file.
struct CheckOptions {
  std::optional<std::string> type;  // as given; judged per file with the name's kind
  std::optional<ByteOrder> order;
  std::optional<std::int64_t> section;  // 0 for none; never negative (a negative one reads as 0)
  std::optional<bool> trailer;
  std::optional<std::string> extract;  // where to write the image
  // The name the data had (standard input, a renamed file): its kind and text count in place
  // of the name the file is read under.
  std::optional<std::string> name;
  bool json = false;  // one JSON object per file in place of the text lines
  // Bytes of one value after a whole file (transfer or page fill) do not make it bad: the
  // file is checked without them, and its image may be extracted.
  bool fill = false;
  std::vector<std::string> files;  // "-" is standard input
};

// A setting the checker cannot work with: a usage error, printed with the usage text.
struct OptionFailure {
  std::string message;  // without line break
};

// Takes the values of cli::checkerOptions() apart: -e must be little or big, -a 1 or 0, and
// -x and --name need exactly one FILE.
std::variant<CheckOptions, OptionFailure> readCheckOptions(const cli::ParsedValues& parsed);

}  // namespace tarvelmint::checker
