// Standard output and error, the same on every system once prepareConsole has run.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_io.h"

namespace tarvelmint::platform {

void bufferStandardError() {
  static char buffer[1 << 16];
  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
}

namespace {

// The stream's state after the last write or flush: its first failure, with the reason.
Status streamStatus(std::FILE* stream, int error) {
  if (!std::ferror(stream)) return {};
  return {false, std::strerror(error != 0 ? error : EIO)};
}

Status flushed(std::FILE* stream) {
  errno = 0;
  std::fflush(stream);
  return streamStatus(stream, errno);
}

}  // namespace

Status writeOut(std::string_view text) {
  std::fflush(stderr);
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stdout);
  const int error = errno;
  if (Status status = streamStatus(stdout, error); !status.ok) return status;
  return flushed(stdout);
}

Status writeErr(std::string_view text) {
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stderr);
  return streamStatus(stderr, errno);
}

Status flushOutput() {
  const Status err = flushed(stderr);
  const Status out = flushed(stdout);
  return out.ok ? err : out;
}

}  // namespace tarvelmint::platform
