// A file written under a temporary name beside its final name, which it gets only when
// complete: the extracted image, or what is kept of a pipe until its layout is known. The
// temporary names are the checker's own, ".<name>.tarvelmint-XXXXXX" in the final name's
// directory with six random letters and digits; no other file is ever emptied, renamed or
// removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "platform/file_io.h"

namespace tarvelmint::checker {

// Why an image cannot be written to `final`, told before anything is written: "<final> is a
// directory" (also for a name only a directory has: one ending in a separator, "." or ".."),
// "<final> is not a regular file" (a FIFO, a device and the like are no image to replace), or
// the failure to look ("stat <final>: <reason>"). Nothing when it can.
std::optional<std::string> refusedImageTarget(const std::string& final);

class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Whatever was not committed is removed.
  ~TemporaryFile();

  // Creates a new file under a temporary name of the final name's, after removing those of
  // them that killed runs left (the ones no running check holds). A terminating signal removes
  // it before it ends the run. Returns the failure text ("create <directory>: <reason>", the
  // final name's directory as given, "." for the current one).
  std::optional<std::string> create(const std::string& final);

  // Appends bytes, in large writes. After a failure nothing more is written; see failure().
  void write(Bytes bytes);

  // Writes what is buffered and closes the file, which keeps its temporary name; with
  // expectedBytes, a file that does not hold that many bytes fails ("write <path>: <n> of
  // <expected> bytes reached the file").
  std::optional<std::string> close(std::optional<std::uint64_t> expectedBytes = std::nullopt);

  // Syncs the file's bytes to the storage device, makes sure the file holds expectedBytes
  // bytes (what was reported written), closes it and renames it to its final name, replacing
  // what is there and keeping the access of what it replaces, then syncs the directory.
  // Before the rename a failure removes the temporary file and leaves the final name as it
  // was; the failure text is returned ("write <path>: <reason>" for a failed sync or a size
  // that differs, "sync <directory>: <reason>" when only the directory's failed).
  std::optional<std::string> commit(std::uint64_t expectedBytes);

  // Closes and removes the temporary file.
  void discard();

  const std::string& temporaryName() const { return temporary_.path; }
  // The first write failure, "write <path>: <reason>"; empty while there is none.
  const std::string& failure() const { return failure_; }

 private:
  void flush();
  void put(Bytes bytes);
  // Fails the file unless it holds expectedBytes bytes.
  void checkSize(std::uint64_t expectedBytes);
  // After the rename: the final name's directory to the storage device.
  std::optional<std::string> syncDirectory();

  std::string final_;
  platform::Temporary temporary_;
  std::vector<std::byte> buffer_;
  std::string failure_;
  std::uint64_t sinceWriteback_ = 0;
};

}  // namespace tarvelmint::checker
