// Preloaded into the program under test to make chosen system calls fail:
//   TARVELMINT_FAIL_CLOSE=<suffix>     close() of a file whose path ends with suffix fails (EIO)
//                                      after really closing it
//   TARVELMINT_FAIL_TRUNCATE=<suffix>  ftruncate() of such a file fails (EIO)
//   TARVELMINT_WRITE_NOTHING=<suffix>  writev() to such a file takes no bytes and reports success
#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool pathEndsWith(int fd, const char* variable) {
  const char* suffix = std::getenv(variable);
  if (suffix == nullptr || *suffix == '\0') return false;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
  return length > 0 && std::string_view(path, static_cast<std::size_t>(length)).ends_with(suffix);
}

template <class Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int close(int fd) {
  static auto* const realClose = real<int(int)>("close");
  if (pathEndsWith(fd, "TARVELMINT_FAIL_CLOSE")) {
    realClose(fd);
    errno = EIO;
    return -1;
  }
  return realClose(fd);
}

extern "C" int ftruncate(int fd, off_t length) {
  static auto* const realTruncate = real<int(int, off_t)>("ftruncate");
  if (pathEndsWith(fd, "TARVELMINT_FAIL_TRUNCATE")) {
    errno = EIO;
    return -1;
  }
  return realTruncate(fd, length);
}

extern "C" ssize_t writev(int fd, const struct iovec* vectors, int count) {
  static auto* const realWritev = real<ssize_t(int, const struct iovec*, int)>("writev");
  if (pathEndsWith(fd, "TARVELMINT_WRITE_NOTHING")) return 0;
  return realWritev(fd, vectors, count);
}
