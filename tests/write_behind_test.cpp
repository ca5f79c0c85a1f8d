/*
 * Checks that queued batches are written in order, that callbacks run between them, and that a
 * failed write stops later writes but not callbacks. Batches of text go in through swap. Writes
 * and callbacks add to one list, so a single comparison after drain shows their relative order.
 */
#include "pipeline/write_behind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvelmint {
namespace {

WriteBatch batchOf(const std::string& text) {
  WriteBatch batch;
  batch.staging.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) batch.staging[i] = std::byte(text[i]);
  // Taken after the resize, which may move the bytes the span points to.
  batch.spans.emplace_back(batch.staging.data(), batch.staging.size());
  return batch;
}

// What the writing thread did, in order; read only after drain.
struct Log {
  std::vector<std::string> events;
  std::string failAt;  // the text whose write fails
  // The returned function keeps a pointer to this Log, so the Log must outlive the WriteBehind;
  // the tests declare it first.
  WriteBehind::Write write() {
    return [this](std::span<const Bytes> spans) -> platform::Status {
      std::string text;
      for (const Bytes span : spans)
        text.append(reinterpret_cast<const char*>(span.data()), span.size());
      // Logged before the failure check, so a failing write still appears among the events.
      events.push_back(text);
      if (text == failAt) return {false, "No space left on device"};
      return {};
    };
  }
};

TEST(WriteBehind, WritesAndLetsGoInTheOrderQueued) {
  Log log;
  WriteBehind behind(log.write(), 1);
  WriteBatch batch = behind.swap(batchOf("a"));
  EXPECT_TRUE(batch.spans.empty());  // a free one, to fill next
  behind.afterWrites([&] { log.events.push_back("then 1"); });
  batch = behind.swap(batchOf("b"));
  behind.afterWrites([&] { log.events.push_back("then 2"); });
  behind.swap(batchOf("c"));
  EXPECT_TRUE(behind.drain().ok);
  EXPECT_EQ(log.events, (std::vector<std::string>{"a", "then 1", "b", "then 2", "c"}));
}

TEST(WriteBehind, NothingIsWrittenAfterAFailureButEverythingIsLetGo) {
  Log log;
  log.failAt = "b";
  WriteBehind behind(log.write(), 2);
  behind.swap(batchOf("a"));
  behind.swap(batchOf("b"));
  behind.swap(batchOf("c"));
  behind.afterWrites([&] { log.events.push_back("then"); });
  const platform::Status drained = behind.drain();
  EXPECT_FALSE(drained.ok);
  EXPECT_EQ(drained.reason, "No space left on device");
  EXPECT_EQ(behind.status().reason, "No space left on device");
  // The callback still runs after "b" has failed, while "c" is never tried.
  EXPECT_EQ(log.events, (std::vector<std::string>{"a", "b", "then"}));
}

}  // namespace
}  // namespace tarvelmint
