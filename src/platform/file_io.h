// The platform seam: every system call the tool makes goes through these functions. One source
// file per system implements them; nothing else in the tool knows which system it runs on.
//
// Every function reports failure through Status, whose reason is the system's own text for
// the error ("No such file or directory").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarvelmint::platform {

struct Status {
  bool ok = true;
  std::string reason;
};

using FileHandle = std::intptr_t;

struct Opened {
  Status status;
  FileHandle file = -1;
};

// Whether name, a work file name relative to the current directory, is a plain file name there
// as written. POSIX takes any name. Windows refuses a colon (a drive or a data stream), a
// leading separator (the root of the drive), a trailing dot or blank (which it drops) and the
// reserved device names (CON, NUL, COM1 and the like, with any extension). The reason tells
// which, worded to follow the name: "is a device on Windows".
Status checkWorkName(std::string_view name);

// Opens an existing file for reading (binary). On Windows a path longer than the classic limit
// is opened through its "\\?\" form.
Opened openInput(const std::string& path);

// Whether an open input can be read as a stream of bytes: a regular file, a pipe or a device
// can; a directory cannot, and fails with the reason its read gives ("Is a directory").
Status checkReadable(FileHandle file);

// ---- Claiming a file to write: the calls the claim rules above the seam are made of ----

enum class OpenOutcome {
  ok,
  missing,     // opening an existing file: nothing is there
  exists,      // creating a new file: something is there
  notRegular,  // a link, FIFO or device is there (never followed, never waited for)
  busy,        // another run has it open for writing (where the system tells that at opening)
  failed,      // see status
};

struct OpenedForWriting {
  OpenOutcome outcome = OpenOutcome::failed;
  Status status;  // the system's reason whenever the outcome is not ok
  FileHandle file = -1;
};

// Opens the file at path for writing, never through a symbolic link and never blocking on a
// FIFO: an existing one, or (create) a new one made exclusively with the access of a normal
// user file (0644 on POSIX). On Windows the handle shares reading and deleting only, so that
// while it is open no other run opens the file for writing.
OpenedForWriting openForWriting(const std::string& path, bool create);

// What an open file is, for deciding whether it may be written.
struct WritableFacts {
  Status status;         // input -1: no input to compare with (isInput false)
  bool regular = false;  // a regular file on disk that bears the name it was opened by
  bool isInput = false;  // the same file as the input handle
  std::uint64_t links = 1;
};
WritableFacts factsOfOpenFile(FileHandle file, const std::string& path, FileHandle input);

// Whether the path (following links) leads to the open input file.
bool leadsToFile(const std::string& path, FileHandle input);

enum class LockOutcome { ok, busy, failed };

// Takes the open file for this run alone, without waiting: `busy` when another run holds it.
// On Windows the share mode of openForWriting is the lock, and this succeeds.
LockOutcome lockExclusive(FileHandle file, Status& status);

// Whether the name still leads to the open file (another run may have renamed or replaced the
// file before the lock was ours).
bool stillNamed(const std::string& path, FileHandle file);

// Removes the name (not what a link leads to).
Status removeName(const std::string& path);

// Empties the open file.
Status truncateFile(FileHandle file);

// A second handle on the same open file: it keeps the lock (POSIX) or the share mode (Windows)
// in force after the first is closed.
Opened duplicateHandle(FileHandle file);

struct ReadAhead;

// Sequential reading of an input. A regular file is mapped window by window, so that its
// bytes reach the checksum and the writer without being copied first; whatever cannot be mapped
// (pipes, devices, growth beyond the size at the start) is read into a buffer.
struct InputStream {
  InputStream() = default;
  // Not copied: each copy would unmap the same window. Moved, the window goes along.
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  InputStream(InputStream&& other) noexcept { *this = std::move(other); }
  InputStream& operator=(InputStream&& other) noexcept {
    file = other.file;
    versioned = other.versioned;
    startSize = other.startSize;
    startModified = other.startModified;
    mappedEnd = other.mappedEnd;
    offset = other.offset;
    window = std::exchange(other.window, nullptr);
    windowSize = std::exchange(other.windowSize, 0);
    buffer = std::move(other.buffer);
    ahead = std::move(other.ahead);
    return *this;
  }

