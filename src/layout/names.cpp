#include "layout/names.h"

namespace tarvelmint {

namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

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

}  // namespace tarvelmint
