// Names and texts derived from the options: base name, byte order, checksum bytes and text,
// work name, final name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "checksum/stored_checksum.h"

namespace tarvelmint {

// Big-endian exactly for "big"; every other text means little-endian.
ByteOrder byteOrderOf(std::string_view en);

// The 4 checksum bytes, in file order, as 8 lower-case hex digits.
std::string checksumText(std::uint32_t checksum, ByteOrder order);

// The last element of a path, with "/" and "\" both separators and a drive prefix ("C:")
// dropped: "" gives ".", a path of separators only gives "\".
std::string baseName(std::string_view path);

// base.type: the upgrade file while it is written.
std::string workName(std::string_view base, std::string_view type);

// base.type[text]: the finished upgrade file.
std::string finalName(std::string_view base, std::string_view type, std::string_view text);

// What the name of an upgrade file says about it.
struct UpgradeName {
  std::string kind;                 // after the last "." of base.kind; empty when there is none
  std::optional<std::string> text;  // the 8 hex digits of a final name, as written
  // What stands in the brackets of base.kind[...] when it is not 8 hex digits.
  std::optional<std::string> malformedText;
};

// Reads the last element of the path as a final name base.kind[text] (text: 8 hex digits of
// either case) or, without brackets at its end, as a work name base.kind. Brackets that hold
// anything else ("[724b8b3]", "[]") still end a final name, one whose text is malformed. Base
// must not be empty.
UpgradeName parseUpgradeName(std::string_view path);

}  // namespace tarvelmint
