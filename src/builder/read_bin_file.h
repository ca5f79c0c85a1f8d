// The whole build of one upgrade file: open the image and the work file, stream the upgrade
// file, print the report line, close and give the file its final name.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_io.h"
#include "report/console.h"

namespace tarvelmint::builder {

using report::Console;
using report::ExitStatus;
using report::kDone;
using report::kNotFinished;
using report::kStopped;

// The line that reports a failed write to standard output.
std::string outputFailureLine(const platform::Status& status);

// Builds the upgrade file for the image at `name` in the current directory and returns the
// exit status. Failures that stop the build are reported on err as "open <path>: <reason>",
// "read ...", "write ..."; the work file then keeps its work name. An image that changes
// while it is read is such a failure, and so are a directory as the image (found before the
// work file is made), a work file held by another run or one that is not a regular file, and a
// work file whose bytes cannot be synced to the storage device. The report line gives the
// number of image bytes read. Close, rename and directory sync failures are reported on out
// after the report line; after a failed close the work file keeps its work name. A report that
// cannot be written is reported on err after the rename.
// A kind other than sum32 and crc32 is refused before any file is opened, with the line
// "unKown type: <kind>; the kinds are sum32 and crc32" on err.
ExitStatus ReadBinFile(const std::string& name, const std::string& type, const std::string& en,
                       std::int64_t section, std::int64_t addcheck, const Console& console);

}  // namespace tarvelmint::builder
