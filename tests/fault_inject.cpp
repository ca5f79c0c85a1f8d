// Preloaded into the program under test to make chosen system calls fail, or to make another
// party act at a chosen moment of the run:
//   TARVELMINT_FAIL_CLOSE=<suffix>     close() of a file whose path ends with suffix fails (EIO)
//                                      after really closing it
//   TARVELMINT_FAIL_TRUNCATE=<suffix>  ftruncate() of such a file fails (EIO)
//   TARVELMINT_BEFORE_LOCK=<command>   runs the shell command once, before the first flock()
//   TARVELMINT_BEFORE_CREATE=<command> ... before the first exclusive create (O_EXCL)
//   TARVELMINT_BEFORE_RENAME=<command> ... before the first rename()
//   TARVELMINT_CHANGE_IMAGE=<suffix>   changes the file whose path ends with suffix before its
//   TARVELMINT_CHANGE_HOW=<how>        second mapping, or before its first pread() at 8 MiB or
//                                      beyond, as another writer would: how is
//                                      "truncate=<size>", "append" or "rewrite" (the last 100
//                                      bytes inverted, modification time a second later)
//   TARVELMINT_BEFORE_READ=<command>   runs the shell command once, before the first pread() at
//                                      8 MiB or beyond
//   TARVELMINT_WRITE_NOTHING=<suffix>  writev() to such a file takes no bytes and reports success
//   TARVELMINT_FAIL_WRITE_IN=<text>    writev() to a file whose path holds text fails (EIO)
//   TARVELMINT_LOSE_WRITE_IN=<text>    the first writev() to such a file reports its bytes
//                                      written and writes none, as a writer that lost a batch
//   TARVELMINT_FAIL_THREADS=1          pthread_create() fails (EAGAIN), as at a process limit
//   TARVELMINT_TERM_AT_CLOSE=<text>    close() of a file whose path holds text first sends the
//                                      process SIGTERM
//   TARVELMINT_FAIL_SYNC=<suffix>      fsync() and fdatasync() of such a file fail (EIO)
//   TARVELMINT_FAIL_SYNC_IN=<text>     ... of a file whose path holds text (for random names)
//   TARVELMINT_TRACE=<file>            appends a line to file for every fsync(), fdatasync(),
//                                      close() and rename(): "fdatasync /dir/t.bin.sum32",
//                                      "rename t.bin.sum32 t.bin.sum32[06000000]"
// A command runs without its variable set, so that programs it starts do not run it again.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string pathOf(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

bool pathEndsWith(int fd, const char* variable) {
  const char* suffix = std::getenv(variable);
  if (suffix == nullptr || *suffix == '\0') return false;
  return pathOf(fd).ends_with(suffix);
}

bool pathHolds(int fd, const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return false;
  return pathOf(fd).find(text) != std::string::npos;
}

template <class Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

void runOnce(const char* variable) {
  const char* command = std::getenv(variable);
  if (command == nullptr || *command == '\0') return;
  const std::string copy = command;
  ::unsetenv(variable);
  const int saved = errno;
  if (std::system(copy.c_str()) != 0) std::fprintf(stderr, "fault_inject: %s failed\n", variable);
  errno = saved;
}

void changeImage(int fd) {
  const std::string path = pathOf(fd);
  const std::string how =
      std::getenv("TARVELMINT_CHANGE_HOW") ? std::getenv("TARVELMINT_CHANGE_HOW") : "";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  if (how.starts_with("truncate=")) {
    ::truncate(path.c_str(), std::stoll(how.substr(9)));
    return;
  }
  const int out = ::open(path.c_str(), O_WRONLY | (how == "append" ? O_APPEND : 0));
  if (out < 0) return;
  if (how == "append") {
    const std::vector<char> tail(5000, 'x');
    (void)!::write(out, tail.data(), tail.size());
  } else if (how == "rewrite" && info.st_size >= 100) {
    std::vector<char> bytes(100);
    const int in = ::open(path.c_str(), O_RDONLY);
    (void)!::pread(in, bytes.data(), bytes.size(), info.st_size - 100);
    ::close(in);
    for (char& b : bytes) b = static_cast<char>(~b);
    (void)!::pwrite(out, bytes.data(), bytes.size(), info.st_size - 100);
    // A later writer leaves a later time, whatever the clock's grain.
    timespec times[2] = {info.st_atim, info.st_mtim};
    times[1].tv_sec += 1;
    ::futimens(out, times);
  }
  ::close(out);
}

