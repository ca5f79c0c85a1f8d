#include "cli/option_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tool_parser.h"

namespace tarvelmint {
namespace {

// "help", "fail: <message>" or "ok: name|type|en|section|addcheck".
std::string describe(const cli::ParseOutcome& outcome) {
  if (std::holds_alternative<cli::HelpRequested>(outcome)) return "help";
  if (const auto* failure = std::get_if<cli::ParseFailure>(&outcome)) {
    return "fail: " + failure->message;
  }
  const auto& values = std::get<cli::ParsedValues>(outcome).values;
  std::string text = "ok: ";
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (i > 1) text += "|";
    if (const auto* s = std::get_if<std::string>(&values[i])) text += *s;
    if (const auto* n = std::get_if<std::int64_t>(&values[i])) text += std::to_string(*n);
  }
  return text;
}

struct ParseCase {
  std::vector<std::string> tokens;
  std::string expected;
};

// The tokens as the shell would show them, each in brackets: [-n][fw.bin].
std::string bracketedTokens(const ParseCase& c) {
  std::string joined;
  for (const auto& token : c.tokens) joined += "[" + token + "]";
  return joined;
}

void PrintTo(const ParseCase& c, std::ostream* out) {
  *out << bracketedTokens(c) << " -> " << c.expected;
}

// A case's name: its number and its tokens with every character that a test name cannot hold
// made "_" ("7_n_fw_bin_e_big").
std::string caseName(const ::testing::TestParamInfo<ParseCase>& info) {
  std::string name = std::to_string(info.index);
  for (const auto& token : info.param.tokens) {
    name += '_';
    for (const char c : token) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (plain) {
        name += c;
      } else if (name.back() != '_') {
        name += '_';
      }
    }
  }
  while (name.back() == '_') name.pop_back();
  return name.substr(0, 80);
}

class ParseArguments : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArguments, GivesTheExpectedOutcome) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(describe(cli::parseArguments(testing::toolParser(), c.tokens)), c.expected)
      << "tokens: " << bracketedTokens(c);
}

const ParseCase kValues[] = {
    {{"-n", "fw.bin"}, "ok: fw.bin|sum32|little|0|1"},
    {{"--name", "fw.bin", "--type", "crc32", "--en", "big", "--section", "1024", "--addcheck", "0"},
     "ok: fw.bin|crc32|big|1024|0"},
    {{"-n=fw.bin"}, "ok: fw.bin|sum32|little|0|1"},
    {{"--name=fw.bin", "-t=crc32"}, "ok: fw.bin|crc32|little|0|1"},
    {{"-n", "fw.bin", "-s", "-1", "-a", "2"}, "ok: fw.bin|sum32|little|-1|2"},
    {{"-n", "fw.bin", "-e", "BIG", "-t", "CRC32"}, "ok: fw.bin|CRC32|BIG|0|1"},
    {{"-n", "fw.bin", "--en=little"}, "ok: fw.bin|sum32|little|0|1"},
    {{"-n", "fw.bin", "-e=big"}, "ok: fw.bin|sum32|big|0|1"},
    // -n takes fw.bin first; -t then finds its value token already blanked.
    {{"-t", "-n", "fw.bin"}, "ok: fw.bin||little|0|1"},
    // Values are taken verbatim, also when they look like options or are empty.
    {{"-n", "-x", "-t", "-y"}, "ok: -x|-y|little|0|1"},
    {{"-n", ""}, "ok: |sum32|little|0|1"},
    {{"", "-n", "fw.bin", ""}, "ok: fw.bin|sum32|little|0|1"},
    {{"-n", "a=b"}, "ok: a=b|sum32|little|0|1"},
    {{"-n", "x", "-s", "+5", "-a", "-9223372036854775808"},
     "ok: x|sum32|little|5|-9223372036854775808"},
    {{"-n", "x", "-s", "9223372036854775807"}, "ok: x|sum32|little|9223372036854775807|1"},
};
INSTANTIATE_TEST_SUITE_P(Values, ParseArguments, ::testing::ValuesIn(kValues), caseName);

