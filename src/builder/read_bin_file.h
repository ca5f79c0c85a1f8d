// The whole build of one upgrade file: open the image and the work file, stream the upgrade
// file, print the report line, close and give the file its final name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarvelmint::builder {

// Where the build prints: out is standard output, err standard error.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

enum ExitStatus : int {
  kDone = 0,
  kNotFinished = 1,  // written, but closing or renaming the work file failed
  kStopped = 2,      // usage error, or the upgrade file could not be made
};

// Builds the upgrade file for the image at `name` in the current directory and returns the
// exit status. Failures that stop the build are reported on err as "open <path>: <reason>",
// "read ...", "write ..."; the work file then keeps its work name. Close and rename failures
// are reported on out after the report line.
ExitStatus ReadBinFile(const std::string& name, const std::string& type, const std::string& en,
                       std::int64_t section, std::int64_t addcheck, const Console& console);

}  // namespace tarvelmint::builder
