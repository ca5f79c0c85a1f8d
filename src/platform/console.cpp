// Standard output and error, the same on every system once prepareConsole has run.
#include <cstdio>

#include "platform/file_io.h"

namespace tarvelmint::platform {

void bufferStandardError() {
  static char buffer[1 << 16];
  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
}

void writeOut(std::string_view text) {
  std::fflush(stderr);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void flushOutput() {
  std::fflush(stderr);
  std::fflush(stdout);
}

}  // namespace tarvelmint::platform