  FileHandle file = -1;
  // The file's size and modification time when the stream was opened (regular files only).
  bool versioned = false;
  std::uint64_t startSize = 0;
  std::int64_t startModified = 0;
  std::uint64_t mappedEnd = 0;  // bytes taken by mapping: the size when the stream was opened
  std::uint64_t offset = 0;     // next byte to take
  void* window = nullptr;
  std::size_t windowSize = 0;
  std::vector<std::byte> buffer;
  std::shared_ptr<ReadAhead> ahead;  // see readAhead
};

struct Lent {
  Status status;
  std::span<const std::byte> bytes;  // empty at the end of the input
};

InputStream openInputStream(FileHandle file);

// The next bytes of the input, valid until the next call or closeInputStream. Any amount may
// come at a time. If a mapped file shrinks while it is read, the bytes that vanished read as
// zeros and the next call fails.
Lent nextBytes(InputStream& stream);

// Whether the input still has the size and modification time it had when the stream was
// opened; fails with "the image changed while it was read" otherwise. Always ok for pipes and
// devices.
Status checkUnchanged(const InputStream& stream);

void closeInputStream(InputStream& stream);

// ---- Lent bytes kept for another thread ----

// Mapped bytes taken out of their stream: they stay readable after the stream has moved on,
// until releaseHeld. Empty when there is nothing to hold (bytes read into the stream's
// buffer, which the next read reuses).
struct HeldBytes {
  void* start = nullptr;
  std::size_t size = 0;
};

// Takes the window of the bytes the last nextBytes lent out of the stream. The bus-error guard
// stops covering them: afterwards only the system may read them (a write from them), which
// fails instead of faulting when the file was cut meanwhile.
HeldBytes holdLentBytes(InputStream& stream);

// Unmaps held bytes; from any thread.
void releaseHeld(HeldBytes held);

// ---- Reading ahead ----

// From here on, a regular file is read on a thread of its own into a few buffers ahead of
// nextBytes, up to the size it had when the stream was opened: the caller's thread only
// checksums. No mapping is involved: a file that shrinks meanwhile fails the next call. Any
// growth is read as without. Nothing happens where the input is read into a buffer anyway.
void readAhead(InputStream& stream);

// ---- Threads ----

// Runs `work` on a thread of its own that never takes an asynchronous signal: SIGINT, SIGTERM
// and the like reach the thread that started the run, as they would without threads. When the
// system cannot start a thread (a limit on processes or memory), the thread returned is not
// joinable, `work` never runs and the caller's signal mask is as it was: the caller then does
// the work on its own thread.
std::thread startThread(std::function<void()> work);

// Writes all pieces in order, repeating on short writes. A write that takes no bytes at all
// fails instead of being repeated forever.
Status writeAll(FileHandle file, std::span<const std::span<const std::byte>> pieces);

// Starts writing the file's bytes written so far to the storage device without waiting, so
// that a later syncFile has less to wait for. Where the system has no such call it does nothing.
void startWriteback(FileHandle file);

// Waits until the file's bytes are on the storage device, so that they survive a crash.
Status syncFile(FileHandle file);

// Waits until the names in the current directory, such as one just given by a rename, are on
// the storage device. A file system that cannot sync a directory counts as done; Windows has
// nothing to do.
Status syncCurrentDirectory();

Status closeFile(FileHandle file);

// Renames a file, replacing an existing file at the target name.
Status renameReplacing(const std::string& from, const std::string& to);

struct FileSize {
  Status status;
  std::int64_t size = 0;  // 0 when the size cannot be had
};

// Standard output and error as raw byte streams ("\n" stays "\n"): redirected to a file or a
// pipe, they get the UTF-8 bytes exactly. On a Windows console each text is shown whole as
// UTF-16, whatever the console's code page, which is left as it is. A write to a closed pipe
// fails with a status instead of ending the process.
void prepareConsole();

// The process arguments, after the program path, as UTF-8.
std::vector<std::string> utf8Arguments(int argc, char** argv);

// Makes standard error fully buffered: unknown-kind messages can come once per chunk.
void bufferStandardError();

// Writes bytes to standard output or standard error. Standard error is flushed before
// standard output, so that what was reported first comes first. A failure (a full disk, a
// closed pipe) is returned with the system's reason; standard error's, being buffered, may only
// show at flushOutput.
Status writeOut(std::string_view text);
Status writeErr(std::string_view text);
Status flushOutput();

