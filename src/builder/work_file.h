// The builder's work file: which file at the work name this run may write, and how it keeps
// other runs out until the rename. The rules are here, above the platform seam; the seam gives
// the calls they are made of (platform/file_io.h, "Claiming a file to write").
#pragma once

#include <string>
#include <utility>

#include "platform/file_io.h"

namespace tarvelmint::builder {

enum class WorkFileOutcome {
  ok,
  busy,         // another run holds the work file
  notRegular,   // a link, FIFO, device or the like is at the work name; left alone
  sameAsInput,  // the work name leads to the input itself
  failed,       // see operation and status
};

// The work file, owned by this run alone: `file` is written through and closed before the
// rename; `lock` keeps other runs out until releaseWorkFile, after the rename.
struct WorkFile {
  WorkFileOutcome outcome = WorkFileOutcome::failed;
  std::string operation;    // on failure: "open", "truncate", "lock", ...
  platform::Status status;  // on failure: the system's reason
  platform::FileHandle file = -1;
  platform::FileHandle lock = -1;
};

// Opens the work file at `path` empty and exclusively for this run, never through a symbolic
// link and never at the input. A regular file there is locked first, then emptied; if it has
// other names too, our name is removed and a new file made, so that the other names keep their
// content. No file there: one is created with the access of a normal user file (0644 on POSIX).
// Anything but `ok` leaves the file at `path` as it was, with nothing open.
WorkFile acquireWorkFile(const std::string& path, platform::FileHandle input);

// Lets other runs have the work file again: call after its rename (or on giving up).
void releaseWorkFile(WorkFile& work);

}  // namespace tarvelmint::builder
