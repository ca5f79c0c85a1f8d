/*
 * Turns paths and option texts into the names of upgrade files and reads such names back. Building
 * goes from the base name through the work name to the final name with the checksum text in
 * brackets; parsing takes the last path element, strips the brackets, then looks for the kind.
 */
#include "layout/names.h"

#include <algorithm>

namespace tarvelmint {

namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr std::size_t kTextDigits = 8;

}  // namespace

ByteOrder byteOrderOf(std::string_view en) {
  return en == "big" ? ByteOrder::big : ByteOrder::little;
}

std::string checksumText(std::uint32_t checksum, ByteOrder order) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::byte byte : checksumBytes(checksum, order)) {
    const auto value = std::to_integer<unsigned>(byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 0xf];
  }
  return text;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  // Dropped before the search for separators, so "C:test.bin" gives "test.bin". "C:\" has already
  // lost its separator here, becomes empty and ends as "\".
  if (path.size() >= 2 && path[1] == ':') path.remove_prefix(2);
  for (std::size_t i = path.size(); i > 0; --i) {
    if (isSeparator(path[i - 1])) {
      path.remove_prefix(i);
      break;
    }
  }
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string workName(std::string_view base, std::string_view type) {
  return std::string(base) + "." + std::string(type);
}

std::string finalName(std::string_view base, std::string_view type, std::string_view text) {
  return workName(base, type) + "[" + std::string(text) + "]";
}

UpgradeName parseUpgradeName(std::string_view path) {
  const std::string element = baseName(path);
  std::string_view rest = element;
  UpgradeName name;
  // "[" + 8 hex digits + "]" at the end is the text of a final name; other brackets there end
  // a final name too, with a text that cannot be right.
  const std::size_t open = rest.rfind('[');
  // A closing bracket after the "[" found means open is at most size - 2, so the length below
  // cannot wrap; "a.sum32[]" gives 0.
  if (rest.ends_with(']') && open != std::string_view::npos && open > 0) {
    const std::string_view digits = rest.substr(open + 1, rest.size() - open - 2);
    if (digits.size() == kTextDigits && std::all_of(digits.begin(), digits.end(), isHexDigit)) {
      name.text = std::string(digits);
    } else {
      name.malformedText = std::string(digits);
    }
    rest = rest.substr(0, open);
  }
  // Searched after the brackets are gone: "test.bin.sum32[724b8b31]" gives the kind "sum32", and a
  // dot inside the brackets cannot be taken for it. A leading dot starts no kind.
  const std::size_t dot = rest.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name.kind = std::string(rest.substr(dot + 1));
  return name;
}

}  // namespace tarvelmint
