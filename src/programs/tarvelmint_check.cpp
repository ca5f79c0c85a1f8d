// tarvelmint-check: checks upgrade files, finds their layout and extracts the image.
#include <algorithm>
#include <exception>
#include <string>
#include <variant>

#include "checker/check_file.h"
#include "checker/check_options.h"
#include "cli/tool_options.h"
#include "cli/usage_text.h"
#include "platform/file_io.h"

namespace {

namespace checker = tarvelmint::checker;
namespace cli = tarvelmint::cli;
namespace platform = tarvelmint::platform;
using checker::ExitStatus;

ExitStatus run(int argc, char** argv) {
  const cli::Parser parser = cli::checkerOptions();
  const cli::ParseOutcome outcome =
      cli::parseArguments(parser, platform::utf8Arguments(argc, argv));

  if (std::holds_alternative<cli::HelpRequested>(outcome)) {
    platform::writeOut(cli::usageText(parser) + "\n");
    return checker::kGood;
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
    platform::writeOut(failure + "\n" + cli::usageText(parser));
    return checker::kStopped;
  }

  const checker::Console console{platform::writeOut, platform::writeErr};
  ExitStatus status = checker::kGood;
  for (const std::string& file : options.files) {
    status = std::max(status, checker::checkFile(file, options, console));
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepareConsole();
  int status = checker::kStopped;
  try {
    status = run(argc, argv);
  } catch (const std::exception& error) {
    platform::writeErr(std::string("tarvelmint-check: ") + error.what() + "\n");
  } catch (...) {
    platform::writeErr("tarvelmint-check: unexpected failure\n");
  }
  platform::flushOutput();
  return status;
}
