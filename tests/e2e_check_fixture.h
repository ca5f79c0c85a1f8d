// The checker's end-to-end fixture: runs of tarvelmint-check on files tarvelmint built.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace tarvelmint::testing {

class CheckEndToEnd : public EndToEnd {
 protected:
  RunResult check(const std::vector<std::string>& args) {
    RunOptions options = here();
    options.program = checkerProgram();
    return lineFeedsOnly(runProgram(args, options));
  }

  // Builds the upgrade file of `image` (put under `name`) with tarvelmint and returns its
  // final name.
  std::string build(const std::string& name, const ByteVector& image,
                    const std::vector<std::string>& options) {
    put(name, image);
    std::vector<std::string> args{"-n", name};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The report line ends with "<kind> <text>\n".
    const std::size_t textStart = r.out.size() - 9;
    const std::size_t kindStart = r.out.rfind(' ', textStart - 2) + 1;
    return name + "." + r.out.substr(kindStart, textStart - 1 - kindStart) + "[" +
           r.out.substr(textStart, 8) + "]";
  }

  // Runs the checker behind a shell that gives it its standard input: `input` is the
  // redirection or the pipeline that comes before the checker ("< f", "cat f |").
  RunResult checkWithInput(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> command = programCommand();
    command.back() = checkerProgram().string();
    command.insert(command.end(), args.begin(), args.end());
    command.insert(command.begin(), {"sh", "-c", input + " \"$@\"", "sh"});
    return lineFeedsOnly(runCommand(command, here()));
  }

  // The lines the check printed about one file, without the "<file>: " in front.
  static std::vector<std::string> linesAbout(const std::string& out, const std::string& file) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(file + ": ")) lines.push_back(line.substr(file.size() + 2));
    }
    return lines;
  }
};

}  // namespace tarvelmint::testing
