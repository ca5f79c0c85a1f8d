// What both programs' work prints to and returns: the console, the exit status, and the words
// of a failed system call. Below the programs and above the platform; neither program's code.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/file_io.h"

namespace tarvelmint::report {

// Where the work prints: out is standard output, err standard error. A failed write is
// returned with the system's reason.
struct Console {
  std::function<platform::Status(std::string_view)> out;
  std::function<platform::Status(std::string_view)> err;
};

// Each program names the values in its own words.
enum ExitStatus : int {
  // tarvelmint: the upgrade file is made. tarvelmint-check: the file is what tarvelmint writes
  // for the layout.
  kDone = 0,
  kGood = kDone,
  // tarvelmint: written, but closing or renaming it or printing the report failed.
  // tarvelmint-check: a chunk, the trailer, the size or the name text is wrong, or no layout
  // fits.
  kNotFinished = 1,
  kBad = kNotFinished,
  // The work could not be done: a usage error, or a file that cannot be read, made or judged.
  kStopped = 2,
};

// "<operation> <path>: <reason>", the words of a failed system call.
inline std::string failureText(std::string_view operation, std::string_view path,
                               std::string_view reason) {
  return std::string(operation) + " " + std::string(path) + ": " + std::string(reason);
}

}  // namespace tarvelmint::report
