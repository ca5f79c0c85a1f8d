/*
 * Checks that an input stream lends the bytes of a file or pipe in order and complete, and reports
 * a failure when the file is cut short meanwhile. A test writes a patterned file, opens it, opens
 * a stream on the descriptor, may switch it to reading ahead, and takes pieces until an empty one
 * or a failed status. The stream is closed before the descriptor it reads from. Files are several
 * MiB long so that cuts and early closes happen with bytes still to come.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <vector>

#include "platform/file_io.h"
#include "scratch_directory.h"

namespace tarvelmint::platform {
namespace {

namespace fs = std::filesystem;

class InputStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::makeScratchDirectory("tarvelmint-input"); }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(std::size_t size) {
    std::vector<char> bytes(size);
    // The first term alone repeats every 256 bytes, so all pages would look alike. Adding the page
    // number makes neighbouring pages differ: byte 0 is 0, byte 4096 is 1.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    const fs::path path = dir_ / "image";
    // The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
    // the file closed before a test opens it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
  }

  // Everything the stream lends, until its end or a failure.
  static std::vector<std::byte> drain(InputStream& stream, Status& last) {
    std::vector<std::byte> all;
    while (true) {
      const Lent lent = nextBytes(stream);
      last = lent.status;
      // An empty piece with a good status is the end of the input; the caller tells it from a
      // failure by the status left in last.
      if (!lent.status.ok || lent.bytes.empty()) return all;
      // The bytes are copied at once, so the result does not rely on a lent piece staying valid
      // after the next call.
      all.insert(all.end(), lent.bytes.begin(), lent.bytes.end());
    }
  }

  fs::path dir_;
};

TEST_F(InputStreamTest, LendsAllBytesOfARegularFileAndOfAFileThatGrows) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "mapped");
    // The odd 123 bytes make the file end inside a page.
    const fs::path path = write((9 << 20) + 123);
    std::ifstream in(path, std::ios::binary);
    // Read before the tail is appended below, so the tail has to be added to the expectation by
    // hand.
    std::vector<char> expected((std::istreambuf_iterator<char>(in)), {});
    const Opened file = openInput(path.string());
    ASSERT_TRUE(file.status.ok);
    InputStream stream = openInputStream(file.file);
    if (ahead) readAhead(stream);
    // Growth after the start is read, not lost.
    std::ofstream(path, std::ios::binary | std::ios::app) << "tail";
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    Status last;
    const std::vector<std::byte> all = drain(stream, last);
    closeInputStream(stream);
    closeFile(file.file);
    EXPECT_TRUE(last.ok);
    // Must stop the test on a mismatch, as memcmp would otherwise read past the shorter buffer.
    ASSERT_EQ(all.size(), expected.size());
    EXPECT_EQ(std::memcmp(all.data(), expected.data(), all.size()), 0);
  }
}

TEST_F(InputStreamTest, FileCutWhileReadAheadFailsAfterTheBytesReadBefore) {
  const fs::path path = write(10 << 20);
  const Opened file = openInput(path.string());
  ASSERT_TRUE(file.status.ok);
  InputStream stream = openInputStream(file.file);
  readAhead(stream);
  // One piece is taken before the cut, to show that bytes already read are still delivered and
  // only later ones fail.
  const Lent first = nextBytes(stream);
  ASSERT_TRUE(first.status.ok);
  ASSERT_FALSE(first.bytes.empty());
  // A few MiB at most are read ahead of what was taken: the cut is met well before the end.
  fs::resize_file(path, 1 << 20);
  Status last;
  const std::vector<std::byte> rest = drain(stream, last);
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.reason, "file shrank or failed while it was read");
  // The stream must not make up the full 10 MiB, for example by filling the lost part with zeros.
  EXPECT_LT(first.bytes.size() + rest.size(), std::size_t{10 << 20});
  EXPECT_FALSE(checkUnchanged(stream).ok);
  closeInputStream(stream);
  closeFile(file.file);
}

// A stream closed before its end stops the thread reading ahead and lets go of its buffers.
TEST_F(InputStreamTest, StreamReadAheadMayBeClosedAnyTime) {
  const fs::path path = write(12 << 20);
  const Opened file = openInput(path.string());
  ASSERT_TRUE(file.status.ok);
  // Closing is tried before anything is taken, after one piece, and after several.
  for (const int taken : {0, 1, 3}) {
    // The rounds share one descriptor, so each starts again from the beginning of the file.
    ASSERT_TRUE(rewindInput(file.file).ok);
    InputStream stream = openInputStream(file.file);
    readAhead(stream);
    for (int i = 0; i < taken; ++i) EXPECT_FALSE(nextBytes(stream).bytes.empty());
    closeInputStream(stream);
    EXPECT_FALSE(stream.ahead);
  }
  closeFile(file.file);
}

TEST_F(InputStreamTest, FileTruncatedWhileMappedFailsInsteadOfCrashing) {
  const fs::path path = write(10 << 20);
  const Opened file = openInput(path.string());
  ASSERT_TRUE(file.status.ok);
  InputStream stream = openInputStream(file.file);
  const Lent first = nextBytes(stream);
  ASSERT_TRUE(first.status.ok);
  // The first piece must reach beyond 1 MiB, or the cut below would not fall inside bytes already
  // lent.
  ASSERT_GT(first.bytes.size(), 1u << 20);
  fs::resize_file(path, 1 << 20);
  // Touch every byte, as the checksum does; the vanished part reads as zeros.
  const auto sum = std::accumulate(
      first.bytes.begin(), first.bytes.end(), std::uint64_t{0},
      [](std::uint64_t s, std::byte b) { return s + std::to_integer<unsigned>(b); });
  EXPECT_GT(sum, 0u);
  EXPECT_EQ(first.bytes.back(), std::byte{0});
  // The lent piece cannot carry an error any more, so the loss has to show in the status of the
  // next call.
  const Lent next = nextBytes(stream);
  EXPECT_FALSE(next.status.ok);
  EXPECT_EQ(next.status.reason, "file shrank or failed while it was read");
  closeInputStream(stream);
  closeFile(file.file);
}

TEST_F(InputStreamTest, PipesAreReadInPieces) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Six bytes fit in the pipe's buffer, so this does not block without a reader. The write end is
  // then closed, as the stream would otherwise wait for more instead of seeing the end.
  ASSERT_EQ(::write(ends[1], "abcdef", 6), 6);
  ::close(ends[1]);
  InputStream stream = openInputStream(ends[0]);
  Status last;
  const std::vector<std::byte> all = drain(stream, last);
  closeInputStream(stream);
  ::close(ends[0]);
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.data()), all.size()), "abcdef");
}

}  // namespace
}  // namespace tarvelmint::platform
