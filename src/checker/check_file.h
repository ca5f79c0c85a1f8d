// The whole check of one upgrade file: its kind from the options or its name, its layout from
// the options or found in its bytes, the check pass with one line per finding and a summary
// line, the text in its name, and the image written out when asked for.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "checker/check_options.h"

namespace tarvelmint::checker {

// Where the check prints: out is standard output (findings and summary lines), err standard
// error (what stops the check of a file).
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

enum ExitStatus : int {
  kGood = 0,     // the file is what tarvelmint writes for the layout
  kBad = 1,      // a chunk, the trailer, the size or the name text is wrong, or no layout fits
  kStopped = 2,  // the file cannot be read or judged: unknown kind, undecided layout, failures
};

// Checks the file at `path` and returns its status. Findings go to out as "<path>: ..." lines,
// the last one the summary ("<path>: ok: ..." or "<path>: bad: ..."); a check that cannot be
// made is reported on err as "tarvelmint-check: ...", with the system's reason for failures.
// With options.extract the image is written under a temporary name beside it and renamed to it
// only when the file checked good; otherwise no file is left behind. With options.json the
// lines on out give way to one JSON object (see check_report.h); err is as without it. The
// path "-" is standard input, read once.
ExitStatus checkFile(const std::string& path, const CheckOptions& options, const Console& console);

}  // namespace tarvelmint::checker
