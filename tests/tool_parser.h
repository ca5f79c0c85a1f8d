// The tool's option table, as the program itself declares it.
#pragma once

#include "cli/tool_options.h"

namespace tarvelmint::testing {

inline cli::Parser toolParser() {
  return cli::builderOptions();
}

}  // namespace tarvelmint::testing
