// The checker's temporary files: named only once they hold what was reported, and made only
// while a terminating signal can still remove them.
#include "checker/temporary_file.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "scratch_directory.h"

namespace tarvelmint::checker {
namespace {

namespace fs = std::filesystem;

// Every test starts with its own empty directory, so entries() counts exactly what the
// TemporaryFile objects under test have left there, whether under a temporary or a final name.
class TemporaryFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::makeScratchDirectory("tarvelmint-temporary"); }
  void TearDown() override { fs::remove_all(dir_); }

  // The empty braces become a default-constructed directory_iterator, which is the end of the
  // range. Names starting with a dot count too.
  std::size_t entries() const { return std::distance(fs::directory_iterator(dir_), {}); }

  // Ends in a slash because the tests append the file name directly.
  std::string directory() const { return dir_.string() + "/"; }

  fs::path dir_;
};

TEST_F(TemporaryFileTest, FileGetsItsNameOnlyWhenItHoldsTheBytesReported) {
  const std::string text = "ten bytes!";
  const Bytes bytes(reinterpret_cast<const std::byte*>(text.data()), text.size());
  // One more and one fewer than the ten bytes written: a surplus must fail just as a shortfall
  // does.
  for (const std::uint64_t reported : {std::uint64_t{11}, std::uint64_t{9}}) {
    TemporaryFile file;
    ASSERT_FALSE(file.create(directory() + "img"));
    const std::string temporary = file.temporaryName();
    file.write(bytes);
    const auto failure = file.commit(reported);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "write " + temporary + ": 10 of " + std::to_string(reported) +
                            " bytes reached the file");
    // Checked while file is still in scope, so the failed commit itself must have removed the
    // temporary, not the destructor.
    EXPECT_EQ(entries(), 0u);
  }
  TemporaryFile file;
  ASSERT_FALSE(file.create(directory() + "img"));
  file.write(bytes);
  EXPECT_FALSE(file.commit(10));
  std::ostringstream held;
  held << std::ifstream(dir_ / "img").rdbuf();
  EXPECT_EQ(held.str(), text);
  // Only "img" is left, with no temporary name beside it.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(TemporaryFileTest, OneMoreThanTheSignalHandlerHoldsIsRefusedAndLeavesNothing) {
  std::array<TemporaryFile, 4> held;
  for (std::size_t i = 0; i < held.size(); ++i) {
    ASSERT_FALSE(held[i].create(directory() + "img" + std::to_string(i)));
  }
  TemporaryFile fifth;
  const auto failure = fifth.create(directory() + "img4");
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "create " + directory() + ": too many temporary files at once");
  EXPECT_EQ(entries(), 4u);
  // A slot let go is taken again.
  held[0].discard();
  // The object whose create was refused is used again; three files remain after the discard, and
  // this makes four.
  EXPECT_FALSE(fifth.create(directory() + "img4"));
  EXPECT_EQ(entries(), 4u);
}

}  // namespace
}  // namespace tarvelmint::checker
