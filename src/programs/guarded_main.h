// What each program's main does around its work: the console made ready first, an exception
// that escapes the work turned into a diagnostic and status 2, and everything written flushed.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/file_io.h"

namespace tarvelmint::programs {

// Runs run(argc, argv) and returns its exit status, or 2 when it throws; the diagnostic then
// starts with "<program>: ".
template <class Run>
int guardedMain(std::string_view program, Run run, int argc, char** argv) {
  platform::prepareConsole();
  int status = 2;
  try {
    status = run(argc, argv);
  } catch (const std::exception& error) {
    platform::writeErr(std::string(program) + ": " + error.what() + "\n");
  } catch (...) {
    platform::writeErr(std::string(program) + ": unexpected failure\n");
  }
  platform::flushOutput();
  return status;
}

}  // namespace tarvelmint::programs
