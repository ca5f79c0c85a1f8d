// tarvelmint: prepares firmware upgrade files (image + chunk checksums + trailer).
#include <algorithm>
#include <string>
#include <variant>

#include "builder/read_bin_file.h"
#include "cli/tool_options.h"
#include "cli/usage_text.h"
#include "platform/file_io.h"
#include "programs/guarded_main.h"
#include "report/shown_name.h"

namespace {

namespace cli = tarvelmint::cli;
namespace platform = tarvelmint::platform;
using tarvelmint::builder::ExitStatus;

ExitStatus run(int argc, char** argv) {
  const cli::Parser parser = cli::builderOptions();
  const cli::ParseOutcome outcome =
      cli::parseArguments(parser, platform::utf8Arguments(argc, argv));

  // A text that was asked for and never arrived is a failure; a usage error stays one.
  const auto print = [](const std::string& text, ExitStatus status) {
    const platform::Status printed = platform::writeOut(text);
    if (printed.ok) return status;
    platform::writeErr(tarvelmint::builder::outputFailureLine(printed));
    return std::max(status, tarvelmint::builder::kNotFinished);
  };
  if (std::holds_alternative<cli::HelpRequested>(outcome)) {
    return print(cli::usageText(parser) + "\n", tarvelmint::builder::kDone);
  }
  if (const auto* failure = std::get_if<cli::ParseFailure>(&outcome)) {
    // The message may quote an argument: it stays one line.
    return print(tarvelmint::report::oneLine(failure->message) + "\n" + cli::usageText(parser),
                 tarvelmint::builder::kStopped);
  }
  const auto& values = std::get<cli::ParsedValues>(outcome).values;
  const auto text = [&](cli::BuilderOption i) { return std::get<std::string>(values[i]); };
  const auto integer = [&](cli::BuilderOption i) { return std::get<std::int64_t>(values[i]); };
  const tarvelmint::builder::Console console{platform::writeOut, platform::writeErr};
  return tarvelmint::builder::ReadBinFile(text(cli::kName), text(cli::kType), text(cli::kEn),
                                          integer(cli::kSection), integer(cli::kAddcheck), console);
}

// The run, then standard error flushed: being buffered, it shows only now what it could not
// take, and a message that never arrived fails the run like a report that never arrived.
ExitStatus runAndFlush(int argc, char** argv) {
  const ExitStatus status = run(argc, argv);
  if (platform::flushOutput().ok) return status;
  return std::max(status, tarvelmint::builder::kNotFinished);
}

}  // namespace

int main(int argc, char** argv) {
  return tarvelmint::programs::guardedMain("tarvelmint", runAndFlush, argc, argv);
}
