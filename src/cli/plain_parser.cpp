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

}  // namespace

ParseOutcome parsePlainArguments(const Parser& parser, const std::vector<std::string>& tokens) {
  const bool takesOperands = !parser.operands.name.empty();
  std::vector<std::optional<OptionValue>> given(parser.options.size());
  ParsedValues parsed;
  std::optional<std::string> failure;
  std::string unknown;
  const auto fail = [&](std::string message) {
    if (!failure) failure = std::move(message);
  };
  const auto addUnknown = [&](const std::string& token) {
    unknown += unknown.empty() ? token : " " + token;
  };

  bool optionsEnded = false;
  bool versionAsked = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token.empty()) continue;
    if (!optionsEnded && token == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || token == "-" || !token.starts_with("-")) {
      if (takesOperands) {
        parsed.operands.push_back(token);
      } else {
        addUnknown(token);
      }
      continue;
    }

    const Named named = nameOf(parser, token);
    if (!named.found) {
      addUnknown(token);
      continue;
    }
    const OptionDeclaration& option = parser.options[named.option];
    if (option.kind == ValueKind::flag) {
      if (named.joined) {
        addUnknown(token);
        continue;
      }
      if (named.option == 0) return HelpRequested{};  // the help flag comes first
      if (parser.versionFlag != 0 && named.option == parser.versionFlag) versionAsked = true;
      if (given[named.option]) {
        fail(bracketed(option, "can only be present once"));
      } else {
        given[named.option] = std::int64_t{1};
      }
      continue;
    }
    // A value given apart may start with "-" ("-s -5"); "--" is never one.
    std::optional<std::string> value = named.joined;
    if (!value && i + 1 < tokens.size() && tokens[i + 1] != "--") value = tokens[++i];
    if (!value || (named.joined && value->empty())) {
      fail("not enough arguments for " + optionLabel(option));
      continue;
    }
    if (given[named.option]) {
      fail(bracketed(option, "can only be present once"));
      continue;
    }
    if (option.kind == ValueKind::integer) {
      const auto number = parseInteger(*value);
      if (!number) {
        fail(bracketed(option, "bad integer value [" + *value + "]"));
        continue;
      }
      given[named.option] = *number;
    } else {
      given[named.option] = *value;
    }
  }

  if (versionAsked) return VersionRequested{};
  if (failure) return ParseFailure{*failure};
  if (!unknown.empty()) return ParseFailure{"unknown arguments " + unknown};
  for (std::size_t i = 0; i < parser.options.size(); ++i) {
    const OptionDeclaration& option = parser.options[i];
    if (!given[i] && option.required) return ParseFailure{bracketed(option, "is required")};
    parsed.values.push_back(given[i] ? *given[i] : option.defaultValue);
  }
  if (takesOperands && parsed.operands.empty()) {
    return ParseFailure{bracketed(operandLabel(parser.operands), "is required")};
  }
  return parsed;
}

}  // namespace tarvelmint::cli
