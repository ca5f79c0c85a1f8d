#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fault_layer.h"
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

// A fault of the test table, as the system's own failure.
Status injected(faults::Error error) {
  switch (error) {
    case faults::Error::noSpace:
      return {false, std::strerror(ENOSPC)};
    case faults::Error::io:
      return {false, std::strerror(EIO)};
    case faults::Error::again:
      break;
  }
  return {false, std::strerror(EAGAIN)};
}

}  // namespace

Status checkWorkName(std::string_view) {
  // Every name without a slash is a file in the current directory here.
  return {};
}

Opened openInput(const std::string& path) {
  return opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

Status checkReadable(FileHandle file) {
  struct stat info {};
  if (::fstat(fd(file), &info) != 0) return failure();
  if (!S_ISDIR(info.st_mode)) return {};
  // The reason is the read's own; a read from a directory takes nothing.
  char probe = 0;
  if (::read(fd(file), &probe, 1) < 0) return failure();
  return {false, std::strerror(EISDIR)};
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

OpenedForWriting openForWriting(const std::string& path, bool create) {
  // Not following a link and not waiting for a FIFO's reader.
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (create) flags |= O_CREAT | O_EXCL;
  const int descriptor = ::open(path.c_str(), flags, 0644);
  if (descriptor >= 0) {
    faults::opened(descriptor, path);
    return {OpenOutcome::ok, {}, descriptor};
  }
  const Status why = failure();
  if (errno == ENOENT) return {OpenOutcome::missing, why, -1};
  if (errno == EEXIST) return {OpenOutcome::exists, why, -1};
  if (errno == ELOOP || errno == ENXIO) return {OpenOutcome::notRegular, why, -1};
  return {OpenOutcome::failed, why, -1};
}

WritableFacts factsOfOpenFile(FileHandle file, const std::string&, FileHandle input) {
  WritableFacts facts;
  struct stat opened {};
  struct stat image {};
  if (::fstat(fd(file), &opened) != 0 || (input != -1 && ::fstat(fd(input), &image) != 0)) {
    facts.status = failure();
    return facts;
  }
  facts.regular = S_ISREG(opened.st_mode);
  facts.isInput = input != -1 && sameFile(opened, image);
  facts.links = opened.st_nlink;
  return facts;
}

bool leadsToFile(const std::string& path, FileHandle input) {
  struct stat image {};
  struct stat target {};
  return ::fstat(fd(input), &image) == 0 && ::stat(path.c_str(), &target) == 0 &&
         sameFile(target, image);
}

LockOutcome lockExclusive(FileHandle file, Status& status) {
  while (::flock(fd(file), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return LockOutcome::busy;
    if (errno != EINTR) {
      status = failure();
      return LockOutcome::failed;
    }
  }
  return LockOutcome::ok;
}

bool stillNamed(const std::string& path, FileHandle file) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd(file), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         sameFile(opened, named);
}

Status removeName(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failure();
  return {};
}

Status truncateFile(FileHandle file) {
  if (::ftruncate(fd(file), 0) != 0) return failure();
  return {};
}

Opened duplicateHandle(FileHandle file) {
  return opened(::fcntl(fd(file), F_DUPFD_CLOEXEC, 0));
}

namespace {

constexpr std::size_t kWindowSize = 4 << 20;
constexpr std::size_t kBufferSize = 1 << 17;

// The mapped window being read, for the SIGBUS handler: a file truncated by someone else
// while it is mapped faults on the pages that vanished, and so does a page the disk cannot
// deliver. One window of one stream at a time: the programs read one input at a time, and a
// stream unmaps its window before it maps the next. A stream that finds the guard held by
// another reads instead of mapping (nextBytes), and leaves that one's fault flag alone.
std::atomic<std::byte*> guardedStart{nullptr};
std::atomic<std::size_t> guardedSize{0};
// Atomic (and lock-free, so the handler may set it): streams of other threads, reading ahead,
// clear it when they open.
std::atomic<int> windowShrank{0};
static_assert(std::atomic<int>::is_always_lock_free);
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

constexpr const char* kShrank = "file shrank or failed while it was read";

}  // namespace

// A stream read ahead (see readAhead): buffers filled by its thread, in file order, and
// those lent and done with, which it fills again.
struct ReadAhead {
  int file = -1;
  std::uint64_t offset = 0;  // of the next byte to read
  std::uint64_t end = 0;
  std::vector<std::unique_ptr<std::byte[]>> buffers;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<HeldBytes> ready;
  std::vector<std::byte*> free;
  std::optional<Status> failed;  // why nothing more comes before `end`
  bool ending = false;
  std::thread thread;

  ~ReadAhead() {
    {
      const std::lock_guard lock(mutex);
      ending = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

namespace {

// Buffers of the read ahead: large enough that a read costs little beyond its copy, few
// and small enough to stay in the cache that the reader of the bytes shares.
constexpr std::size_t kAheadBufferSize = 1 << 20;
constexpr std::size_t kAheadBuffers = 4;

bool mayReadMore(const ReadAhead& ahead) {
  return !ahead.free.empty() && ahead.offset < ahead.end && !ahead.failed;
}

// Reads at `at` into `to`, repeating when interrupted; -1 with errno on failure.
ssize_t readAt(int file, std::byte* to, std::size_t size, std::uint64_t at) {
  while (true) {
    const ssize_t count = ::pread(file, to, size, static_cast<off_t>(at));
    if (count >= 0 || errno != EINTR) return count;
  }
}

// The thread of a stream read ahead: fills the free buffers with the next bytes, until the
// size the stream began with. A file that ends before it shrank.
void readAheadOf(ReadAhead& ahead) {
  std::unique_lock lock(ahead.mutex);
  while (true) {
    ahead.changed.wait(lock, [&] { return ahead.ending || mayReadMore(ahead); });
    if (ahead.ending) return;
    std::byte* const to = ahead.free.back();
    ahead.free.pop_back();
    const std::uint64_t at = ahead.offset;
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kAheadBufferSize, ahead.end - at));
    lock.unlock();
    const ssize_t count = readAt(ahead.file, to, size, at);
    const Status status = count < 0 ? failure() : Status{};
    lock.lock();
    if (count > 0) {
      ahead.ready.push_back({to, static_cast<std::size_t>(count)});
      ahead.offset += static_cast<std::uint64_t>(count);
    } else {
      ahead.free.push_back(to);
      ahead.failed = count < 0 ? status : Status{false, kShrank};
    }
    ahead.changed.notify_all();
  }
}

// The next bytes read ahead, at the stream's offset.
Lent takeAhead(InputStream& stream) {
  ReadAhead& ahead = *stream.ahead;
  std::unique_lock lock(ahead.mutex);
  if (stream.window != nullptr) {
    ahead.free.push_back(static_cast<std::byte*>(stream.window));
    stream.window = nullptr;
    ahead.changed.notify_all();
  }
  ahead.changed.wait(lock, [&] { return !ahead.ready.empty() || ahead.failed; });
  if (ahead.ready.empty()) return {*ahead.failed, {}};
  const HeldBytes bytes = ahead.ready.front();
  ahead.ready.pop_front();
  stream.window = bytes.start;
  stream.offset += bytes.size;
  return {{}, std::span(static_cast<const std::byte*>(bytes.start), bytes.size)};
}

// The next window, mapped here; empty when it cannot be mapped.
HeldBytes mapWindow(const InputStream& stream) {
  const auto size = static_cast<std::size_t>(
      std::min<std::uint64_t>(kWindowSize, stream.mappedEnd - stream.offset));
  void* const window = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd(stream.file),
                              static_cast<off_t>(stream.offset));
  if (window == MAP_FAILED) return {};
  return {window, size};
}

void unmapWindow(InputStream& stream) {
  if (stream.window == nullptr) return;
  guardedStart = nullptr;
  guardedSize = 0;
  ::munmap(stream.window, stream.windowSize);
  stream.window = nullptr;
  stream.windowSize = 0;
}

std::int64_t modifiedNanoseconds(const struct stat& info) {
#if defined(__APPLE__)
  const timespec& modified = info.st_mtimespec;
#else
  const timespec& modified = info.st_mtim;  // POSIX.1-2008
#endif
  return static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec;
}

Lent shrankFailure() {
  return {{false, kShrank}, {}};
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
  if (guardedStart == nullptr) windowShrank = 0;
  struct stat info {};
  if (::fstat(fd(file), &info) == 0 && S_ISREG(info.st_mode)) {
    stream.versioned = true;
    stream.startSize = static_cast<std::uint64_t>(info.st_size);
    stream.startModified = modifiedNanoseconds(info);
    if (info.st_size > 0) {
      stream.mappedEnd = static_cast<std::uint64_t>(info.st_size);
      guardMappedWindows();
    }
  }
  return stream;
}

Status checkUnchanged(const InputStream& stream) {
  if (!stream.versioned) return {};
  struct stat info {};
  if (::fstat(fd(stream.file), &info) != 0) return failure();
  if (static_cast<std::uint64_t>(info.st_size) != stream.startSize ||
      modifiedNanoseconds(info) != stream.startModified) {
    return {false, "the image changed while it was read"};
  }
  return {};
}

Lent nextBytes(InputStream& stream) {
  // Read ahead up to the size at the start; any growth is read below, as it is without.
  if (stream.ahead && (stream.offset < stream.mappedEnd || stream.window != nullptr)) {
    if (stream.offset < stream.mappedEnd) return takeAhead(stream);
    stream.ahead.reset();
    stream.window = nullptr;
  }
  unmapWindow(stream);
  if (windowShrank) return shrankFailure();
  // Another stream's window holds the guard: this one reads, unguarded windows being unsafe.
  if (guardedStart != nullptr) stream.mappedEnd = std::min(stream.mappedEnd, stream.offset);
  if (stream.offset < stream.mappedEnd) {
    const HeldBytes window = mapWindow(stream);
    if (window.start != nullptr) {
      stream.window = window.start;
      stream.windowSize = window.size;
      guardedSize = window.size;
      guardedStart = static_cast<std::byte*>(window.start);
      stream.offset += window.size;
      return {{}, std::span(static_cast<const std::byte*>(window.start), window.size)};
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
  if (stream.ahead) {
    // The window is one of its buffers.
    stream.ahead.reset();
    stream.window = nullptr;
  }
  unmapWindow(stream);
  stream.buffer.clear();
  stream.buffer.shrink_to_fit();
}

HeldBytes holdLentBytes(InputStream& stream) {
  // Bytes read ahead are in a buffer that the stream fills again.
  if (stream.window == nullptr || stream.ahead) return {};
  const HeldBytes held{stream.window, stream.windowSize};
  guardedStart = nullptr;
  guardedSize = 0;
  stream.window = nullptr;
  stream.windowSize = 0;
  return held;
}

void releaseHeld(HeldBytes held) {
  if (held.start != nullptr) ::munmap(held.start, held.size);
}

void readAhead(InputStream& stream) {
  if (stream.ahead || stream.window != nullptr || stream.offset >= stream.mappedEnd) return;
  auto ahead = std::make_shared<ReadAhead>();
  ahead->file = fd(stream.file);
  ahead->offset = stream.offset;
  ahead->end = stream.mappedEnd;
  // Not cleared first: the reading thread's first reads bring their pages in.
  for (std::size_t i = 0; i < kAheadBuffers; ++i) {
    ahead->buffers.push_back(std::make_unique_for_overwrite<std::byte[]>(kAheadBufferSize));
    ahead->free.push_back(ahead->buffers.back().get());
  }
  ahead->thread = startThread([&state = *ahead] { readAheadOf(state); });
  // Without a thread the stream is read as without reading ahead.
  if (ahead->thread.joinable()) stream.ahead = std::move(ahead);
}

std::thread startThread(std::function<void()> work) {
  if (faults::on(faults::Call::thread, std::string_view())) return {};
  // The new thread starts with the mask of the one that makes it: everything blocked.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread thread;
  try {
    thread = std::thread(std::move(work));
  } catch (const std::system_error&) {
    // No thread (a process limit): the caller does the work itself.
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

// The reason when a write takes no bytes: repeating it would never end.
constexpr const char* kNothingWritten = "the system took none of the bytes to write";

Status writeAll(FileHandle file, std::span<const std::span<const std::byte>> pieces) {
  if (const auto fault = faults::on(faults::Call::write, file)) return injected(*fault);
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
      if (written == 0) return {false, kNothingWritten};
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

void startWriteback(FileHandle file) {
#ifdef SYNC_FILE_RANGE_WRITE
  // The whole file: pages already on their way are passed over.
  ::sync_file_range(fd(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
#endif
}

namespace {

int syncData(int file) {
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
  // The data and the size, which is all a reader of the file needs; not its times.
  return ::fdatasync(file);
#else
  return ::fsync(file);
#endif
}

}  // namespace

Status syncFile(FileHandle file) {
  if (const auto fault = faults::on(faults::Call::sync, file)) return injected(*fault);
  while (syncData(fd(file)) != 0) {
    if (errno != EINTR) return failure();
  }
  return {};
}

Status syncCurrentDirectory() {
  return syncDirectory("");
}

Status closeFile(FileHandle file) {
  const auto fault = faults::on(faults::Call::close, file);
  faults::closed(file);
  if (::close(fd(file)) != 0) return failure();
  if (fault) return injected(*fault);
  return {};
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (const auto fault = faults::on(faults::Call::rename, from)) return injected(*fault);
  if (std::rename(from.c_str(), to.c_str()) != 0) return failure();
  return {};
}

// Standard output and error go through stdio: standard error fully buffered, standard output
// flushed after each text.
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

void prepareConsole() {
  // A closed standard descriptor would be handed out again by the next open, and what is
  // printed would go into the work file. Hold each with /dev/null opened for reading only, so
  // that writes to a closed standard output still fail.
  for (int standard = 0; standard <= 2; ++standard) {
    if (::fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != standard) {
      ::dup2(held, standard);
      ::close(held);
    }
  }
  // A closed pipe on standard output must not end the run before the file has its final name.
  std::signal(SIGPIPE, SIG_IGN);
  bufferStandardError();
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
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

// ---- The checker's inputs and temporary files ----

namespace tarvelmint::platform {

Opened standardInput() {
  // prepareConsole holds a closed standard input with /dev/null: descriptor 0 is always open.
  return {{}, STDIN_FILENO};
}

namespace {

// The temporary files a terminating signal removes before it ends the run: the image, the
// bytes kept of a pipe and the image of the finder's guess are at most three at once. Changed only
// while those signals are blocked, so the handler never sees a half-made entry.
constexpr std::size_t kTemporarySlots = 4;
std::string temporaryPaths[kTemporarySlots];
std::atomic<const char*> temporaryNames[kTemporarySlots];
constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onTerminatingSignal(int signal) {
  for (auto& name : temporaryNames) {
    if (const char* path = name.load()) ::unlink(path);
  }
  // The handler was reset to the default action on entry: the signal now ends the run as
  // it would have, once this handler returns and unblocks it.
  ::raise(signal);
}

void installTerminationHandlers() {
  static const bool installed = [] {
    for (const int signal : kTerminatingSignals) {
      struct sigaction previous {};
      // A signal ignored by whoever started the run (nohup) stays ignored.
      if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
        continue;
      }
      struct sigaction action {};
      action.sa_handler = onTerminatingSignal;
      action.sa_flags = SA_RESETHAND;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

// Holds the terminating signals back while the list of temporary files and the files
// themselves change together; one that came meanwhile acts when the holder goes.
class TerminationHeld {
 public:
  TerminationHeld() { holdTermination(); }
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;
  ~TerminationHeld() { releaseTermination(); }
};

sigset_t signalsBeforeHold;

// False when every slot is taken: the signal handler reads a list that never moves.
bool addTemporaryName(const std::string& path) {
  installTerminationHandlers();
  for (std::size_t i = 0; i < kTemporarySlots; ++i) {
    if (temporaryNames[i].load() == nullptr) {
      temporaryPaths[i] = path;
      temporaryNames[i] = temporaryPaths[i].c_str();
      return true;
    }
  }
  return false;
}

void keepOnTermination(const std::string& path) {
  for (std::size_t i = 0; i < kTemporarySlots; ++i) {
    const char* name = temporaryNames[i].load();
    if (name != nullptr && path == name) {
      temporaryNames[i] = nullptr;
      temporaryPaths[i].clear();
      return;
    }
  }
}

}  // namespace

PathParts splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

PathKindResult kindOfPath(const std::string& path, Links links) {
  struct stat info {};
  const int found =
      links == Links::followed ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (found != 0) {
    if (errno == ENOENT) return {};
    return {failure(), PathKind::none};
  }
  if (S_ISREG(info.st_mode)) return {{}, PathKind::regular};
  return {{}, S_ISDIR(info.st_mode) ? PathKind::directory : PathKind::other};
}

std::uint64_t unpredictableNumber() {
  std::uint64_t number = 0;
  if (::getentropy(&number, sizeof number) == 0) return number;
  // No random source: the time and the process still differ between runs.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15u) ^
         (static_cast<std::uint64_t>(now.tv_sec) << 20) ^ static_cast<std::uint64_t>(::getpid());
}

DirectoryNames namesInDirectory(const std::string& path) {
  DIR* const directory = ::opendir(path.empty() ? "." : path.c_str());
  if (directory == nullptr) return {failure(), {}};
  DirectoryNames listed;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) listed.status = failure();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") listed.names.emplace_back(name);
  }
  ::closedir(directory);
  return listed;
}

void holdTermination() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kTerminatingSignals) sigaddset(&set, signal);
  // The thread's own mask: the other threads block these signals from their start.
  ::pthread_sigmask(SIG_BLOCK, &set, &signalsBeforeHold);
}

void releaseTermination() {
  ::pthread_sigmask(SIG_SETMASK, &signalsBeforeHold, nullptr);
}

Status removeOnTermination(const std::string& path) {
  if (!addTemporaryName(path)) return {false, "too many temporary files at once"};
  return {};
}

Status commitTemporary(Temporary& temporary, const std::string& final) {
  const TerminationHeld held;
  struct stat replaced {};
  if (::stat(final.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode) &&
      ::fchmod(fd(temporary.lock), replaced.st_mode & 0777) != 0) {
    return failure();
  }
  if (const auto fault = faults::on(faults::Call::rename, temporary.path)) return injected(*fault);
  if (std::rename(temporary.path.c_str(), final.c_str()) != 0) return failure();
  keepOnTermination(temporary.path);
  ::close(fd(temporary.lock));
  temporary = {};
  return {};
}

void discardTemporary(Temporary& temporary) {
  if (temporary.path.empty()) return;
  const TerminationHeld held;
  if (temporary.file >= 0) {
    faults::closed(temporary.file);
    ::close(fd(temporary.file));
  }
  ::unlink(temporary.path.c_str());
  keepOnTermination(temporary.path);
  ::close(fd(temporary.lock));
  temporary = {};
}

Status syncDirectory(const std::string& path) {
  const int directory =
      ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    // A directory we may enter and write but not list cannot be opened to be synced.
    return errno == EACCES ? Status{} : failure();
  }
  Status status;
  while (::fsync(directory) != 0) {
    if (errno == EINTR) continue;
    // Some file systems have no sync for directories: their names are as safe as they get.
    if (errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) status = failure();
    break;
  }
  ::close(directory);
  return status;
}

}  // namespace tarvelmint::platform

namespace tarvelmint::platform {

std::string environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

}  // namespace tarvelmint::platform
