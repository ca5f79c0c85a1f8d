/*
 * Hands each lent piece to a list of callbacks through one mutex and two counters: next_ gives out
 * indices, done_ counts returns. feed resets both, wakes the helpers, runs index 0 itself, helps
 * with the rest, then sleeps until done_ reaches the list's size. Calls to feed must not overlap,
 * since they share these counters.
 */
#include "checker/shared_pass.h"

#include <algorithm>
#include <utility>

#include "platform/file_io.h"

namespace tarvelmint::checker {

// next_ starts at the end, so helpers find nothing to take before the first feed.
SharedPass::SharedPass(std::vector<Consumer> consumers, std::size_t helpers)
    : consumers_(std::move(consumers)), next_(consumers_.size()) {
  // More threads than the consumers beside the caller's would only wait.
  const std::size_t wanted = std::min(helpers, consumers_.size() > 0 ? consumers_.size() - 1 : 0);
  for (std::size_t i = 0; i < wanted; ++i) {
    std::thread thread = platform::startThread([this] { help(); });
    if (!thread.joinable()) break;
    helpers_.push_back(std::move(thread));
  }
}

SharedPass::~SharedPass() {
  {
    // Set under the mutex, so a helper between testing its condition and sleeping cannot miss the
    // wake-up.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  pieceReady_.notify_all();
  for (std::thread& thread : helpers_) thread.join();
}

void SharedPass::run(std::size_t index, Bytes piece, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  try {
    consumers_[index](piece);
  } catch (...) {
    lock.lock();
    if (!thrown_) thrown_ = std::current_exception();
    lock.unlock();
  }
  lock.lock();
  // Counted after a throw too, or feed would wait forever.
  if (++done_ == consumers_.size()) pieceDone_.notify_all();
}

void SharedPass::takeConsumers(std::unique_lock<std::mutex>& lock) {
  while (next_ < consumers_.size()) {
    const std::size_t index = next_++;
    run(index, piece_, lock);
  }
}

void SharedPass::help() {
  std::unique_lock lock(mutex_);
  while (true) {
    pieceReady_.wait(lock, [this] { return stopping_ || next_ < consumers_.size(); });
    if (stopping_) return;
    takeConsumers(lock);
  }
}

void SharedPass::feed(Bytes bytes) {
  if (consumers_.empty()) return;
  std::unique_lock lock(mutex_);
  piece_ = bytes;
  // Index 0 stays out of the helpers' reach: of 3 consumers, only 1 and 2 are shared out.
  next_ = 1;
  done_ = 0;
  if (!helpers_.empty()) pieceReady_.notify_all();
  run(0, bytes, lock);
  takeConsumers(lock);
  pieceDone_.wait(lock, [this] { return done_ == consumers_.size(); });
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
}

}  // namespace tarvelmint::checker
