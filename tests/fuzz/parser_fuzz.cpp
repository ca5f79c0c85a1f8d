// Any list of tokens (the input split at NUL bytes) parses to exactly one of help, a failure
// from the known set, or the five values, and never crashes. The checker's parser gets the
// same tokens: help only from a -h or --help token, a failure from its known set, or values
// and operands that all come from the tokens.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "cli/option_parser.h"
#include "cli/plain_parser.h"
#include "cli/tool_options.h"
#include "cli/usage_text.h"
#include "expected_usage.h"
#include "tool_parser.h"

namespace {

using namespace tarvelmint;

// Aborting is how a broken rule reaches the fuzzer as a crash, and unlike assert it stays in
// builds with NDEBUG.
void require(bool condition) {
  if (!condition) std::abort();
}

bool isKnownFailure(const std::string& message) {
  // The bars inside each name pair are escaped, so they match literally, and the outer parentheses
  // keep the label's alternatives from splitting the larger pattern.
  static const std::string label =
      R"((-h\|--help|-n\|--name|-t\|--type|-e\|--en|-s\|--section|-a\|--addcheck))";
  // regex_match must cover the whole message, so text before or after a known one fails. [^]
  // matches newlines too, which a dot would not, and tokens may hold any byte but NUL.
  static const std::regex known(
      "\\[" + label + "\\] is required|" +                   //
          "\\[" + label + "\\] can only be present once|" +  //
          "\\[" + label + "\\] argument: The parameter must follow|" +
          "\\[(-s\\|--section|-a\\|--addcheck)\\] bad integer value \\[[^]*\\]|" +
          "not enough arguments for " + label + "|" +  //
          "unknown arguments [^]+",
      std::regex::ECMAScript);
  return std::regex_match(message, known);
}

// A text value that was given appears in the tokens: whole, or after an "=".
bool appearsIn(const std::vector<std::string>& tokens, const std::string& value) {
  for (const std::string& token : tokens) {
    if (token == value) return true;
    // The last "=" counts here: of "--name=a=b" only "b" or the whole token is accepted.
    const auto eq = token.rfind('=');
    if (eq != std::string::npos && token.substr(eq + 1) == value) return true;
  }
  return false;
}

// Some token, or the part of one after its last "=", is a decimal spelling of the number.
bool givesInteger(const std::vector<std::string>& tokens, std::int64_t number) {
  for (const std::string& token : tokens) {
    const auto eq = token.rfind('=');
    // A token without "=" puts an empty string in the second place, which the test for empty text
    // below passes over.
    for (std::string text :
         {token, eq == std::string::npos ? std::string() : token.substr(eq + 1)}) {
      // from_chars takes no leading plus, so one is dropped: "+7" reads as 7. "+-7" keeps its plus
      // and so fails, where dropping it would give -7.
      if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.erase(0, 1);
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // All of the text must be used and the value must fit 64 bits: "12x" stops early and a
      // longer number sets the error, so neither counts.
      if (!text.empty() && error == std::errc() && end == text.data() + text.size() &&
          value == number) {
        return true;
      }
    }
  }
  return false;
}

bool isKnownCheckerFailure(const std::string& message) {
  static const std::string label =
      R"((-t\|--type|-e\|--en|-s\|--section|-a\|--addcheck|-x\|--extract|--name|--fill|--json|-V\|--version))";
  static const std::regex known(
      "\\[" + label + "\\] can only be present once|" +
          "\\[(-s\\|--section|-a\\|--addcheck)\\] bad integer value \\[[^]*\\]|" +
          "not enough arguments for " + label + "|" +
          "\\[FILE\\.\\.\\.\\] is required|unknown arguments [^]+",
      std::regex::ECMAScript);
  return std::regex_match(message, known);
}

// Whether the value is a token, or what follows "=" or the option letter in one.
bool isGivenValue(const std::vector<std::string>& tokens, const std::string& value) {
  for (const std::string& token : tokens) {
    if (token == value) return true;
    // This covers a value joined to its option letter: "-s16" gives "16". The size test keeps a
    // bare "-s" from vouching for an empty value.
    if (token.size() > 2 && token.substr(2) == value) return true;
    // The first "=" counts here, unlike in appearsIn: "--name=a=b" gives "a=b".
    const auto eq = token.find('=');
    if (eq != std::string::npos && token.substr(eq + 1) == value) return true;
  }
  return false;
}

void checkPlainParser(const std::vector<std::string>& tokens) {
  static const cli::Parser parser = cli::checkerOptions();
  const cli::ParseOutcome outcome = cli::parsePlainArguments(parser, tokens);
  // Parsing again with the same static parser must end in the same kind of outcome; only the kind
  // is compared, not the message or the values.
  require(outcome.index() == cli::parsePlainArguments(parser, tokens).index());
  if (std::holds_alternative<cli::HelpRequested>(outcome)) {
    // The rule runs one way: help needs such a token, but such a token need not lead to help.
    require(std::any_of(tokens.begin(), tokens.end(),
                        [](const std::string& t) { return t == "-h" || t == "--help"; }));
    return;
  }
  if (std::holds_alternative<cli::VersionRequested>(outcome)) {
    require(std::any_of(tokens.begin(), tokens.end(),
                        [](const std::string& t) { return t == "-V" || t == "--version"; }));
    return;
  }
  if (const auto* failure = std::get_if<cli::ParseFailure>(&outcome)) {
    require(isKnownCheckerFailure(failure->message));
    return;
  }
  const auto& parsed = std::get<cli::ParsedValues>(outcome);
  // There is one value for each option, given or not, and success needs at least one operand.
  require(parsed.values.size() == parser.options.size() && !parsed.operands.empty());
  for (const std::string& operand : parsed.operands) {
    require(std::find(tokens.begin(), tokens.end(), operand) != tokens.end());
  }
  for (const cli::OptionValue& value : parsed.values) {
    // No default is excused, so an option that was left out must not come back as a string of its
    // own. Values of other types are not traced to the tokens.
    if (const auto* text = std::get_if<std::string>(&value)) require(isGivenValue(tokens, *text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const cli::Parser parser = testing::toolParser();
  // The usage text is compared once per process, and each run then tests the stored result.
  static const bool usageIsRight = cli::usageText(parser) == testing::kUsage;
  require(usageIsRight);

  // Starting with one empty token makes n NUL bytes give n + 1 tokens: a lone NUL gives two empty
  // ones.
  std::vector<std::string> tokens(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      tokens.emplace_back();
    } else {
      tokens.back() += static_cast<char>(data[i]);
    }
  }
  // Without this, empty input would give one empty token, and the empty list would never be tried.
  if (size == 0) tokens.clear();
  checkPlainParser(tokens);

  const cli::ParseOutcome outcome = cli::parseArguments(parser, tokens);
  require(outcome.index() == cli::parseArguments(parser, tokens).index());  // deterministic

  // An outcome that is neither a failure nor values, such as help, passes both branches and is
  // accepted as it is.
  if (const auto* failure = std::get_if<cli::ParseFailure>(&outcome)) {
    require(isKnownFailure(failure->message));
    return 0;
  }
  if (const auto* parsed = std::get_if<cli::ParsedValues>(&outcome)) {
    // Help would have been found first.
    for (const std::string& token : tokens) require(token != "-h" && token != "--help");
    const auto& values = parsed->values;
    // The slots go by position: 0 holds nothing, 1 to 3 hold text, 4 and 5 hold integers. std::get
    // throws on another type, which also ends the run as a crash.
    require(values.size() == 6);
    require(std::holds_alternative<std::monostate>(values[0]));
    const auto& name = std::get<std::string>(values[1]);
    require(name.empty() || appearsIn(tokens, name));
    for (int i : {2, 3}) {
      const auto& text = std::get<std::string>(values[i]);
      // A default need not appear in the tokens, and each slot has its own: "little" in slot 2
      // must still come from a token.
      const bool isDefault = (i == 2 && text == "sum32") || (i == 3 && text == "little");
      require(isDefault || text.empty() || appearsIn(tokens, text));
    }
    for (int i : {4, 5}) {
      const std::int64_t number = std::get<std::int64_t>(values[i]);
      // Slot 4 defaults to 0 and slot 5 to 1; another number needs a token that spells it, as
      // "x=7" does for 7.
      const bool isDefault = number == (i == 4 ? 0 : 1);
      require(isDefault || givesInteger(tokens, number));
    }
  }
  return 0;
}
