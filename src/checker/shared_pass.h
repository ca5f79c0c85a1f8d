// One pass's bytes to several independent consumers at once: each piece goes to every consumer,
// on a few threads beside the caller's, and all are done with it before the next piece comes
// (the bytes are lent only until then). Each consumer sees the pieces in order, as it would
// alone; consumers share nothing, so what each makes of them does not depend on the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "checksum/checksum.h"

namespace tarvelmint::checker {

class SharedPass {
 public:
  using Consumer = std::function<void(Bytes)>;

  // `helpers`: threads started beside the caller's (fewer when the system starts fewer; with
  // none the caller feeds every consumer itself).
  SharedPass(std::vector<Consumer> consumers, std::size_t helpers);
  ~SharedPass();
  SharedPass(const SharedPass&) = delete;
  SharedPass& operator=(const SharedPass&) = delete;

  // Every consumer fed `bytes`; returns when all are done with them. The first consumer is
  // fed on the caller's thread (one that prints, say), the others on whichever thread is free.
  // What a consumer threw is thrown here (the first, once all are done).
  void feed(Bytes bytes);

 private:
  // Feeds consumer `index` the piece, the lock let go meanwhile; called with the lock held.
  void run(std::size_t index, Bytes piece, std::unique_lock<std::mutex>& lock);
  // Feeds consumers not yet taken for the current piece; called with the lock held.
  void takeConsumers(std::unique_lock<std::mutex>& lock);
  void help();

  std::vector<Consumer> consumers_;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable pieceReady_;
  std::condition_variable pieceDone_;
  Bytes piece_;
  std::size_t next_ = 0;  // the next consumer to feed the piece to
  std::size_t done_ = 0;  // consumers done with the piece
  bool stopping_ = false;
  std::exception_ptr thrown_;
};

}  // namespace tarvelmint::checker
