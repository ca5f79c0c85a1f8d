// The other kind's finder over a large file on a thread of its own, from the file's first byte,
// while the check reads on: for otherKindHint's answer when a damaged file comes to need it,
// without a pass of its own after the finder's.
#pragma once

#include <atomic>
#include <optional>
#include <thread>

#include "checker/layout_finder.h"
#include "platform/file_io.h"

namespace tarvelmint::checker {

class OtherKindSearch {
 public:
  // Starts the pass over `source` (a regular file) with a finder of `settings`.
  OtherKindSearch(platform::FileHandle source, const FinderSettings& settings);
  // Stops the pass where it is and waits for it.
  ~OtherKindSearch();
  OtherKindSearch(const OtherKindSearch&) = delete;
  OtherKindSearch& operator=(const OtherKindSearch&) = delete;

  // Waits for the pass: the finder's answer, or none when no whole pass was made (no thread,
  // a read that failed, the file changed, no memory for it), which a pass of the caller's own
  // then gives.
  std::optional<FinderResult> result();

 private:
  void run();

  platform::FileHandle source_;
  FinderSettings settings_;
  std::atomic<bool> stopping_{false};
  std::optional<FinderResult> result_;
  std::thread thread_;
};

}  // namespace tarvelmint::checker
