/*
 * Turns parsed option values into CheckOptions, or stops at the first value it refuses. Each value
 * is read by the type its variant holds, so one holding another type counts as not given and
 * leaves its setting at the default. No file is touched here.
 */
#include "checker/check_options.h"

#include "cli/tool_options.h"

namespace tarvelmint::checker {

namespace {

// Null when the value holds another type. The pointer leads into the parsed values and lives no
// longer than they do.
const std::string* textOf(const cli::OptionValue& value) {
  return std::get_if<std::string>(&value);
}

const std::int64_t* integerOf(const cli::OptionValue& value) {
  return std::get_if<std::int64_t>(&value);
}

// An option that names a file and goes with exactly one FILE.
std::optional<OptionFailure> forOneFile(const std::string& label, const std::string& value,
                                        const std::vector<std::string>& files) {
  if (value.empty()) return OptionFailure{"[" + label + "] needs a file name"};
  if (files.size() != 1) {
    return OptionFailure{"[" + label + "] takes exactly one FILE, not " +
                         std::to_string(files.size())};
  }
  return std::nullopt;
}

}  // namespace

std::variant<CheckOptions, OptionFailure> readCheckOptions(const cli::ParsedValues& parsed) {
  const auto& values = parsed.values;
  CheckOptions options;
  // Set before -x and --name are read, as forOneFile counts these files.
  options.files = parsed.operands;
  if (const auto* type = textOf(values[cli::kCheckType])) options.type = *type;
  if (const auto* en = textOf(values[cli::kCheckEn])) {
    if (*en != "little" && *en != "big") {
      return OptionFailure{"[-e|--en] must be little or big, not [" + *en + "]"};
    }
    options.order = byteOrderOf(*en);
  }
  if (const auto* section = integerOf(values[cli::kCheckSection])) {
    // A given -16 becomes 0, which still differs from an unset section.
    options.section = *section < 0 ? 0 : *section;
  }
  if (const auto* addcheck = integerOf(values[cli::kCheckAddcheck])) {
    if (*addcheck != 0 && *addcheck != 1) {
      return OptionFailure{"[-a|--addcheck] must be 1 or 0, not [" + std::to_string(*addcheck) +
                           "]"};
    }
    // Both 1 and 0 set the field; only a missing option leaves it empty.
    options.trailer = *addcheck == 1;
  }
  if (const auto* extract = textOf(values[cli::kCheckExtract])) {
    if (auto refused = forOneFile("-x|--extract", *extract, options.files)) return *refused;
    options.extract = *extract;
  }
  if (const auto* name = textOf(values[cli::kCheckName])) {
    if (auto refused = forOneFile("--name", *name, options.files)) return *refused;
    options.name = *name;
  }
  // Presence alone counts here; the integer is not looked at.
  options.json = integerOf(values[cli::kCheckJson]) != nullptr;
  options.fill = integerOf(values[cli::kCheckFill]) != nullptr;
  return options;
}

}  // namespace tarvelmint::checker
