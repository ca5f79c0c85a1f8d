/*
 * Pins down the text rules for upgrade file names: cutting a path to its base, writing a checksum
 * as hex, joining both into a name and reading such a name back. Building and reading are checked
 * apart, each against literal strings, so a change of the name format has to be made in both sets
 * of cases.
 */
#include "layout/names.h"

#include <gtest/gtest.h>

namespace tarvelmint::builder {
namespace {

TEST(BaseName, TakesTheLastElementOfPosixAndWindowsPaths) {
  // Trailing separators do not count as an element. An empty path gives ".", but a path of only
  // separators or a bare drive gives a backslash, even for "/".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"app.bin", "app.bin"},
      {"fw/app.bin", "app.bin"},
      {"/abs/fw/app.bin", "app.bin"},
      {"fw\\app.bin", "app.bin"},
      {"C:\\fw\\app.bin", "app.bin"},
      {"C:app.bin", "app.bin"},
      {"\\\\server\\share\\app.bin", "app.bin"},
      {"fw/app.bin/", "app.bin"},
      {"fw\\app.bin\\/", "app.bin"},
      {"x:y", "y"},  // any character before the colon is a drive
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "\\"},
      {"\\\\", "\\"},
      {"C:", "\\"},
      {"C:\\", "\\"},
      {"固件/固件.bin", "固件.bin"},
  };
  for (const auto& [path, base] : cases) EXPECT_EQ(baseName(path), base) << path;
}

// The text shows the four bytes in stored order, zero-padded and in lower case: 6 is 06 00 00 00
// in little order.
TEST(ChecksumText, FollowsTheByteOrderOfTheFile) {
  EXPECT_EQ(checksumText(6, ByteOrder::little), "06000000");
  EXPECT_EQ(checksumText(6, ByteOrder::big), "00000006");
  EXPECT_EQ(checksumText(0xCBF43926, ByteOrder::little), "2639f4cb");
  EXPECT_EQ(checksumText(0xCBF43926, ByteOrder::big), "cbf43926");
  EXPECT_EQ(checksumText(0, ByteOrder::big), "00000000");
}

TEST(ByteOrder, BigOnlyForTheExactWord) {
  EXPECT_EQ(byteOrderOf("big"), ByteOrder::big);
  // Any other word means little, not an error; case and trailing spaces count.
  for (const char* en : {"little", "BIG", "Big", "", "big "}) {
    EXPECT_EQ(byteOrderOf(en), ByteOrder::little) << en;
  }
}

TEST(FileNames, WorkAndFinalNameCarryKindAndChecksumText) {
  EXPECT_EQ(workName("app.bin", "sum32"), "app.bin.sum32");
  EXPECT_EQ(finalName("app.bin", "sum32", "06000000"), "app.bin.sum32[06000000]");
  // An empty kind still keeps its dot before the bracket.
  EXPECT_EQ(finalName("app.bin", "", "00000000"), "app.bin.[00000000]");
}

}  // namespace
}  // namespace tarvelmint::builder

namespace tarvelmint {
namespace {

TEST(UpgradeNames, GiveTheKindAndTheTextOfFinalAndWorkNames) {
  struct Case {
    std::string_view path;
    std::string_view kind;
    std::optional<std::string_view> text;
    // Set only when brackets hold something other than 8 hex digits. Empty brackets expect "",
    // which differs from no value.
    std::optional<std::string_view> malformed = std::nullopt;
  };
  // The kind follows the last dot of the last path element, so "dir.crc32/fw" has none. Hex digits
  // keep their case.
  const Case cases[] = {
      {"fw.bin.crc32[73147371]", "crc32", "73147371"},
      {"out/fw.bin.sum32[0A0B0C0D]", "sum32", "0A0B0C0D"},
      {"C:\\fw\\app.bin.crc32[00000000]", "crc32", "00000000"},
      {"fw.bin.crc32", "crc32", std::nullopt},
      {"fw.bin.md5[12345678]", "md5", "12345678"},
      {"..crc32", "crc32", std::nullopt},  // built from an empty name: base "."
      // Brackets that hold no 8 hex digits still end a final name, with a malformed text.
      {"fw.bin.crc32[7314737]", "crc32", std::nullopt, "7314737"},
      {"fw.bin.crc32[7314737g]", "crc32", std::nullopt, "7314737g"},
      {"fw.bin.crc32[724b8b3a0]", "crc32", std::nullopt, "724b8b3a0"},
      {"fw.bin.crc32[]", "crc32", std::nullopt, ""},
      {"fw.bin.crc32[[73147371]", "crc32[", "73147371"},
      {"fw[1].bin.crc32", "crc32", std::nullopt},
      // No base or no kind.
      {"fw", "", std::nullopt},
      {".crc32", "", std::nullopt},
      {"fw.", "", std::nullopt},
      {"crc32[73147371]", "", "73147371"},
      {"[73147371]", "", std::nullopt},
      {"dir.crc32/fw", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const UpgradeName name = parseUpgradeName(c.path);
    EXPECT_EQ(name.kind, c.kind) << c.path;
    EXPECT_EQ(name.text, c.text) << c.path;
    EXPECT_EQ(name.malformedText, c.malformed) << c.path;
  }
}

}  // namespace
}  // namespace tarvelmint
