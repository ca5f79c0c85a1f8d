// Command-line options: declaration, matching and the values they yield.
//
// The parser is a pure function: tokens in, help / failure / values out. It never prints and
// never ends the process; main decides what to do with the outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvelmint::cli {

enum class ValueKind { flag, text, integer };

using OptionValue = std::variant<std::monostate, std::string, std::int64_t>;

struct OptionSpec {
  char shortName = 0;
  std::string longName;
  ValueKind kind = ValueKind::text;
  bool required = false;
  std::string help;
  // Applied when the option is absent; shown in the usage text unless the option is required.
  OptionValue defaultValue;
};

struct Parser {
  std::string program;
  std::string description;
  std::vector<OptionSpec> options;  // declaration order; the help flag comes first
};

// A parser with the help flag (-h|--help) already declared.
Parser makeParser(std::string program, std::string description);

void addOption(Parser& parser, OptionSpec option);

// "-n|--name": how an option is named in messages and in the usage text.
std::string optionLabel(const OptionSpec& option);

struct HelpRequested {};

struct ParseFailure {
  std::string message;  // without line break
};

struct ParsedValues {
  // One entry per declared option, in declaration order: the given value, its default, or
  // monostate for an absent option without default (and for the help flag).
  std::vector<OptionValue> values;
};

using ParseOutcome = std::variant<HelpRequested, ParseFailure, ParsedValues>;

// Matches the tokens (the process arguments after the program path) against the declared
// options. Returns the first failure found, or help as soon as the help flag matches.
ParseOutcome parseArguments(const Parser& parser, std::vector<std::string> tokens);

}  // namespace tarvelmint::cli