// One line to the trace file, which stays open so that tracing a close never closes it.
void trace(const std::string& line) {
  const char* path = std::getenv("TARVELMINT_TRACE");
  if (path == nullptr || *path == '\0') return;
  static auto* const realOpen = real<int(const char*, int, ...)>("open");
  static const int file = realOpen(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int saved = errno;
  const std::string text = line + "\n";
  (void)!::write(file, text.data(), text.size());
  errno = saved;
}

void traceCall(const char* call, int fd) {
  if (std::getenv("TARVELMINT_TRACE") != nullptr) trace(std::string(call) + " " + pathOf(fd));
}

int openHooked(const char* name, const char* path, int flags, va_list arguments) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
  if ((flags & O_EXCL) != 0) runOnce("TARVELMINT_BEFORE_CREATE");
  static auto* const realOpen = real<int(const char*, int, ...)>(name);
  return realOpen(path, flags, mode);
}

void* mapHooked(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  static int mappings = 0;
  if (fd >= 0 && pathEndsWith(fd, "TARVELMINT_CHANGE_IMAGE") && ++mappings == 2) changeImage(fd);
  static auto* const realMap = real<void*(void*, size_t, int, int, int, off_t)>("mmap");
  return realMap(address, length, protection, flags, fd, offset);
}

// Reads at this offset or beyond are far into a large file: the reader of its first bytes
// has taken them by then.
constexpr off_t kFarRead = 8 << 20;

ssize_t readHooked(const char* name, int fd, void* to, size_t size, off_t offset) {
  static bool changed = false;
  if (offset >= kFarRead) {
    runOnce("TARVELMINT_BEFORE_READ");
    if (!changed && pathEndsWith(fd, "TARVELMINT_CHANGE_IMAGE")) {
      changed = true;
      changeImage(fd);
    }
  }
  static auto* const realRead = real<ssize_t(int, void*, size_t, off_t)>(name);
  return realRead(fd, to, size, offset);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* to, size_t size, off_t offset) {
  return readHooked("pread", fd, to, size, offset);
}

extern "C" ssize_t pread64(int fd, void* to, size_t size, off_t offset) {
  return readHooked("pread64", fd, to, size, offset);
}

extern "C" int close(int fd) {
  static auto* const realClose = real<int(int)>("close");
  traceCall("close", fd);
  if (pathHolds(fd, "TARVELMINT_TERM_AT_CLOSE")) ::kill(::getpid(), SIGTERM);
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

extern "C" int flock(int fd, int operation) {
  runOnce("TARVELMINT_BEFORE_LOCK");
  static auto* const realLock = real<int(int, int)>("flock");
  return realLock(fd, operation);
}

extern "C" int rename(const char* from, const char* to) {
  trace(std::string("rename ") + from + " " + to);
  runOnce("TARVELMINT_BEFORE_RENAME");
  static auto* const realRename = real<int(const char*, const char*)>("rename");
  return realRename(from, to);
}

extern "C" int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int fd = openHooked("open", path, flags, arguments);
  va_end(arguments);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int fd = openHooked("open64", path, flags, arguments);
  va_end(arguments);
  return fd;
}

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd,
                      off_t offset) {
  return mapHooked(address, length, protection, flags, fd, offset);
}

extern "C" void* mmap64(void* address, size_t length, int protection, int flags, int fd,
                        off_t offset) {
  return mapHooked(address, length, protection, flags, fd, offset);
}

extern "C" ssize_t writev(int fd, const struct iovec* vectors, int count) {
  static auto* const realWritev = real<ssize_t(int, const struct iovec*, int)>("writev");
  if (pathEndsWith(fd, "TARVELMINT_WRITE_NOTHING")) return 0;
  if (pathHolds(fd, "TARVELMINT_FAIL_WRITE_IN")) {
    errno = EIO;
    return -1;
  }
  static std::atomic<bool> lost{false};
  if (pathHolds(fd, "TARVELMINT_LOSE_WRITE_IN") && !lost.exchange(true)) {
    ssize_t size = 0;
    for (int i = 0; i < count; ++i) size += static_cast<ssize_t>(vectors[i].iov_len);
    return size;
  }
  return realWritev(fd, vectors, count);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  static auto* const realCreate =
      real<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  const char* fail = std::getenv("TARVELMINT_FAIL_THREADS");
  if (fail != nullptr && *fail != '\0') return EAGAIN;
  return realCreate(thread, attributes, start, argument);
}

namespace {

int syncHooked(const char* name, int fd) {
  traceCall(name, fd);
  if (pathEndsWith(fd, "TARVELMINT_FAIL_SYNC") || pathHolds(fd, "TARVELMINT_FAIL_SYNC_IN")) {
    errno = EIO;
    return -1;
  }
  static auto* const realSync = real<int(int)>("fsync");
  static auto* const realDataSync = real<int(int)>("fdatasync");
  return std::string_view(name) == "fsync" ? realSync(fd) : realDataSync(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
  return syncHooked("fsync", fd);
}

extern "C" int fdatasync(int fd) {
  return syncHooked("fdatasync", fd);
}
