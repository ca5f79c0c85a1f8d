// The usage text printed on a help request and after a parse failure.
#pragma once

#include <string>

#include "cli/option_parser.h"

namespace tarvelmint::cli {

// Renders the usage text for the declared options and operands, wrapped at 80 bytes (UTF-8
// byte counts). Ends with an empty line.
std::string usageText(const Parser& parser);

}  // namespace tarvelmint::cli
