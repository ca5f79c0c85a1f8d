/*
 * Runs sectionsInHead over its own copy of the bytes on a started thread; joining that thread
 * before touching the result is what lets both sides share it without a lock.
 */
#include "checker/head_search.h"

#include <utility>

#include "platform/file_io.h"

namespace tarvelmint::checker {

HeadSearch::HeadSearch(ChecksumKind kind, std::vector<std::byte> head,
                       std::optional<ByteOrder> order, std::size_t most)
    : kind_(kind), head_(std::move(head)), order_(order), most_(most) {
  thread_ = platform::startThread([this] {
    // An exception leaving a thread's function would end the program.
    try {
      found_ = search();
    } catch (...) {
      found_.reset();  // searched again by the caller, where a failure is reported as one
    }
  });
}

HeadSearch::~HeadSearch() {
  if (thread_.joinable()) thread_.join();
}

const std::vector<RecordSection>& HeadSearch::sections() {
  if (thread_.joinable()) thread_.join();
  if (!found_) found_ = search();
  return *found_;
}

std::vector<RecordSection> HeadSearch::search() const {
  return sectionsInHead(kind_, head_, order_, most_);
}

}  // namespace tarvelmint::checker
