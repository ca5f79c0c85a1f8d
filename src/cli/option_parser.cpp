/*
 * Turns declared options and a token list into values, a help request or the first failure.
 * parseArguments walks all tokens once for each option, in declaration order, and a walk blanks
 * the tokens it consumes so that later walks skip them. What is still non-empty after the last
 * walk is an operand or an unknown argument. A failure for an option declared earlier is therefore
 * reported before one for a later option, wherever they stand on the command line.
 */
#include "cli/option_parser.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace tarvelmint::cli {

namespace {

enum class Match { none, match, fail };

struct TokenTest {
  Match match = Match::none;
  std::string failure;
};

struct OptionState {
  bool given = false;
  bool joined = false;  // given as -x=value or --long=value
  OptionValue value;
};

bool isSingleDash(std::string_view token) {
  return token.size() >= 2 && token[0] == '-' && token[1] != '-';
}

std::string bracketed(const OptionDeclaration& option, std::string_view text) {
  std::string message = "[";
  message += optionLabel(option);
  message += "] ";
  message += text;
  return message;
}

std::string presentOnce(const OptionDeclaration& option) {
  return bracketed(option, "can only be present once");
}

std::string notEnoughArguments(const OptionDeclaration& option) {
  return "not enough arguments for " + optionLabel(option);
}

// The long test and the single-dash letter count, applied to a whole token or to the part of a
// token before its last "=".
TokenTest testToken(const OptionDeclaration& option, const OptionState& state,
                    std::string_view token) {
  if (token.size() == option.longName.size() + 2 && token.starts_with("--") &&
      token.substr(2) == option.longName) {
    return {Match::match, {}};
  }
  if (!isSingleDash(token)) return {};
  const auto count = std::count(token.begin() + 1, token.end(), option.shortName);
  if (count == 0) return {};
  // A flag may sit anywhere among the letters, so "-xh" matches h, while "-hh" fails as a repeat.
  if (option.kind == ValueKind::flag) {
    if (count > 1) return {Match::fail, presentOnce(option)};
    return {Match::match, {}};
  }
  // After a joined form every further mention is a repeat, which the caller reports.
  if (state.joined) return {Match::match, {}};
  if (count > 1) return {Match::fail, bracketed(option, "argument: The parameter must follow")};
  // An option with a value must be the last letter, since its value is the next token: "-yx"
  // matches x but not y.
  return {token.back() == option.shortName ? Match::match : Match::none, {}};
}

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Needed because from_chars would accept what is left of "+-5" once the plus is removed; the
  // second sign is no digit, so the text is rejected here. A lone sign leaves no digits and is
  // rejected too.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Past the digit check this catches overflow: 9223372036854775808 is one more than a signed
  // 64-bit value holds and yields nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Stores a value for the option; returns a failure message for a bad integer.
std::optional<std::string> assign(const OptionDeclaration& option, OptionState& state,
                                  const std::string& text) {
  state.given = true;
  if (option.kind != ValueKind::integer) {
    state.value = text;
    return std::nullopt;
  }
  const auto number = parseInteger(text);
  if (!number) return bracketed(option, "bad integer value [" + text + "]");
  state.value = *number;
  return std::nullopt;
}

bool isExactOptionToken(const OptionDeclaration& option, std::string_view token) {
  return token == std::string{'-', option.shortName} || token == "--" + option.longName;
}

// One option's walk over all tokens. Returns help, a failure, or nothing when the walk is over.
std::optional<ParseOutcome> walkOption(const OptionDeclaration& option, OptionState& state,
                                       std::vector<std::string>& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string token = tokens[i];
    if (token.empty()) continue;

    // The last "=" splits the token: "-s=1024" gives the head "-s" and the value "1024". If the
    // head does not match this option, the token is tested as a whole below.
    if (const auto eq = token.rfind('='); eq != std::string::npos) {
      const TokenTest head = testToken(option, state, std::string_view(token).substr(0, eq));
      if (head.match == Match::fail) return ParseFailure{head.failure};
      if (head.match == Match::match) {
        const std::string value = token.substr(eq + 1);
        // Tested before the flag case, so "-h=" is a failure but "-h=1" asks for help.
        if (value.empty()) return ParseFailure{notEnoughArguments(option)};
        if (option.kind == ValueKind::flag) return HelpRequested{};
        if (state.given) return ParseFailure{presentOnce(option)};
        if (auto failure = assign(option, state, value)) return ParseFailure{*failure};
        state.joined = true;
        tokens[i].clear();
        continue;
      }
    }

    const TokenTest whole = testToken(option, state, token);
    if (whole.match == Match::fail) return ParseFailure{whole.failure};
    if (whole.match == Match::none) continue;
    if (option.kind == ValueKind::flag) return HelpRequested{};
    // This check and the next keep tokens[i + 1] in range: a last token fails here unless a joined
    // value came before, and joined implies given, so the repeat failure then returns before the
    // read.
    if (!state.joined && i + 1 == tokens.size()) return ParseFailure{notEnoughArguments(option)};
    if (state.given) return ParseFailure{presentOnce(option)};
    if (auto failure = assign(option, state, tokens[i + 1])) return ParseFailure{*failure};
    // Only the exact forms consume their tokens; "-yx value" stays visible to later walks.
    if (isExactOptionToken(option, token)) {
      tokens[i].clear();
      tokens[i + 1].clear();
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace

Parser makeParser(std::string program, std::string description) {
  Parser parser{std::move(program), std::move(description), {}, {}};
  // Pushed first so that its walk runs before the others and a help request beats their failures;
  // parsePlainArguments also recognises help by index 0.
  parser.options.push_back({'h', "help", ValueKind::flag, false, "Print help information", {}});
  return parser;
}

void addOption(Parser& parser, OptionDeclaration option) {
  parser.options.push_back(std::move(option));
}

void addVersionFlag(Parser& parser, std::string help) {
  // Taken before the push, so it is the index the flag gets. The help flag holds index 0, which
  // leaves 0 free to mean no version flag.
  parser.versionFlag = parser.options.size();
  addOption(parser, {'V', "version", ValueKind::flag, false, std::move(help), {}});
}

void addOperands(Parser& parser, OperandDeclaration operands) {
  parser.operands = std::move(operands);
}

std::string operandLabel(const OperandDeclaration& operands) {
  return operands.name + "...";
}

std::string optionLabel(const OptionDeclaration& option) {
  if (option.shortName == 0) return "--" + option.longName;
  return std::string{'-', option.shortName} + "|--" + option.longName;
}

ParseOutcome parseArguments(const Parser& parser, std::vector<std::string> tokens) {
  const bool takesOperands = !parser.operands.name.empty();
  std::vector<std::string> afterOptions;
  if (takesOperands) {
    // The tail is copied out before the erase and is not walked, so "-n" after "--" stays an
    // operand.
    if (const auto end = std::find(tokens.begin(), tokens.end(), "--"); end != tokens.end()) {
      afterOptions.assign(end + 1, tokens.end());
      tokens.erase(end, tokens.end());
    }
  }

  ParsedValues parsed;
  for (const OptionDeclaration& option : parser.options) {
    OptionState state;
    if (auto ended = walkOption(option, state, tokens)) return *ended;
    if (!state.given) {
      if (option.required) return ParseFailure{bracketed(option, "is required")};
      state.value = option.defaultValue;
    }
    // One push per option keeps values[i] matched to parser.options[i].
    parsed.values.push_back(std::move(state.value));
  }

  std::string unknown;
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    if (takesOperands && !token.starts_with("-")) {
      parsed.operands.push_back(token);
      continue;
    }
    unknown += unknown.empty() ? token : " " + token;
  }
  // Comes before the operand check, so a mistyped option is reported rather than a missing
  // operand.
  if (!unknown.empty()) return ParseFailure{"unknown arguments " + unknown};
  // Appended after the operands found before "--", which keeps the order given.
  for (std::string& token : afterOptions) {
    if (!token.empty()) parsed.operands.push_back(std::move(token));
  }
  if (takesOperands && parsed.operands.empty()) {
    std::string message = "[";
    message += operandLabel(parser.operands);
    message += "] is required";
    return ParseFailure{message};
  }
  return parsed;
}

}  // namespace tarvelmint::cli
