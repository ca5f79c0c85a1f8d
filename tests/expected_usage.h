// The usage text, byte for byte.
#pragma once

#include <string_view>

namespace tarvelmint::testing {

// Holds the expected help output as one literal that the console test passes through screenOf,
// like the program's own output, before comparing. Since screenOf drops blanks at line ends and
// empty lines at the end, that test cannot notice a change in the closing blank line.
inline constexpr std::string_view kUsage =
    "usage: tarvelmint [-h|--help] -n|--name \"<value>\" [-t|--type \"<value>\"]\n"
    "                  [-e|--en \"<value>\"] [-s|--section <integer>] [-a|--addcheck\n"
    "                  <integer>]\n"
    "\n"
    "                  这是一个用于固件校验码工具, 制作升级文件\n"
    "\n"
    "Arguments:\n"
    "\n"
    "  -h  --help      Print help information\n"
    "  -n  --name      bin文件名, 譬如 test.bin\n"
    "  -t  --type      校验方式: sum32,crc32. Default: sum32\n"
    "  -e  --en        校验码大小端: little,big. Default: little\n"
    "  -s  --section   分块大小: 0,1024,2048. Default: 0\n"
    "  -a  --addcheck  文件结尾追加校验码. Default: 1\n"
    "\n";

}  // namespace tarvelmint::testing
