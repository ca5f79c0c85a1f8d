// Names and diagnostics as the text output shows them: one name never spans lines or hides a
// control character, so that logs and scripts that read lines cannot be fooled by a file name.
#pragma once

#include <string>
#include <string_view>

namespace tarvelmint::report {

namespace detail {

inline bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// The escape of one character: "\n", "\r", "\t", "\\" or "\xHH"; the character itself when it
// needs none.
inline void appendEscaped(std::string& out, char c, bool backslashes) {
  constexpr std::string_view kHex = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\\' && backslashes) {
    out += "\\\\";
  } else if (isControl(c)) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  } else {
    out += c;
  }
}

}  // namespace detail

// The name as it is, unless it holds a control character: then, as the checksum tools of
// coreutils show such names, a backslash that marks it as escaped, then the name with "\\"
// for each backslash, "\n", "\r", "\t", and "\xHH" for any other control character.
// "fw\nx.bin" shows as "\fw\nx.bin"; "\\?\C:\fw.bin", an ordinary Windows path, as itself.
inline std::string shownName(std::string_view name) {
  bool plain = true;
  for (const char c : name) plain = plain && !detail::isControl(c);
  if (plain) return std::string(name);
  std::string out = "\\";
  for (const char c : name) detail::appendEscaped(out, c, true);
  return out;
}

// The diagnostic with its control characters as escapes ("\n", "\xHH"), so that it stays one
// line; everything else, backslashes too, as it is.
inline std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) detail::appendEscaped(out, c, false);
  return out;
}

}  // namespace tarvelmint::report
