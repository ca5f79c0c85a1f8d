#include "cli/usage_text.h"

#include <gtest/gtest.h>

#include "expected_usage.h"
#include "tool_parser.h"

namespace tarvelmint {
namespace {

TEST(UsageText, MatchesTheToolsTextByteForByte) {
  const std::string usage = cli::usageText(testing::toolParser());
  EXPECT_EQ(usage, testing::kUsage);
  EXPECT_EQ(usage.size(), 601u);
}

TEST(UsageText, SplitsAtBlanksOnlyWhileTheLineHasRoom) {
  const auto usageLines = [](std::string program, std::string description) {
    const std::string usage = cli::usageText(cli::makeParser(program, description));
    return usage.substr(0, usage.find("\n\nArguments"));
  };
  // Short program name: the description is split into words, each placed where it fits.
  EXPECT_EQ(usageLines("p", std::string(60, 'd') + " " + std::string(30, 'e')),
            "usage: p [-h|--help]\n\n" + std::string(9, ' ') + std::string(60, 'd') + "\n" +
                std::string(9, ' ') + std::string(30, 'e'));
  // With 8 bytes of room or less the line breaks before the item, which stays whole, even
  // when that leaves a line of blanks.
  const std::string program(70, 'p');
  EXPECT_EQ(usageLines(program, "a b"), "usage: " + program + "\n" + std::string(78, ' ') +
                                            "[-h|--help]\n\n" + std::string(77, ' ') + "\n" +
                                            std::string(78, ' ') + "a b");
}

}  // namespace
}  // namespace tarvelmint
