/*
 * Writes filled batches on a background thread while the caller fills the next one. swap queues a
 * full batch and takes an empty one from free_; run writes the queued batch, clears it and puts it
 * back. One mutex guards the state shared with the thread, and one condition variable serves every
 * wait. When no thread is joinable, swap and afterWrites do the work at once in the caller through
 * writeHere.
 */
#include "pipeline/write_behind.h"

#include <utility>

namespace tarvelmint {

WriteBehind::WriteBehind(Write write, std::size_t batches)
    : write_(std::move(write)), free_(batches) {
  thread_ = platform::startThread([this] { run(); });
}

WriteBehind::~WriteBehind() {
  // Jobs still queued are finished before the join, since run returns only on an empty queue.
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriteBehind::writeHere(Job& job) {
  if (status_.ok && !job.batch.spans.empty()) status_ = write_(job.batch.spans);
  if (job.then) job.then();
  job.batch.spans.clear();
}

WriteBatch WriteBehind::swap(WriteBatch full) {
  if (!thread_.joinable()) {
    Job job{std::move(full), {}};
    writeHere(job);
    return std::move(job.batch);
  }
  std::unique_lock lock(mutex_);
  queue_.push_back({std::move(full), {}});
  changed_.notify_all();
  // The full batch is queued before this wait, so it can itself come back as the free one.
  changed_.wait(lock, [&] { return !free_.empty(); });
  WriteBatch next = std::move(free_.back());
  free_.pop_back();
  return next;
}

void WriteBehind::afterWrites(std::function<void()> then) {
  if (!thread_.joinable()) {
    Job job{{}, std::move(then)};
    writeHere(job);
    return;
  }
  std::unique_lock lock(mutex_);
  // One callback at most is pending; a second caller waits until the first has run.
  changed_.wait(lock, [&] { return thensQueued_ == 0; });
  queue_.push_back({{}, std::move(then)});
  ++thensQueued_;
  changed_.notify_all();
}

platform::Status WriteBehind::drain() {
  std::unique_lock lock(mutex_);
  // run takes a job off the queue before writing it, so an empty queue alone doesn't mean the
  // write is over.
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  return status_;
}

platform::Status WriteBehind::status() {
  const std::lock_guard lock(mutex_);
  return status_;
}

void WriteBehind::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return !queue_.empty() || ending_; });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    const bool failed = !status_.ok;
    // Writing without the lock lets swap queue more batches meanwhile.
    lock.unlock();
    // After a failure nothing more is written; what the bytes came from is still let go.
    platform::Status written;
    if (!failed && !job.batch.spans.empty()) written = write_(job.batch.spans);
    if (job.then) job.then();
    job.batch.spans.clear();
    lock.lock();
    if (!written.ok && status_.ok) status_ = std::move(written);
    // A callback job carries a placeholder batch, which would enlarge the pool if it went to
    // free_.
    if (job.then) {
      --thensQueued_;
    } else {
      free_.push_back(std::move(job.batch));
    }
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace tarvelmint
