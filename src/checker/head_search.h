// The search for records in a file's first bytes (sectionsInHead) on a thread of its own, from
// a copy of those bytes kept in the finder's pass: a damaged file's near layouts without
// reading its head again, while the pass goes on.
#pragma once

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "checker/record_search.h"

namespace tarvelmint::checker {

class HeadSearch {
 public:
  // Starts sectionsInHead(kind, head, order, most).
  HeadSearch(ChecksumKind kind, std::vector<std::byte> head, std::optional<ByteOrder> order,
             std::size_t most);
  ~HeadSearch();  // waits for the search
  HeadSearch(const HeadSearch&) = delete;
  HeadSearch& operator=(const HeadSearch&) = delete;

  // Waits for the search: its answer, searched on the caller's thread when no thread started
  // or the search on it failed (no memory, say).
  const std::vector<RecordSection>& sections();

 private:
  std::vector<RecordSection> search() const;

  ChecksumKind kind_;
  std::vector<std::byte> head_;
  std::optional<ByteOrder> order_;
  std::size_t most_;
  std::optional<std::vector<RecordSection>> found_;
  std::thread thread_;
};

}  // namespace tarvelmint::checker
