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

  // Creates "<final>.tmpN" exclusively, with the first N from 1 that is free. Returns the
  // failure text ("create <path>: <reason>").
  std::optional<std::string> create(const std::string& final);

  // Appends bytes, in large writes. After a failure nothing more is written; see failure().
  void write(Bytes bytes);

  // Writes what is buffered and closes the file, which keeps its temporary name.
  std::optional<std::string> close();

  // Closes the file and renames it to its final name, replacing what is there; on failure the
  // temporary file is removed and the failure text returned.
  std::optional<std::string> commit();

  // Closes and removes the temporary file.
  void discard();

  const std::string& temporaryName() const { return temporary_; }
  // The first write failure, "write <path>: <reason>"; empty while there is none.
  const std::string& failure() const { return failure_; }

 private:
  void flush();
  void put(Bytes bytes);

  std::string final_;
  std::string temporary_;
  platform::FileHandle file_ = -1;
  std::vector<std::byte> buffer_;
  std::string failure_;
};

}  // namespace tarvelmint::checker
