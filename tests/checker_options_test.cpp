// The checker's command line: operands beside the options, and the settings read from them.
#include <gtest/gtest.h>

#include "checker/check_options.h"
#include "cli/option_parser.h"
#include "cli/plain_parser.h"
#include "cli/tool_options.h"
#include "cli/usage_text.h"

namespace tarvelmint::checker {
namespace {

// "help", "version", "fail: <message>" or
// "ok: type|en|section|addcheck|extract|name|json|-|version files: a b".
std::string describe(const cli::ParseOutcome& outcome) {
  // The three other outcomes must be returned before the std::get below, which throws when the
  // variant holds anything but ParsedValues.
  if (std::holds_alternative<cli::HelpRequested>(outcome)) return "help";
  if (std::holds_alternative<cli::VersionRequested>(outcome)) return "version";
  if (const auto* failure = std::get_if<cli::ParseFailure>(&outcome)) {
    return "fail: " + failure->message;
  }
  const auto& parsed = std::get<cli::ParsedValues>(outcome);
  std::string text = "ok: ";
  // Slot 0 is left out, so the first field shown is values[1], the type. The eighth field is the
  // one --fill sets, as the case {"a", "--fill"} shows.
  for (std::size_t i = 1; i < parsed.values.size(); ++i) {
    if (i > 1) text += "|";
    // A slot holds one alternative, so at most one of these three lines adds text. The kind of
    // value is lost here: the text 1 and the integer 1 look alike, and an empty string leaves
    // nothing between its bars.
    if (const auto* s = std::get_if<std::string>(&parsed.values[i])) text += *s;
    if (const auto* n = std::get_if<std::int64_t>(&parsed.values[i])) text += std::to_string(*n);
    if (std::holds_alternative<std::monostate>(parsed.values[i])) text += "-";
  }
  text += " files:";
  // The space goes before each operand, so an empty one would show as two spaces in a row. That is
  // how the case {"a", "", "b"} proves the empty token is dropped: it expects "a b".
  for (const std::string& file : parsed.operands) text += " " + file;
  return text;
}

// Each row runs a whole command line through the parser and compares one string, so a value
// landing in the wrong slot shows as well as a wrong value. In the second row -t takes "crc32" and
// --section its joined 1024, which leaves a, b and c as operands in their order.
TEST(CheckerArguments, OperandsAreTheTokensNoOptionClaimed) {
  // Some limits these rows pin: one leading plus sign is accepted (+7 gives 7) but +-5 is not a
  // number; 9223372036854775808 is one more than a signed 64-bit integer holds and must fail, not
  // wrap; and -x takes "-h" as its value but not "--".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"fw.bin.crc32[73147371]"}, "ok: -|-|-|-|-|-|-|-|- files: fw.bin.crc32[73147371]"},
      {{"a", "-t", "crc32", "b", "--section=1024", "c"},
       "ok: crc32|-|1024|-|-|-|-|-|- files: a b c"},
      {{"-x", "out.bin", "a.sum32"}, "ok: -|-|-|-|out.bin|-|-|-|- files: a.sum32"},
      {{"-s", "-5", "-e", "big", "-a", "0", "f"}, "ok: -|big|-5|0|-|-|-|-|- files: f"},
      {{"a", "", "b"}, "ok: -|-|-|-|-|-|-|-|- files: a b"},
      {{"--json", "a"}, "ok: -|-|-|-|-|-|1|-|- files: a"},
      // After "--" every token is an operand, also one that looks like an option.
      {{"-t", "sum32", "--", "-h", "--", "-x"}, "ok: sum32|-|-|-|-|-|-|-|- files: -h -- -x"},
      {{"--", "a=b"}, "ok: -|-|-|-|-|-|-|-|- files: a=b"},
      // "-" is standard input, as a FILE and as the image.
      {{"-", "a"}, "ok: -|-|-|-|-|-|-|-|- files: - a"},
      {{"-x", "-", "-"}, "ok: -|-|-|-|-|-|-|-|- files: -"},
      // A joined value is taken as written: no letter in it counts as an option.
      {{"-x=fish.out", "f"}, "ok: -|-|-|-|fish.out|-|-|-|- files: f"},
      {{"-x=high.bin", "f"}, "ok: -|-|-|-|high.bin|-|-|-|- files: f"},
      {{"--extract=h=1.bin", "f"}, "ok: -|-|-|-|h=1.bin|-|-|-|- files: f"},
      {{"-xhelp.bin", "-s1024", "-s=1", "f"}, "fail: [-s|--section] can only be present once"},
      {{"-xhelp.bin", "-s1024", "-th", "f"}, "ok: h|-|1024|-|help.bin|-|-|-|- files: f"},
      // A value given apart is the next token, whatever it looks like.
      {{"-x", "-h", "f"}, "ok: -|-|-|-|-h|-|-|-|- files: f"},
      {{"-e", "--help", "f"}, "ok: -|--help|-|-|-|-|-|-|- files: f"},
      // Only the tokens -h and --help ask for help; they win over any failure.
      {{"-h", "a"}, "help"},
      {{"a", "--help", "--", "b"}, "help"},
      {{"-s", "abc", "-q", "-h"}, "help"},
      {{"-hx", "--help=1", "a"}, "fail: unknown arguments -hx --help=1"},
      // -V and --version ask for the version: no FILE is needed, and only help wins over them.
      {{"--version"}, "version"},
      {{"-s", "abc", "-q", "-V"}, "version"},
      {{"-V", "--help"}, "help"},
      {{"-V1", "--version=1", "a"}, "fail: unknown arguments -V1 --version=1"},
      {{"--name", "fw.bin.crc32[73147371]", "-"},
       "ok: -|-|-|-|-|fw.bin.crc32[73147371]|-|-|- files: -"},
      {{}, "fail: [FILE...] is required"},
      {{"-t", "crc32"}, "fail: [FILE...] is required"},
      {{"--"}, "fail: [FILE...] is required"},
      // A token that starts with "-" and no option claimed is a mistyped option, not a file.
      {{"-q", "a", "--bogus"}, "fail: unknown arguments -q --bogus"},
      {{"--jso", "--extract-to=x", "a"}, "fail: unknown arguments --jso --extract-to=x"},
      {{"-x", "--", "a"}, "fail: not enough arguments for -x|--extract"},
      {{"-x=", "a"}, "fail: not enough arguments for -x|--extract"},
      {{"a", "--type"}, "fail: not enough arguments for -t|--type"},
      {{"-s", "abc", "a"}, "fail: [-s|--section] bad integer value [abc]"},
      {{"-s+-5", "a"}, "fail: [-s|--section] bad integer value [+-5]"},
      {{"-s", "9223372036854775808", "a"},
       "fail: [-s|--section] bad integer value [9223372036854775808]"},
      {{"-s", "+7", "-a=-0", "a"}, "ok: -|-|7|0|-|-|-|-|- files: a"},
      {{"a", "-t", "x", "-t", "y"}, "fail: [-t|--type] can only be present once"},
      {{"--json", "a", "--json"}, "fail: [--json] can only be present once"},
      {{"a", "--fill"}, "ok: -|-|-|-|-|-|-|1|- files: a"},
      // The first failure is told, before the unknown arguments.
      {{"-q", "-s", "x", "-a", "y", "f"}, "fail: [-s|--section] bad integer value [x]"},
  };
  const cli::Parser parser = cli::checkerOptions();
  for (const auto& [tokens, expected] : cases) {
    // Brackets keep empty tokens and token borders visible in a failure message: a, an empty token
    // and b print as [a][][b].
    std::string joined;
    for (const auto& token : tokens) joined += "[" + token + "]";
    EXPECT_EQ(describe(cli::parsePlainArguments(parser, tokens)), expected) << joined;
  }
}

TEST(CheckerArguments, UsageShowsTheOperandsAfterTheOptions) {
  const std::string usage = cli::usageText(cli::checkerOptions());
  // Cuts the text at the first blank line, which leaves the synopsis. Without a blank line find
  // gives npos and the whole text is kept.
  const std::string firstLines = usage.substr(0, usage.find("\n\n"));
  // Only the tail is compared, so options added earlier pass unless they move the line break after
  // [--json]. One added at the end must be added here too.
  EXPECT_TRUE(
      firstLines.ends_with("[-x|--extract \"<value>\"] [--name \"<value>\"] [--json]\n"
                           "                        [--fill] [-V|--version] FILE..."))
      << usage;
  // The leading line break pins each entry to the start of its line, and the spaces pin the
  // column: in all three entries the description starts 18 characters in. This one also ends in a
  // line break, so nothing may follow its description.
  EXPECT_NE(usage.find("\n  -V  --version   显示版本\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("\n      --json      以 JSON 输出结果"), std::string::npos) << usage;
  EXPECT_NE(usage.find("\n  FILE...         升级文件"), std::string::npos) << usage;
  EXPECT_NE(usage.find(TARVELMINT_VERSION), std::string::npos) << usage;
  EXPECT_EQ(usage.find("Default"), std::string::npos) << usage;
}

// "fail: <message>" or "type|order|section|trailer|extract|name|files".
std::string settings(const std::vector<std::string>& tokens) {
  // The tokens must parse: std::get below throws on help, version or a parse failure. So every row
  // of the settings table needs a FILE and well-formed integers.
  const auto outcome = cli::parsePlainArguments(cli::checkerOptions(), tokens);
  const auto read = readCheckOptions(std::get<cli::ParsedValues>(outcome));
  if (const auto* failure = std::get_if<OptionFailure>(&read)) return "fail: " + failure->message;
  const auto& o = std::get<CheckOptions>(read);
  std::string text = o.type.value_or("-") + "|";
  text += o.order ? (*o.order == ByteOrder::big ? "big" : "little") : "-";
  // Each part gets its bar in front, and the empty last part adds the bar that precedes the files.
  // For {"f"} the type gives "-|", the order "-", the four parts "|-" each and the last one "|",
  // making "-|-|-|-|-|-|f ".
  for (const std::string& part : {o.section ? std::to_string(*o.section) : std::string("-"),
                                  o.trailer ? std::to_string(*o.trailer) : std::string("-"),
                                  o.extract.value_or("-"), o.name.value_or("-"), std::string()}) {
    text += '|';
    text += part;
  }
  // Every name and flag word ends in a space, so expected strings do too. The flags come after the
  // files wherever they stood on the command line.
  for (const auto& file : o.files) text += file + " ";
  if (o.json) text += "json ";
  if (o.fill) text += "fill ";
  return text;
}

// The rules here come after parsing. A negative section becomes 0 (-3 reads as 0), the byte order
// must match in case, and an empty name is refused though the parser let it through. The type is
// passed on unjudged, so md5 is no failure at this stage.
TEST(CheckerSettings, AreJudgedBeforeAnyFileIsOpened) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"f"}, "-|-|-|-|-|-|f "},
      {{"-t", "md5", "-e", "big", "-s", "1024", "-a", "1", "f", "g"}, "md5|big|1024|1|-|-|f g "},
      {{"-e", "little", "-s", "-3", "-a", "0", "f"}, "-|little|0|0|-|-|f "},
      {{"-x", "img", "f"}, "-|-|-|-|img|-|f "},
      {{"--fill", "-x", "img", "f"}, "-|-|-|-|img|-|f fill "},
      {{"-e", "BIG", "f"}, "fail: [-e|--en] must be little or big, not [BIG]"},
      {{"-a", "2", "f"}, "fail: [-a|--addcheck] must be 1 or 0, not [2]"},
      {{"-x", "img", "f", "g"}, "fail: [-x|--extract] takes exactly one FILE, not 2"},
      {{"-x", "", "f"}, "fail: [-x|--extract] needs a file name"},
      {{"--name", "a.crc32[0f672b68]", "-"}, "-|-|-|-|-|a.crc32[0f672b68]|- "},
      {{"--name", "n", "f", "g"}, "fail: [--name] takes exactly one FILE, not 2"},
      {{"--name", "", "f"}, "fail: [--name] needs a file name"},
      {{"--json", "f"}, "-|-|-|-|-|-|f json "},
  };
  for (const auto& [tokens, expected] : cases) EXPECT_EQ(settings(tokens), expected);
}

}  // namespace
}  // namespace tarvelmint::checker
