#include "cli/plain_parser.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace tarvelmint::cli {

namespace {

// Built piece by piece: "[" + a temporary string draws a false -Wrestrict from GCC 12.
std::string bracketed(std::string_view label, std::string_view text) {
  std::string message = "[";
  message += label;
  message += "] ";
  message += text;
  return message;
}

std::string bracketed(const OptionDeclaration& option, std::string_view text) {
  return bracketed(optionLabel(option), text);
}

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // from_chars takes a minus sign but not a plus sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Which declared option a token names, and the value joined to it, if any.
struct Named {
  std::size_t option = 0;
  bool found = false;
  std::optional<std::string> joined;
};

Named nameOf(const Parser& parser, const std::string& token) {
  Named named;
  const auto find = [&](auto matches) {
    const auto it = std::find_if(parser.options.begin(), parser.options.end(), matches);
    named.found = it != parser.options.end();
    named.option = static_cast<std::size_t>(it - parser.options.begin());
  };
  if (token.starts_with("--")) {
    const std::size_t eq = token.find('=');
    const std::string name = token.substr(2, eq == std::string::npos ? eq : eq - 2);
    find([&](const OptionDeclaration& option) { return option.longName == name; });
    if (eq != std::string::npos) named.joined = token.substr(eq + 1);
  } else {
    find([&](const OptionDeclaration& option) {
      return option.shortName != 0 && option.shortName == token[1];
    });
    if (token.size() > 2) named.joined = token.substr(token[2] == '=' ? 3 : 2);
  }
  return named;
}

// What the tokens gave so far: the values, the operands, the first failure and the unknown
// tokens, in the order the rules of parsePlainArguments weigh them.
struct Matching {
  explicit Matching(const Parser& parser) : parser(parser), given(parser.options.size()) {}

  void fail(std::string message) {
    if (!failure) failure = std::move(message);
  }
  void addUnknown(const std::string& token) { unknown += unknown.empty() ? token : " " + token; }

  // A flag, given as `token`.
  void takeFlag(const Named& named, const std::string& token) {
    const OptionDeclaration& option = parser.options[named.option];
    if (named.joined) return addUnknown(token);
    if (named.option == 0) helpAsked = true;  // the help flag comes first
    if (parser.versionFlag != 0 && named.option == parser.versionFlag) versionAsked = true;
    if (given[named.option]) return fail(bracketed(option, "can only be present once"));
    given[named.option] = std::int64_t{1};
  }

  // An option with a value: joined to it, or the token after it (tokens[i + 1], then taken).
  void takeValue(const Named& named, const std::vector<std::string>& tokens, std::size_t& i) {
    const OptionDeclaration& option = parser.options[named.option];
    // A value given apart may start with "-" ("-s -5"); "--" is never one.
    std::optional<std::string> value = named.joined;
    if (!value && i + 1 < tokens.size() && tokens[i + 1] != "--") value = tokens[++i];
    if (!value || (named.joined && value->empty())) {
      return fail("not enough arguments for " + optionLabel(option));
    }
    if (given[named.option]) return fail(bracketed(option, "can only be present once"));
    if (option.kind != ValueKind::integer) {
      given[named.option] = *value;
    } else if (const auto number = parseInteger(*value)) {
      given[named.option] = *number;
    } else {
      fail(bracketed(option, "bad integer value [" + *value + "]"));
    }
  }

  ParseOutcome outcome() {
    if (versionAsked) return VersionRequested{};
    if (failure) return ParseFailure{*failure};
    if (!unknown.empty()) return ParseFailure{"unknown arguments " + unknown};
    for (std::size_t i = 0; i < parser.options.size(); ++i) {
      const OptionDeclaration& option = parser.options[i];
      if (!given[i] && option.required) return ParseFailure{bracketed(option, "is required")};
      parsed.values.push_back(given[i] ? *given[i] : option.defaultValue);
    }
    if (!parser.operands.name.empty() && parsed.operands.empty()) {
      return ParseFailure{bracketed(operandLabel(parser.operands), "is required")};
    }
    return parsed;
  }

  const Parser& parser;
  std::vector<std::optional<OptionValue>> given;
  ParsedValues parsed;
  std::optional<std::string> failure;
  std::string unknown;
  bool helpAsked = false;
  bool versionAsked = false;
};

}  // namespace

ParseOutcome parsePlainArguments(const Parser& parser, const std::vector<std::string>& tokens) {
  const bool takesOperands = !parser.operands.name.empty();
  Matching matching(parser);
  bool optionsEnded = false;
  for (std::size_t i = 0; i < tokens.size() && !matching.helpAsked; ++i) {
    const std::string& token = tokens[i];
    if (token.empty()) continue;
    if (!optionsEnded && token == "--") {
      optionsEnded = true;
    } else if (optionsEnded || token == "-" || !token.starts_with("-")) {
      if (takesOperands) {
        matching.parsed.operands.push_back(token);
      } else {
        matching.addUnknown(token);
      }
    } else if (const Named named = nameOf(parser, token); !named.found) {
      matching.addUnknown(token);
    } else if (parser.options[named.option].kind == ValueKind::flag) {
      matching.takeFlag(named, token);
    } else {
      matching.takeValue(named, tokens, i);
    }
  }
  if (matching.helpAsked) return HelpRequested{};
  return matching.outcome();
}

}  // namespace tarvelmint::cli
