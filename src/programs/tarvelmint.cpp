// tarvelmint: prepares firmware upgrade files (image + chunk checksums + trailer).
#include <exception>
#include <string>
#include <variant>

#include "builder/read_bin_file.h"
#include "cli/tool_options.h"
#include "cli/usage_text.h"
#include "platform/file_io.h"

namespace {

namespace cli = tarvelmint::cli;
namespace platform = tarvelmint::platform;
using tarvelmint::builder::ExitStatus;

ExitStatus run(int argc, char** argv) {
  const cli::Parser parser = cli::builderOptions();
  const cli::ParseOutcome outcome =
      cli::parseArguments(parser, platform::utf8Arguments(argc, argv));

  if (std::holds_alternative<cli::HelpRequested>(outcome)) {
    platform::writeOut(cli::usageText(parser) + "\n");
    return tarvelmint::builder::kDone;
  }
  if (const auto* failure = std::get_if<cli::ParseFailure>(&outcome)) {
    platform::writeOut(failure->message + "\n" + cli::usageText(parser));
    return tarvelmint::builder::kStopped;
  }
  const auto& values = std::get<cli::ParsedValues>(outcome).values;
  const auto text = [&](cli::BuilderOption i) { return std::get<std::string>(values[i]); };
  const auto integer = [&](cli::BuilderOption i) { return std::get<std::int64_t>(values[i]); };
  const tarvelmint::builder::Console console{platform::writeOut, platform::writeErr};
  return tarvelmint::builder::ReadBinFile(text(cli::kName), text(cli::kType), text(cli::kEn),
                                          integer(cli::kSection), integer(cli::kAddcheck), console);
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepareConsole();
  int status = tarvelmint::builder::kStopped;
  try {
    status = run(argc, argv);
  } catch (const std::exception& error) {
    platform::writeErr(std::string("tarvelmint: ") + error.what() + "\n");
  } catch (...) {
    platform::writeErr("tarvelmint: unexpected failure\n");
  }
  platform::flushOutput();
  return status;
}
