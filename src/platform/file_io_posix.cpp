#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

ReadResult readSome(FileHandle file, std::span<std::byte> buffer) {
  while (true) {
    const ssize_t count = ::read(fd(file), buffer.data(), buffer.size());
    if (count >= 0) return {{}, static_cast<std::size_t>(count)};
    if (errno != EINTR) return {failure(), 0};
  }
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
  // Unknown-kind messages can come once per chunk; keep them out of one system call each.
  static char errorBuffer[1 << 16];
  std::setvbuf(stderr, errorBuffer, _IOFBF, sizeof errorBuffer);
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

void writeOut(std::string_view text) {
  std::fflush(stderr);  // what went to standard error came first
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
