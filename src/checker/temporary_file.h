// A file written under a temporary name beside its final name, which it gets only when
// complete: the extracted image, or what is kept of a pipe until its layout is known.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "platform/file_io.h"

namespace tarvelmint::checker {

class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Whatever was not committed is removed.
  ~TemporaryFile();

  // Takes "<final>.tmpN" for this run, with the first N from 1 that no other run holds: a
  // new file, or one that a killed run left. A terminating signal removes it before it ends
  // the run. Returns the failure text ("create <path>: <reason>").
  std::optional<std::string> create(const std::string& final);

  // Appends bytes, in large writes. After a failure nothing more is written; see failure().
  void write(Bytes bytes);

  // Writes what is buffered and closes the file, which keeps its temporary name.
  std::optional<std::string> close();

  // Closes the file and renames it to its final name, replacing what is there and keeping
  // the access of what it replaces; on failure the temporary file is removed and the failure
  // text returned.
  std::optional<std::string> commit();

  // Closes and removes the temporary file.
  void discard();

  const std::string& temporaryName() const { return temporary_.path; }
  // The first write failure, "write <path>: <reason>"; empty while there is none.
  const std::string& failure() const { return failure_; }

 private:
  void flush();
  void put(Bytes bytes);

  std::string final_;
  platform::Temporary temporary_;
  std::vector<std::byte> buffer_;
  std::string failure_;
};

}  // namespace tarvelmint::checker
