// Command-line options: declaration, matching and the values they yield.
//
// The parser is a pure function: tokens in, help / failure / values out. It never prints and
// never ends the process; main decides what to do with the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvelmint::cli {

enum class ValueKind { flag, text, integer };

using OptionValue = std::variant<std::monostate, std::string, std::int64_t>;

struct OptionDeclaration {
  char shortName = 0;  // 0: the option has a long name only (the checker's parser takes that)
  std::string longName;
  ValueKind kind = ValueKind::text;
  bool required = false;
  std::string help;
  // Applied when the option is absent; shown in the usage text unless the option is required.
  OptionValue defaultValue;
};

// The words a program takes after its options, such as the files it works on.
struct OperandDeclaration {
  std::string name;  // "FILE"; empty: the program takes no operands
  std::string help;
};

struct Parser {
  std::string program;
  std::string description;
  std::vector<OptionDeclaration> options;  // declaration order; the help flag comes first
  OperandDeclaration operands;
  // The position of the version flag in options; 0 when the program has none.
  std::size_t versionFlag = 0;
};

// A parser with the help flag (-h|--help) already declared.
Parser makeParser(std::string program, std::string description);

void addOption(Parser& parser, OptionDeclaration option);

// Declares the version flag (-V|--version), which asks for the version as the help flag asks for
// help: given, it wins over everything else but help.
void addVersionFlag(Parser& parser, std::string help);

// Declares that the program takes one or more operands (shown as "NAME...").
void addOperands(Parser& parser, OperandDeclaration operands);

// "FILE...": how the operands are named in messages and in the usage text.
std::string operandLabel(const OperandDeclaration& operands);

// "-n|--name" ("--name" without a letter): how an option is named in messages and in the usage
// text.
std::string optionLabel(const OptionDeclaration& option);

struct HelpRequested {};
struct VersionRequested {};

struct ParseFailure {
  std::string message;  // without line break
};

struct ParsedValues {
  // One entry per declared option, in declaration order: the given value, its default, or
  // monostate for an absent option without default (and for the help flag).
  std::vector<OptionValue> values;
  // The operands in the order given, for a parser that takes them.
  std::vector<std::string> operands;
};

using ParseOutcome = std::variant<HelpRequested, ParseFailure, ParsedValues, VersionRequested>;

// Matches the tokens (the process arguments after the program path) against the declared
// options. Returns the first failure found, or help as soon as the help flag matches.
//
// Without declared operands every token left over is an unknown argument. With them, the
// tokens after a "--" token are operands as they stand, and so are the tokens before it that
// no option claimed, unless they start with "-" (a mistyped option stays an unknown
// argument); at least one operand is required.
ParseOutcome parseArguments(const Parser& parser, std::vector<std::string> tokens);

}  // namespace tarvelmint::cli
