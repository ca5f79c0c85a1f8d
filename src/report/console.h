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
  kDone = 0,      // tarvelmint: the upgrade file is made
  kGood = kDone,  // tarvelmint-check: the file is what tarvelmint writes for the layout
  kNotFinished =
      1,  // tarvelmint: written, but closing or renaming it or printing the report failed
  kBad = kNotFinished,  // tarvelmint-check: a chunk, the trailer, the size or the name text is
                        // wrong, or no layout fits
  kStopped = 2,  // the work could not be done: a usage error, a file that cannot be read, made
                 // or judged
};

// "<operation> <path>: <reason>", the words of a failed system call.
inline std::string failureText(std::string_view operation, std::string_view path,
                               std::string_view reason) {
  return std::string(operation) + " " + std::string(path) + ": " + std::string(reason);
}

}  // namespace tarvelmint::report
