// Choosing among layouts with passes over a re-readable file: how many different images those
// that fit give, which one a damaged file is nearest to, and the layout a file fits when the
// given options are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checker/check_options.h"
#include "checker/layout_finder.h"
#include "layout/names.h"
#include "platform/file_io.h"

namespace tarvelmint::checker {

// How many different images the layouts the finder found give (zeros read the same in many
// sections), by a fingerprint of each one's image; 0 when there are too many to compare.
// Returns what stops the check (kChanged, or a failure with the system's reason).
std::optional<std::string> countImages(const std::string& path, platform::FileHandle source,
                                       const FinderResult& result, std::size_t& images);

// Of the layouts that came close, the one the file is nearest to: the fewest bad records
// (chunks and trailer), then a size that fits, then a name text that agrees.
std::optional<std::string> nearestOf(const std::string& path, platform::FileHandle source,
                                     const UpgradeName& name, const std::vector<Layout>& layouts,
                                     std::size_t& nearest);

// For a file that checks bad with settings given: the one layout that fits it without them,
// as the words for the verdict ("checks ok as section 4096 without -s"), if there is one.
std::string withoutOptionsHint(platform::FileHandle source, const CheckOptions& options,
                               const FinderSettings& base, const Layout& used);

// The name's text as the finder takes it: 8 hex digits read as a number.
std::optional<std::uint32_t> nameChecksumOf(const UpgradeName& name);

}  // namespace tarvelmint::checker
