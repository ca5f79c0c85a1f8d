// The tool's option table, from the program's own source (built without main for the tests).
#pragma once

#include "cli/option_parser.h"

namespace tarvelmint {

cli::Parser makeOptionTable();

namespace testing {

inline cli::Parser toolParser() {
  return makeOptionTable();
}

}  // namespace testing
}  // namespace tarvelmint
