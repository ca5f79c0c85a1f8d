/*
 * Builds the usage text in one string, front to back: the usage line, the description, a row for
 * each option and, if operands are named, a row for them. append does the wrapping and finds the
 * length of the current line by looking back to the last line break, so pieces must be added in
 * output order.
 */
#include "cli/usage_text.h"

#include <algorithm>
#include <string_view>

namespace tarvelmint::cli {

namespace {

constexpr std::size_t kWidth = 80;

enum class Split { no, atBlanks };

// Adds one blank and the item to the last line of the text, first breaking the line (and
// indenting by `indent`) when the item would reach the width. A splittable item that does not
// fit is added word by word instead, as long as the line still has room for more than a tenth
// of the width.
void append(std::string& text, std::string_view item, std::size_t indent, Split split) {
  const std::size_t lineStart = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  const std::size_t lineLength = text.size() - lineStart;
  // The joining blank counts too: a line of 70 bytes takes an item of 8 (79 in all), while an item
  // of 9 would make 80 and breaks the line.
  if (lineLength + 1 + item.size() >= kWidth) {
    if (split == Split::atBlanks && kWidth / 10 < kWidth - lineLength) {
      std::size_t start = 0;
      while (true) {
        const std::size_t blank = item.find(' ', start);
        append(text, item.substr(start, blank - start), indent, Split::no);
        if (blank == std::string_view::npos) return;
        start = blank + 1;
      }
    }
    text += '\n';
    text.append(indent, ' ');
  }
  text += ' ';
  text += item;
}

std::string usageItem(const OptionDeclaration& option) {
  std::string item = optionLabel(option);
  if (option.kind == ValueKind::text) item += " \"<value>\"";
  if (option.kind == ValueKind::integer) item += " <integer>";
  return option.required ? item : "[" + item + "]";
}

std::string helpMessage(const OptionDeclaration& option) {
  std::string message = option.help;
  // A required option has to be given, so its declared default is left out of the help.
  if (option.required) return message;
  if (const auto* text = std::get_if<std::string>(&option.defaultValue)) {
    message += ". Default: " + *text;
  } else if (const auto* number = std::get_if<std::int64_t>(&option.defaultValue)) {
    message += ". Default: " + std::to_string(*number);
  }
  return message;
}

}  // namespace

std::string usageText(const Parser& parser) {
  // append puts one more blank after the indent, so wrapped items line up under the first one:
  // "usage: tarvelmint" is 17 bytes and items start after 18.
  const std::size_t usageIndent = std::string_view("usage: ").size() + parser.program.size();
  std::string text = "usage:";
  append(text, parser.program, usageIndent, Split::atBlanks);
  for (const OptionDeclaration& option : parser.options) {
    append(text, usageItem(option), usageIndent, Split::atBlanks);
  }
  if (!parser.operands.name.empty()) {
    append(text, operandLabel(parser.operands), usageIndent, Split::atBlanks);
  }
  text += "\n\n";
  text.append(usageIndent, ' ');
  append(text, parser.description, usageIndent, Split::atBlanks);
  text += "\n\nArguments:\n\n";

  std::size_t longest = 0;
  for (const OptionDeclaration& option : parser.options)
    longest = std::max(longest, option.longName.size());
  // "  -x  --" takes 8 bytes; the ninth is a blank after the longest name, and append adds a
  // second before the help.
  const std::size_t helpIndent = longest + 9;
  for (const OptionDeclaration& option : parser.options) {
    const std::string letter =
        option.shortName == 0 ? "    " : "  -" + std::string{option.shortName};
    std::string line = letter + "  --" + option.longName;
    line.resize(std::max(line.size(), helpIndent), ' ');
    text += line;
    append(text, helpMessage(option), helpIndent, Split::atBlanks);
    text += '\n';
  }
  if (!parser.operands.name.empty()) {
    std::string line = "  " + operandLabel(parser.operands);
    // The operand label is not counted in longest and may be wider than helpIndent; without the
    // max, resize would cut it.
    line.resize(std::max(line.size(), helpIndent), ' ');
    text += line;
    append(text, parser.operands.help, helpIndent, Split::atBlanks);
    text += '\n';
  }
  text += '\n';
  return text;
}

}  // namespace tarvelmint::cli
