// The checker's temporary names, ".<image>.tarvelmint-XXXXXX" with six random letters and
// digits, as the end-to-end tests find them.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>

namespace tarvelmint::testing {

// Whether name is one of the checker's temporary names for the image name.
inline bool isTemporaryNameOf(const std::string& name, const std::string& image) {
  const std::string prefix = "." + image + ".tarvelmint-";
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The temporary names for the image in the directory.
inline std::set<std::string> temporariesOf(const std::filesystem::path& directory,
                                           const std::string& image) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (isTemporaryNameOf(name, image)) names.insert(name);
  }
  return names;
}

// The text with the random part of every temporary name in it shown as "XXXXXX".
inline std::string withRandomPartsMasked(std::string text) {
  const std::string mark = ".tarvelmint-";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const std::size_t start = at + mark.size();
    if (text.size() - start >= 6 &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start),
                    text.begin() + static_cast<std::ptrdiff_t>(start + 6),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      text.replace(start, 6, "XXXXXX");
    }
  }
  return text;
}

}  // namespace tarvelmint::testing
