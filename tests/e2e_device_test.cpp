// The example boot loader on what the builder writes, run as a user runs it: the file on
// standard input, the "flash" on standard output, one line naming a bad file, as the checker
// names it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_program.h"
#include "scratch_directory.h"

namespace tarvelmint::testing {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class BootLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeScratchDirectory("tarvelmint-boot");
    std::string image;
    for (int i = 0; i < 2500; ++i) image += static_cast<char>((i * 7919) >> 3);
    image_ = image;
    writeText(dir_ / "fw.bin", image_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  RunOptions here() const {
    RunOptions options;
    options.directory = dir_;
    return options;
  }

  // Builds fw.bin in the layout; the upgrade file's path.
  fs::path build(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"-n", "fw.bin"};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = runProgram(args, here());
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename() != "fw.bin") return entry.path();
    }
    return {};
  }

  // The boot loader with the arguments, `file` on its standard input.
  RunResult boot(const std::string& arguments, const fs::path& file) const {
    const std::string command =
        "'" TARVELMINT_BOOT_LOADER "' " + arguments + " < '" + file.string() + "' > flash";
    return runCommand({"sh", "-c", command}, here());
  }

  // The checker's first line about the file, without the path before it.
  std::string checkerLine(const std::vector<std::string>& options, const fs::path& file) const {
    RunOptions options2 = here();
    options2.program = checkerProgram();
    std::vector<std::string> args = options;
    args.push_back(file.string());
    const RunResult r = runProgram(args, options2);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string first = r.out.substr(0, r.out.find('\n') + 1);
    return first.substr(file.string().size() + 2);
  }

  fs::path dir_;
  std::string image_;
};

TEST_F(BootLoader, FlashesEveryChunkOfAGoodFile) {
  struct Case {
    std::vector<std::string> build;
    std::string boot;
  };
  const Case cases[] = {
      {{"-t", "crc32", "-s", "1024"}, "crc32 little 1024 1"},
      {{"-t", "sum32", "-e", "big", "-s", "16", "-a", "0"}, "sum32 big 16 0 3"},
      {{"-t", "crc32", "-e", "big", "-s", "0"}, "crc32 big 0 1 1"},
      {{"-t", "sum32", "-s", "2500"}, "sum32 little 2500 1 244"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boot);
    const fs::path file = build(c.build);
    const RunResult r = boot(c.boot, file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(readText(dir_ / "flash") == image_);
    fs::remove(file);
  }
}

TEST_F(BootLoader, NamesABadFileAsTheCheckerDoes) {
  const fs::path file = build({"-t", "crc32", "-e", "big", "-s", "1000"});
  const std::string good = readText(file);  // records of 1004 bytes, the last one 504; trailer
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flippedData = good;
  flippedData[1004 + 10] ^= 0x20;
  std::string flippedChecksum = good;
  flippedChecksum[1000 + 1] ^= 0x01;
  std::string flippedTrailer = good;
  flippedTrailer[good.size() - 1] ^= 0x40;
  const Case cases[] = {
      {"data", flippedData},
      {"checksum", flippedChecksum},
      {"trailer", flippedTrailer},
      {"cut", good.substr(0, 2016)},  // a checksum alone after two records, then 4 bytes
      {"grown", good + "x"},
      {"shorter than the trailer", good.substr(0, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(file, c.bytes);
    for (const char* piece : {"1", "3", "4096"}) {
      const RunResult r = boot(std::string("crc32 big 1000 1 ") + piece, file);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, checkerLine({"-s", "1000", "-e", "big", "-a", "1"}, file));
    }
    // Nothing bad was flashed: what was, is the image's first chunks.
    const std::string flash = readText(dir_ / "flash");
    EXPECT_EQ(flash, image_.substr(0, flash.size()));
  }
}

// Without a trailer a file cut at a record boundary is a whole file of a shorter image: only
// the announced size tells them apart. Records of 1028 bytes; the file is 2512.
TEST_F(BootLoader, AnAnnouncedSizeTellsACutFile) {
  const fs::path file = build({"-t", "crc32", "-s", "1024", "-a", "0"});
  const std::string whole = readText(file);
  ASSERT_EQ(whole.size(), 2512u);
  struct Case {
    std::size_t keep;
    std::string arguments;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {2056, "crc32 little 1024 0", 0, ""},  // the cut goes unseen
      {2056, "crc32 little 1024 0 4096 2512", 1,
       "file size 2056: 456 bytes short of the announced 2512\n"},
      {2512, "crc32 little 1024 0 3 2512", 0, ""},
      {2512, "crc32 little 1024 0 4096 2511", 1, "file longer than the announced 2511 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments + ", " + std::to_string(c.keep) + " bytes");
    writeText(file, whole.substr(0, c.keep));
    const RunResult r = boot(c.arguments, file);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    const std::string flash = readText(dir_ / "flash");
    EXPECT_EQ(flash, image_.substr(0, flash.size()));
  }
}

// A write that fails names the chunk it failed on: each chunk is flushed as it is written.
TEST_F(BootLoader, AFailedWriteNamesItsChunk) {
  writeText(dir_ / "fw.bin", std::string(33, '\0'));  // 3 chunks of 16, 16 and 1 bytes
  const fs::path file = build({"-t", "crc32", "-e", "big", "-s", "16"});
  const RunResult r = runCommand(
      {"sh", "-c",
       "'" TARVELMINT_BOOT_LOADER "' crc32 big 16 1 < '" + file.string() + "' > /dev/full"},
      here());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "chunk 0: flash write failed\n");
}

TEST_F(BootLoader, RefusesBadArguments) {
  const fs::path file = build({"-t", "crc32"});
  for (const char* arguments :
       {"", "crc16 little 0 1", "crc32 middle 0 1", "crc32 little x 1", "crc32 little 0 2",
        "crc32 little 0 1 0", "crc32 little 0 1 4096 x", "crc32 little 0 1 4096 -1",
        "crc32 little 0 1 4096 4294967296", "crc32 little 0 1 4096 9 9"}) {
    SCOPED_TRACE(arguments);
    const RunResult r = boot(arguments, file);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("usage: boot_loader ")) << r.err;
  }
}

}  // namespace
}  // namespace tarvelmint::testing
