// The checker's command line, read the way most command-line tools read theirs.
//
// Unlike parseArguments (whose matching the builder keeps as it always was), an option is
// matched by its whole token only: "-x", "--extract", or either joined to its value by "="
// ("-x=fish.out", "--extract=fish.out"); a short option also takes a value written right after
// its letter ("-s1024"). Only the tokens "-h" and "--help" ask for help; "-V" and "--version"
// ask for the version, where the parser declares it. "--" ends the options,
// "-" is an operand (standard input), and so is every token that does not start with "-".
#pragma once

#include <string>
#include <vector>

#include "cli/option_parser.h"

namespace tarvelmint::cli {

// A flag other than help that is given has the value 1. Matches the tokens left to right against
// the declared options and operands. Help wins over any failure, then the version; otherwise the
// first failure found, then the unknown arguments (all of them in one message), then a missing
// operand. Empty tokens are skipped.
ParseOutcome parsePlainArguments(const Parser& parser, const std::vector<std::string>& tokens);

}  // namespace tarvelmint::cli