const ParseCase kHelp[] = {
    {{"-h"}, "help"},
    {{"-h", "-n", "--bogus", "-s", "abc", "-n="}, "help"},
    {{"--help"}, "help"},
    {{"-n", "-h"}, "help"},
    {{"-n", "x", "-s", "abc", "--help"}, "help"},
    {{"-h=x"}, "help"},
    {{"--help=x"}, "help"},
    {{"-n=hello.bin"}, "help"},  // one h in a single-dash token
    {{"-xhy"}, "help"},
    {{"-n=hh.bin"}, "fail: [-h|--help] can only be present once"},
    {{"-hh"}, "fail: [-h|--help] can only be present once"},
    {{"-h="}, "fail: not enough arguments for -h|--help"},
    {{"-xh="}, "fail: not enough arguments for -h|--help"},
    {{"--help="}, "fail: not enough arguments for -h|--help"},
    // The help walk meets the faulty token before the help flag.
    {{"-n=hh.bin", "-h"}, "fail: [-h|--help] can only be present once"},
};
INSTANTIATE_TEST_SUITE_P(Help, ParseArguments, ::testing::ValuesIn(kHelp), caseName);

const ParseCase kFailures[] = {
    {{}, "fail: [-n|--name] is required"},
    {{"-N", "x"}, "fail: [-n|--name] is required"},
    {{"--NAME", "x"}, "fail: [-n|--name] is required"},
    {{"--nam", "x"}, "fail: [-n|--name] is required"},
    {{"-e=little"}, "fail: [-n|--name] is required"},
    {{"-n", "fw.bin", "-s", "abc"}, "fail: [-s|--section] bad integer value [abc]"},
    {{"-n", "fw.bin", "-s", ""}, "fail: [-s|--section] bad integer value []"},
    {{"-n", "fw.bin", "-s", "0x10"}, "fail: [-s|--section] bad integer value [0x10]"},
    {{"-n", "fw.bin", "-s", " 5"}, "fail: [-s|--section] bad integer value [ 5]"},
    {{"-n", "fw.bin", "-s", "+-5"}, "fail: [-s|--section] bad integer value [+-5]"},
    {{"-n", "fw.bin", "-a", "9223372036854775808"},
     "fail: [-a|--addcheck] bad integer value [9223372036854775808]"},
    {{"-n", "fw.bin", "-s"}, "fail: not enough arguments for -s|--section"},
    {{"--name="}, "fail: not enough arguments for -n|--name"},
    {{"-n", "a.bin", "-n", "b.bin"}, "fail: [-n|--name] can only be present once"},
    {{"-n", "a.bin", "-n"}, "fail: not enough arguments for -n|--name"},
    {{"-n=a.bin", "-n"}, "fail: [-n|--name] can only be present once"},
    // After a joined form any mention of the letter is a repeat, not a misplaced value.
    {{"-n=a.bin", "-xnn"}, "fail: [-n|--name] can only be present once"},
    {{"-n=a.bin", "--name=b"}, "fail: [-n|--name] can only be present once"},
    {{"-n", "a", "-s", "1", "-s", "2"}, "fail: [-s|--section] can only be present once"},
    {{"-n", "fw.bin", "extra1", "extra2"}, "fail: unknown arguments extra1 extra2"},
    {{"-n", "fw.bin", "-"}, "fail: unknown arguments -"},
    {{"-n", "fw.bin", "--type=a=b"}, "fail: unknown arguments --type=a=b"},
    {{"-n", "fw.bin", "-e=little"}, "fail: [-t|--type] argument: The parameter must follow"},
    {{"-nn", "x"}, "fail: [-n|--name] argument: The parameter must follow"},
    {{"-n", "x", "-t=none"}, "fail: [-n|--name] argument: The parameter must follow"},
    // The letter count comes before the missing value.
    {{"-n", "x", "-tt"}, "fail: [-t|--type] argument: The parameter must follow"},
    {{"-n", "fw.bin", "-e", "-t"}, "fail: not enough arguments for -t|--type"},
    // -a takes 5 from "-xa", but neither token is blanked.
    {{"-n", "fw.bin", "-xa", "5"}, "fail: unknown arguments -xa 5"},
    // -a finds that "-n=a" ends with its letter and takes "b" as a joined value.
    {{"-n", "x", "-n=a=b"}, "fail: [-a|--addcheck] bad integer value [b]"},
    // -n takes "-yn" without blanking; its walk then meets "-yn" as the last token.
    {{"-xn", "-yn"}, "fail: not enough arguments for -n|--name"},
    {{"-xn", "v", "-n", "w"}, "fail: [-n|--name] can only be present once"},
};
INSTANTIATE_TEST_SUITE_P(Failures, ParseArguments, ::testing::ValuesIn(kFailures), caseName);

}  // namespace
}  // namespace tarvelmint
