// The option tables of the programs. Declaration order fixes both matching and the usage
// text; the help flag comes first.
#pragma once

#include "cli/option_parser.h"

namespace tarvelmint::cli {

// tarvelmint's options, with their positions in ParsedValues::values.
enum BuilderOption { kHelp, kName, kType, kEn, kSection, kAddcheck };
Parser builderOptions();

}  // namespace tarvelmint::cli