struct Regular {
  Status status;
  bool regular = false;
};

// Whether an open handle is a regular file on disk, which can be read more than once (not a
// pipe, FIFO, device or directory).
Regular isRegularFile(FileHandle file);

// Puts the reading position of a regular file back to its first byte.
Status rewindInput(FileHandle file);

struct SameFile {
  Status status;
  bool same = false;
};

// Whether the path names the open file (following links); a path where nothing exists names
// no file.
SameFile isSameFileAs(FileHandle file, const std::string& path);

// The size of an open file; 0 for what has no size (pipes).
FileSize sizeOfOpenFile(FileHandle file);

}  // namespace tarvelmint::platform

namespace tarvelmint::platform {

// ---- The checker's inputs and temporary files ----

// Standard input, for reading; the caller does not close it.
Opened standardInput();

enum class TemporaryOutcome {
  ok,
  taken,   // something is there already, or another run removed the new file at once
  failed,  // see status
};

// A file beside a final name that this run alone writes. Should the run be ended by SIGINT,
// SIGTERM or SIGHUP (on Windows: Ctrl+C, Ctrl+Break, the console closed), it is removed
// first and the run then ends as the signal ends it.
struct Temporary {
  TemporaryOutcome outcome = TemporaryOutcome::failed;
  Status status;
  std::string path;
  FileHandle file = -1;  // written through; closed (and set to -1) before commitTemporary
  FileHandle lock = -1;  // keeps other runs out until commitTemporary or discardTemporary
};

// A claim that holds no file (yet): its outcome and, when it failed, why.
inline Temporary temporaryOutcome(TemporaryOutcome outcome, Status status = {}) {
  Temporary temporary;
  temporary.outcome = outcome;
  temporary.status = std::move(status);
  return temporary;
}

// Where the last name of a path starts: the directory part, with its separator ("" for the
// current directory), and the name after it ("" when the path ends in a separator).
struct PathParts {
  std::string directory;
  std::string name;
};

PathParts splitPath(const std::string& path);

enum class PathKind {
  none,       // nothing there (or, links followed, a link that leads nowhere)
  regular,    // a regular file (links followed: directly or through links)
  directory,  // a directory (likewise)
  other,      // a FIFO, a device, a socket or the like
};

struct PathKindResult {
  Status status;
  PathKind kind = PathKind::none;
};

enum class Links { followed, notFollowed };

// What the path leads to. A directory on the way that is not there counts as nothing there.
// With links not followed, a symbolic link (on Windows any reparse point) is `other`, and so is
// a FIFO or device: what is there is found without opening it.
PathKindResult kindOfPath(const std::string& path, Links links = Links::followed);

// A number no other process can foresee, for names that others must not guess.
std::uint64_t unpredictableNumber();

struct DirectoryNames {
  Status status;
  std::vector<std::string> names;
};

// The names in a directory ("" for the current one), without "." and "..".
DirectoryNames namesInDirectory(const std::string& directory);

// Holds the terminating signals (on Windows: the console's end) back until
// releaseTermination, while a temporary file and the list of those to remove change together;
// one that came meanwhile acts when the hold ends. Holds do not nest.
void holdTermination();
void releaseTermination();

// Should the run be ended by a terminating signal, the file at path is removed first (until
// commitTemporary or discardTemporary). Fails, noting nothing, when the run has more such
// files than the system's list holds (on POSIX four, which the signal handler reads).
Status removeOnTermination(const std::string& path);

// Gives the file the access bits of the file at final (when there is one, so that a replaced
// file keeps them), then renames it to final, replacing what is there. The file stays the
// caller's to discard on failure.
Status commitTemporary(Temporary& temporary, const std::string& final);

// Removes the file and lets it go; nothing happens once it was committed.
void discardTemporary(Temporary& temporary);

// Waits until the names in the directory ("" for the current one), such as one just given by
// a rename, are on the storage device; as syncCurrentDirectory.
Status syncDirectory(const std::string& directory);

}  // namespace tarvelmint::platform

// The environment.
namespace tarvelmint::platform {

// The value of the environment variable `name`; empty when it is not set.
std::string environmentValue(const std::string& name);

}  // namespace tarvelmint::platform
