// The whole check of one upgrade file: its kind from the options or its name, its layout from
// the options or found in its bytes, the check pass with one line per finding and a summary
// line, the text in its name, and the image written out when asked for.
#pragma once

#include <string>

#include "checker/check_options.h"
#include "report/console.h"

namespace tarvelmint::checker {

// The check prints findings and summary lines on out, what stops the check of a file on err.
using report::Console;
using report::ExitStatus;
using report::kBad;
using report::kGood;
using report::kStopped;

// Checks the file at `path` and returns its status. Findings go to out as "<path>: ..." lines,
// the last one the summary ("<path>: ok: ..." or "<path>: bad: ..."); a check that cannot be
// made is reported on err as "tarvelmint-check: ...", with the system's reason for failures.
// With options.extract the image is written under a temporary name beside it and renamed to it
// only when the file checked good; otherwise no file is left behind. With options.json the
// lines on out give way to one JSON object (see check_report.h); err is as without it. The
// path "-" is standard input, read once.
ExitStatus checkFile(const std::string& path, const CheckOptions& options, const Console& console);

}  // namespace tarvelmint::checker
