// The JSON rendering of a check's facts: strings escaped as JSON needs, whatever the bytes.
#include <gtest/gtest.h>

#include "checker/check_report.h"

namespace tarvelmint::checker {
namespace {

// jsonString returns the surrounding quotes as part of its result. Malformed input costs one
// U+FFFD per byte, not one per sequence: the cut "\xe5\x9b" becomes two and "\xf4\x90\x80\x80"
// four. 0x7f is escaped like the control characters, while "/" stays bare.
TEST(JsonString, EscapesWhatJsonNeedsAndReplacesBytesThatAreNoUtf8) {
  // The string that starts with a zero byte is built with an explicit length of 4; from the bare
  // literal it would end at that zero and be empty.
  const std::pair<std::string, std::string> cases[] = {
      {"fw.bin.crc32[73147371]", "\"fw.bin.crc32[73147371]\""},
      {"", "\"\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"\n\t\r", "\"\\n\\t\\r\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
      // Well-formed UTF-8 stays as it is: 2, 3 and 4 bytes, the last code point.
      {"\xc3\xa9 \xe5\x9b\xba \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "\"\xc3\xa9 \xe5\x9b\xba \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},
      // Stray bytes, cut sequences, overlong forms, surrogates, beyond U+10FFFF: U+FFFD each.
      {"\xff", "\"\xef\xbf\xbd\""},
      {"a\x80z", "\"a\xef\xbf\xbdz\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xe5\x9b", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf5", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(jsonString(text), expected) << text;
}

TEST(JsonLine, GivesEveryFieldAndNullForWhatWasNotFoundOut) {
  FileResult result;
  result.file = "x.crc32";
  result.kind = ChecksumKind::crc32;
  result.message = "open x.crc32: No such file or directory";
  EXPECT_EQ(jsonLine(result, Verdict::error),
            "{\"file\":\"x.crc32\",\"verdict\":\"error\",\"kind\":\"crc32\",\"section\":null,"
            "\"any_section\":null,\"order\":null,\"trailer\":null,\"image_bytes\":null,"
            "\"chunks\":null,\"bad_chunks\":null,\"first_bad\":null,\"trailer_good\":null,"
            "\"name_text\":\"not checked\",\"layouts\":[],"
            "\"message\":\"open x.crc32: No such file or directory\",\"extracted\":null,"
            "\"hint\":null,\"nearest\":false,\"shifts\":[],\"ends_early_by\":null,"
            "\"ends_late_by\":null,\"too_long_by\":null,\"too_short_by\":null,\"images\":null,"
            "\"layouts_fit\":null,\"one_record\":false,\"fill\":null}\n");

  result = {};
  result.file = "f.sum32";
  result.kind = ChecksumKind::sum32;
  const LayoutFacts layout{ChecksumKind::sum32, 16, false, std::nullopt, false, 40, 3};
  result.ambiguous = true;
  result.layouts = {layout, {ChecksumKind::sum32, 0, false, ByteOrder::big, true, 56, 0, 3}};
  result.oneRecord = true;
  result.fillBytes = 12;
  result.fillValue = 0x1a;
  const std::string line = jsonLine(result, Verdict::ambiguous);
  EXPECT_NE(line.find("\"layouts\":[{\"kind\":\"sum32\",\"section\":16,\"any_section\":false,"
                      "\"order\":\"either\",\"trailer\":false,\"image_bytes\":40,\"chunks\":3,"
                      "\"cut_by\":0},{\"kind\":\"sum32\",\"section\":0,\"any_section\":false,"
                      "\"order\":\"big\",\"trailer\":true,\"image_bytes\":56,\"chunks\":0,"
                      "\"cut_by\":3}]"),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with(",\"one_record\":true,\"fill\":{\"bytes\":12,\"value\":\"1a\"}}\n"))
      << line;
}

}  // namespace
}  // namespace tarvelmint::checker
