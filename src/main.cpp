// tarvelmint: prepares firmware upgrade files (image + chunk checksums + trailer).
#include <exception>
#include <string>
#include <variant>

#include "builder/read_bin_file.h"
#include "cli/option_parser.h"
#include "cli/usage_text.h"
#include "platform/file_io.h"

namespace tarvelmint {

// The tool's options. Declaration order fixes both matching and the usage text; the help flag
// comes first. (The tests build this file without main to parse with the same table.)
cli::Parser makeOptionTable() {
  using cli::ValueKind;
  auto parser = cli::makeParser("tarvelmint", "这是一个用于固件校验码工具, 制作升级文件");
  addOption(parser, {'n', "name", ValueKind::text, true, "bin文件名, 譬如 test.bin", "test.bin"});
  addOption(parser, {'t', "type", ValueKind::text, false, "校验方式: sum32,crc32", "sum32"});
  addOption(parser, {'e', "en", ValueKind::text, false, "校验码大小端: little,big", "little"});
  // The default is spelled as std::int64_t because integer values are read back as exactly that
  // type in run.
  addOption(parser,
            {'s', "section", ValueKind::integer, false, "分块大小: 0,1024,2048", std::int64_t{0}});
  addOption(parser,
            {'a', "addcheck", ValueKind::integer, false, "文件结尾追加校验码", std::int64_t{1}});
  return parser;
}

}  // namespace tarvelmint

#ifndef TARVELMINT_NO_MAIN

namespace {

// Positions in ParsedValues::values. They must follow the order of the addOption calls in
// makeOptionTable, with the help flag at 0 ahead of them; an option inserted there without a
// change here shifts every later value.
enum OptionIndex { kHelp, kName, kType, kEn, kSection, kAddcheck };

// Parses the arguments and takes one of three ways: help prints the usage text and counts as done,
// a parse failure prints its message before the usage text and counts as stopped, and parsed
// values go on to ReadBinFile, whose result becomes the exit status.
int run(int argc, char** argv) {
  namespace cli = tarvelmint::cli;
  namespace platform = tarvelmint::platform;
  const cli::Parser parser = tarvelmint::makeOptionTable();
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
  // std::get throws when the value has another type than asked for, so text and integer must each
  // be used only for options declared with that kind.
  const auto text = [&](OptionIndex i) { return std::get<std::string>(values[i]); };
  const auto integer = [&](OptionIndex i) { return std::get<std::int64_t>(values[i]); };
  const tarvelmint::builder::Console console{platform::writeOut, platform::writeErr};
  return tarvelmint::builder::ReadBinFile(text(kName), text(kType), text(kEn), integer(kSection),
                                          integer(kAddcheck), console);
}

}  // namespace

int main(int argc, char** argv) {
  tarvelmint::platform::prepareConsole();
  // Stays in force when run throws, so both handlers below only have to report the error.
  int status = tarvelmint::builder::kStopped;
  try {
    status = run(argc, argv);
  } catch (const std::exception& error) {
    tarvelmint::platform::writeErr(std::string("tarvelmint: ") + error.what() + "\n");
  } catch (...) {
    tarvelmint::platform::writeErr("tarvelmint: unexpected failure\n");
  }
  // Comes after the handlers because their messages go to standard error, which may still hold
  // them in its buffer.
  tarvelmint::platform::flushOutput();
  return status;
}

#endif  // TARVELMINT_NO_MAIN
