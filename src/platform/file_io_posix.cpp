#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/file_io.h"

namespace tarvelmint::platform {

namespace {

Status failure() {
  return {false, std::strerror(errno)};
}

int fd(FileHandle file) {
  return static_cast<int>(file);
}

Opened opened(int descriptor) {
  if (descriptor < 0) return {failure(), -1};
  return {{}, descriptor};
}

}  // namespace

Opened openInput(const std::string& path) {
  return opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

Opened openWorkFile(const std::string& path) {
  return opened(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

Status truncateToEmpty(FileHandle file) {
  struct stat info {};
  if (::fstat(fd(file), &info) != 0) return failure();
  if (!S_ISREG(info.st_mode)) return {};
  if (::ftruncate(fd(file), 0) != 0) return failure();
  return {};
}

SameFile isSameFile(FileHandle a, FileHandle b) {
  struct stat first {};
  struct stat second {};
  if (::fstat(fd(a), &first) != 0 || ::fstat(fd(b), &second) != 0) return {failure(), false};
  return {{}, first.st_dev == second.st_dev && first.st_ino == second.st_ino};
}

namespace {

constexpr std::size_t kWindowSize = 4 << 20;
constexpr std::size_t kBufferSize = 1 << 17;

// The mapped window being read, for the SIGBUS handler: a file truncated by someone else
// while it is mapped faults on the pages that vanished, and so does a page the disk cannot
// deliver.
std::atomic<std::byte*> guardedStart{nullptr};
std::atomic<std::size_t> guardedSize{0};
volatile std::sig_atomic_t windowShrank = 0;
std::uintptr_t pageSize = 4096;  // set before the handler is installed

void onBusError(int, siginfo_t* info, void*) {
  auto* const address = static_cast<std::byte*>(info->si_addr);
  std::byte* const start = guardedStart.load();
  if (start != nullptr && address >= start && address < start + guardedSize.load()) {
    // Put a page of zeros where the file page was and let the access go on.
    void* const page =
        reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(pageSize - 1));
    if (::mmap(page, pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      windowShrank = 1;
      return;
    }
  }
  // Not ours: the fault repeats with the default action.
  ::signal(SIGBUS, SIG_DFL);
}

void guardMappedWindows() {
  static const bool installed = [] {
    pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  (void)installed;
}

void unmapWindow(InputStream& stream) {
  if (stream.window == nullptr) return;
  guardedStart = nullptr;
  guardedSize = 0;
  ::munmap(stream.window, stream.windowSize);
  stream.window = nullptr;
  stream.windowSize = 0;
}

Lent shrankFailure() {
  return {{false, "file shrank or failed while it was read"}, {}};
}

Lent readMore(InputStream& stream) {
  if (stream.buffer.empty()) stream.buffer.resize(kBufferSize);
  while (true) {
    const ssize_t count = ::read(fd(stream.file), stream.buffer.data(), stream.buffer.size());
    if (count >= 0) {
      stream.offset += static_cast<std::uint64_t>(count);
      return {{}, std::span(stream.buffer).first(static_cast<std::size_t>(count))};
    }
    if (errno != EINTR) return {failure(), {}};
  }
}

}  // namespace

InputStream openInputStream(FileHandle file) {
  InputStream stream;
  stream.file = file;
  windowShrank = 0;
  struct stat info {};
  if (::fstat(fd(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    stream.mappedEnd = static_cast<std::uint64_t>(info.st_size);
    guardMappedWindows();
  }
  return stream;
}

Lent nextBytes(InputStream& stream) {
  unmapWindow(stream);
  if (windowShrank) return shrankFailure();
  if (stream.offset < stream.mappedEnd) {
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(kWindowSize, stream.mappedEnd - stream.offset));
    void* const window = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd(stream.file),
                                static_cast<off_t>(stream.offset));
    if (window != MAP_FAILED) {
      stream.window = window;
      stream.windowSize = size;
      guardedSize = size;
      guardedStart = static_cast<std::byte*>(window);
      stream.offset += size;
      return {{}, std::span(static_cast<const std::byte*>(window), size)};
    }
    // Not mappable after all (some special file systems): read from here on.
    stream.mappedEnd = stream.offset;
  }
  if (stream.mappedEnd > 0) {
    // Mapping leaves the file position at 0; reads go on where the mapping stopped.
    if (::lseek(fd(stream.file), static_cast<off_t>(stream.offset), SEEK_SET) < 0) {
      return {failure(), {}};
    }
    stream.mappedEnd = 0;
  }
  return readMore(stream);
}

void closeInputStream(InputStream& stream) {
  unmapWindow(stream);
  stream.buffer.clear();
  stream.buffer.shrink_to_fit();
}

Status writeAll(FileHandle file, std::span<const std::span<const std::byte>> pieces) {
  constexpr std::size_t kBatch = IOV_MAX;
  iovec vectors[kBatch];
  while (!pieces.empty()) {
    const std::size_t batch = std::min(pieces.size(), kBatch);
    std::size_t pending = 0;
    for (std::size_t i = 0; i < batch; ++i) {
      vectors[i].iov_base = const_cast<std::byte*>(pieces[i].data());
      vectors[i].iov_len = pieces[i].size();
      pending += pieces[i].size();
    }
    iovec* next = vectors;
    std::size_t left = batch;
    while (pending > 0) {
      const ssize_t written =
          ::writev(fd(file), next, static_cast<int>(std::min<std::size_t>(left, IOV_MAX)));
      if (written < 0) {
        if (errno == EINTR) continue;
        return failure();
      }
      // Skip what went out; a short write leaves part of one piece.
      auto done = static_cast<std::size_t>(written);
      pending -= done;
      while (left > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
    pieces = pieces.subspan(batch);
  }
  return {};
}

Status closeFile(FileHandle file) {
  if (::close(fd(file)) != 0) return failure();
  return {};
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return failure();
  return {};
}

FileSize getFileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {failure(), 0};
  return {{}, static_cast<std::int64_t>(info.st_size)};
}

void prepareConsole() {
  // A closed pipe on standard output must not end the run before the file has its final name.
  std::signal(SIGPIPE, SIG_IGN);
  bufferStandardError();
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

Opened createExclusive(const std::string& path) {
  return opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failure();
  return {};
}

Regular isRegularFile(FileHandle file) {
  struct stat info {};
  if (::fstat(fd(file), &info) != 0) return {failure(), false};
  return {{}, S_ISREG(info.st_mode)};
}

Status rewindInput(FileHandle file) {
  if (::lseek(fd(file), 0, SEEK_SET) < 0) return failure();
  return {};
}

SameFile isSameFileAs(FileHandle file, const std::string& path) {
  struct stat open {};
  struct stat named {};
  if (::fstat(fd(file), &open) != 0) return {failure(), false};
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {{}, false};
    return {failure(), false};
  }
  return {{}, open.st_dev == named.st_dev && open.st_ino == named.st_ino};
}

FileSize sizeOfOpenFile(FileHandle file) {
  struct stat info {};
  if (::fstat(fd(file), &info) != 0) return {failure(), 0};
  return {{}, S_ISREG(info.st_mode) ? static_cast<std::int64_t>(info.st_size) : 0};
}

}  // namespace tarvelmint::platform
