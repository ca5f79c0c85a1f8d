// The extracted image written to its temporary file on a thread of its own: the bytes are
// gathered into batches, which that thread writes while the pass goes on.
#pragma once

#include <cstddef>

#include "checker/temporary_file.h"
#include "pipeline/write_behind.h"

namespace tarvelmint::checker {

class ImageBehind {
 public:
  explicit ImageBehind(TemporaryFile& file);

  // Copies the bytes into the batch being gathered; a full batch goes to the writer.
  void write(Bytes bytes);

  // Writes what is gathered and waits for every write: the file's failure, if any, may be
  // read from here on.
  void finish();

  // Whether a write failed so far: the file's failure itself may be read after finish.
  bool failed() { return !behind_.status().ok; }

 private:
  void submit();

  TemporaryFile& file_;
  WriteBehind behind_;
  WriteBatch batch_;
  std::size_t filled_ = 0;
};

}  // namespace tarvelmint::checker
