// The option tables of the programs. Declaration order fixes both matching and the usage
// text; the help flag comes first.
#pragma once

#include "cli/option_parser.h"

namespace tarvelmint::cli {

// tarvelmint's options, with their positions in ParsedValues::values.
enum BuilderOption { kHelp, kName, kType, kEn, kSection, kAddcheck };
Parser builderOptions();

// tarvelmint-check's options, with their positions in ParsedValues::values. None has a
// default: what is not given is taken from the file. The operands are the files to check.
enum CheckerOption {
  kCheckHelp,
  kCheckType,
  kCheckEn,
  kCheckSection,
  kCheckAddcheck,
  kCheckExtract,
  kCheckName,
  kCheckJson,
  kCheckFill,
  kCheckVersion
};
Parser checkerOptions();

// "<program> X.Y.Z": what the version flag prints, without line break.
std::string versionLine(const Parser& parser);

}  // namespace tarvelmint::cli
