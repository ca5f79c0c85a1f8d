// Writes on a thread of their own, in the order they were queued, so that the next bytes are
// checksummed while the last ones are being written. The queue is bounded: the caller waits
// for a free batch while every batch is on its way. Where no thread can be started, every
// call does its writes on the caller's thread before it returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "checksum/checksum.h"
#include "platform/file_io.h"

namespace tarvelmint {

// Spans to write in one go, and the staging memory some of them point into.
struct WriteBatch {
  std::vector<std::byte> staging;
  std::vector<Bytes> spans;
};

class WriteBehind {
 public:
  using Write = std::function<platform::Status(std::span<const Bytes>)>;

  // With `batches` batches besides the caller's own, empty until the caller fills them.
  WriteBehind(Write write, std::size_t batches);
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // Waits for what is queued, then ends the thread.
  ~WriteBehind();

  // Queues the batch to be written and returns an empty one to fill next.
  WriteBatch swap(WriteBatch full);

  // Runs `then` on the writing thread once everything queued before it is written, such as
  // letting go of the bytes the writes came from. Waits first until the `then` queued before
  // it has run, so that one at most is queued at a time.
  void afterWrites(std::function<void()> then);

  // Waits until everything queued is written; the first failure, if any.
  platform::Status drain();

  // The first failure so far.
  platform::Status status();

 private:
  struct Job {
    WriteBatch batch;
    std::function<void()> then;
  };

  void run();
  // A job done on the caller's thread, when there is no writing thread.
  void writeHere(Job& job);

  Write write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::vector<WriteBatch> free_;
  std::size_t thensQueued_ = 0;
  bool busy_ = false;
  bool ending_ = false;
  platform::Status status_;
  std::thread thread_;
};

}  // namespace tarvelmint
