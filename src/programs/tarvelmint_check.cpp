// tarvelmint-check: checks upgrade files, finds their layout and extracts the image.
#include <algorithm>
#include <string>
#include <variant>

#include "checker/check_file.h"
#include "checker/check_options.h"
#include "cli/plain_parser.h"
#include "cli/tool_options.h"
#include "cli/usage_text.h"
#include "platform/file_io.h"
#include "programs/guarded_main.h"
#include "report/shown_name.h"

namespace {

namespace checker = tarvelmint::checker;
namespace cli = tarvelmint::cli;
namespace platform = tarvelmint::platform;
using checker::ExitStatus;

ExitStatus run(int argc, char** argv) {
  const cli::Parser parser = cli::checkerOptions();
  const cli::ParseOutcome outcome =
      cli::parsePlainArguments(parser, platform::utf8Arguments(argc, argv));

  // The lines are what scripts read: lines that never arrived make the run a failure.
  platform::Status printed;
  const auto out = [&](std::string_view text) {
    const platform::Status status = platform::writeOut(text);
    if (printed.ok && !status.ok) printed = status;
    return status;
  };
  const auto verdict = [&](ExitStatus status) {
    if (printed.ok) return status;
    platform::writeErr("tarvelmint-check: write standard output: " + printed.reason + "\n");
    return checker::kStopped;
  };

  if (std::holds_alternative<cli::HelpRequested>(outcome)) {
    out(cli::usageText(parser) + "\n");
    return verdict(checker::kGood);
  }
  if (std::holds_alternative<cli::VersionRequested>(outcome)) {
    out(cli::versionLine(parser) + "\n");
    return verdict(checker::kGood);
  }
  std::string failure;
  if (const auto* parseFailure = std::get_if<cli::ParseFailure>(&outcome)) {
    failure = parseFailure->message;
  }
  checker::CheckOptions options;
  if (failure.empty()) {
    auto read = checker::readCheckOptions(std::get<cli::ParsedValues>(outcome));
    if (const auto* optionFailure = std::get_if<checker::OptionFailure>(&read)) {
      failure = optionFailure->message;
    } else {
      options = std::get<checker::CheckOptions>(std::move(read));
    }
  }
  if (!failure.empty()) {
    // The message may quote an argument: it stays one line.
    out(tarvelmint::report::oneLine(failure) + "\n" + cli::usageText(parser));
    return verdict(checker::kStopped);
  }

  const checker::Console console{out, platform::writeErr};
  ExitStatus status = checker::kGood;
  for (const std::string& file : options.files) {
    status = std::max(status, checker::checkFile(file, options, console));
  }
  return verdict(status);
}

}  // namespace

// An exception from run skips verdict and the remaining files, and the exit status is 2.
int main(int argc, char** argv) {
  return tarvelmint::programs::guardedMain("tarvelmint-check", run, argc, argv);
}
