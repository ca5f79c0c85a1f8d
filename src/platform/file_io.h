// The platform seam: every system call the tool makes goes through these functions. One source
// file per system implements them; nothing else in the tool knows which system it runs on.
//
// Every function reports failure through Status, whose reason is the system's own text for
// the error ("No such file or directory").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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

// Opens an existing file for reading (binary).
Opened openInput(const std::string& path);

// Opens a file write-only, creating it with the access of a normal user file (0644 on POSIX)
// when it does not exist. Existing content is kept until truncateToEmpty.
Opened openWorkFile(const std::string& path);

// Drops all content of a regular file; other kinds of file are left alone.
Status truncateToEmpty(FileHandle file);

struct SameFile {
  Status status;
  bool same = false;
};

// Whether two open handles refer to the same file (device and inode, or volume and index).
SameFile isSameFile(FileHandle a, FileHandle b);

// Sequential reading of an input. A regular file is mapped window by window, so that its
// bytes reach the checksum and the writer without being copied first; whatever cannot be mapped
// (pipes, devices, growth beyond the size at the start) is read into a buffer.
struct InputStream {
  FileHandle file = -1;
  std::uint64_t mappedEnd = 0;  // bytes taken by mapping: the size when the stream was opened
  std::uint64_t offset = 0;     // next byte to take
  void* window = nullptr;
  std::size_t windowSize = 0;
  std::vector<std::byte> buffer;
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

void closeInputStream(InputStream& stream);

// Writes all pieces in order, repeating on short writes.
Status writeAll(FileHandle file, std::span<const std::span<const std::byte>> pieces);

Status closeFile(FileHandle file);

// Renames a file, replacing an existing file at the target name.
Status renameReplacing(const std::string& from, const std::string& to);

struct FileSize {
  Status status;
  std::int64_t size = 0;  // 0 when the size cannot be had
};

// The file system's size of the file at path.
FileSize getFileSize(const std::string& path);

// Standard output and error as raw byte streams ("\n" stays "\n"), and UTF-8 on the console. A
// write to a closed pipe fails with a status instead of ending the process.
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

// Creates a new file write-only with the access of a normal user file; fails when anything
// exists at the path already.
Opened createExclusive(const std::string& path);

// Removes the name from its directory.
Status removeFile(const std::string& path);

struct Regular {
  Status status;
  bool regular = false;
};

// Whether an open handle is a regular file on disk, which can be read more than once (not a
// pipe, FIFO, device or directory).
Regular isRegularFile(FileHandle file);

// Puts the reading position of a regular file back to its first byte.
Status rewindInput(FileHandle file);

// Whether the path names the open file (following links); a path where nothing exists names
// no file.
SameFile isSameFileAs(FileHandle file, const std::string& path);

// The size of an open file; 0 for what has no size (pipes).
FileSize sizeOfOpenFile(FileHandle file);

}  // namespace tarvelmint::platform
