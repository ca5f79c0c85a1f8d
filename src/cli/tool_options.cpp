/*
 * Builds the two option tables and the version line. Each table starts from makeParser, which has
 * already declared the help flag, so the first option added has position 1 and the rest follow in
 * call order. Those positions index ParsedValues::values through BuilderOption and CheckerOption,
 * so an option added, moved or removed here needs the same change in its enum.
 */
#include "cli/tool_options.h"

namespace tarvelmint::cli {

Parser builderOptions() {
  auto parser = makeParser("tarvelmint", "这是一个用于固件校验码工具, 制作升级文件");
  addOption(parser, {'n', "name", ValueKind::text, true, "bin文件名, 譬如 test.bin", "test.bin"});
  addOption(parser, {'t', "type", ValueKind::text, false, "校验方式: sum32,crc32", "sum32"});
  addOption(parser, {'e', "en", ValueKind::text, false, "校验码大小端: little,big", "little"});
  addOption(parser,
            {'s', "section", ValueKind::integer, false, "分块大小: 0,1024,2048", std::int64_t{0}});
  addOption(parser,
            {'a', "addcheck", ValueKind::integer, false, "文件结尾追加校验码", std::int64_t{1}});
  return parser;
}

Parser checkerOptions() {
  auto parser =
      makeParser("tarvelmint-check",
                 "这是一个用于固件校验码工具, 检查升级文件, 取回固件 (版本 " TARVELMINT_VERSION
                 "). 未给出的选项取自文件名和文件内容");
  // The empty defaults stay monostate, which keeps an absent option apart from a given zero: "-s
  // 0" yields the integer 0, no "-s" yields monostate.
  addOption(parser, {'t', "type", ValueKind::text, false, "校验方式: sum32,crc32", {}});
  addOption(parser, {'e', "en", ValueKind::text, false, "校验码大小端: little,big", {}});
  addOption(parser, {'s', "section", ValueKind::integer, false, "分块大小: 0,1024,2048", {}});
  addOption(parser,
            {'a', "addcheck", ValueKind::integer, false, "文件结尾追加校验码: 1 有, 0 无", {}});
  addOption(parser,
            {'x', "extract", ValueKind::text, false, "取回固件, 写入此文件 (校验无误时)", {}});
  // With 0 as its letter, nameOf matches this option by its long name only.
  addOption(parser, {0,
                     "name",
                     ValueKind::text,
                     false,
                     "数据原来的文件名 (如标准输入), 其校验方式和校验码照此判断, 譬如 "
                     "test.bin.crc32[73147371]",
                     {}});
  addOption(parser, {0, "json", ValueKind::flag, false, "以 JSON 输出结果, 每个文件一行", {}});
  addOption(parser, {0,
                     "fill",
                     ValueKind::flag,
                     false,
                     "接受完整文件之后同一数值的填充字节 (如 0xff, 0x1a), 然后可取回固件",
                     {}});
  addVersionFlag(parser, "显示版本");
  addOperands(parser, {"FILE", "升级文件, 譬如 test.bin.crc32[73147371]"});
  return parser;
}

std::string versionLine(const Parser& parser) {
  // The space and the version join as adjacent literals, so the macro must be a string literal.
  return parser.program + " " TARVELMINT_VERSION;
}

}  // namespace tarvelmint::cli
