// End-to-end: what Windows does differently from Linux. Work file names Windows would read as
// something other than a plain file in the current directory, the console, long paths, and a
// writer that takes no bytes.
#include <fstream>
#include <iterator>

#include "e2e_fixture.h"

namespace tarvelmint::testing {
namespace {

struct NameCase {
  std::string image;       // as passed to -n
  std::string kind;        // as passed to -t
  std::string work;        // the work name it gives
  std::string windowsWhy;  // the refusal's reason on Windows
  std::string linuxFinal;  // the final name on Linux; empty: the image cannot be opened there
};

std::string refusal(const NameCase& c) {
  return "tarvelmint: the work file name " + c.work + " " + c.windowsWhy +
         "; nothing was written\n";
}

TEST_F(EndToEnd, WorkNamesThatAreNoPlainFileOnWindowsAreRefusedThereAndBuildOnLinux) {
  const std::string device = "is a device on Windows";
  const std::string root = "starts at the root of the drive on Windows";
  const NameCase cases[] = {
      {"sub/x:y.bin", "sum32", "x:y.bin.sum32",
       "holds a colon, which Windows takes for a drive or a data stream",
       "x:y.bin.sum32[06000000]"},
      {"sub/aux.bin", "sum32", "aux.bin.sum32", device, "aux.bin.sum32[06000000]"},
      {"sub/COM1.txt", "sum32", "COM1.txt.sum32", device, "COM1.txt.sum32[06000000]"},
      {"sub/nul", "sum32", "nul.sum32", device, "nul.sum32[06000000]"},
      {"sub/Lpt\u00b2.bin", "crc32", "Lpt\u00b2.bin.crc32", device,
       "Lpt\u00b2.bin.crc32[1d80bc55]"},
      {"\\", "sum32", "\\.sum32", root, ""},
      {"Z:\\", "sum32", "\\.sum32", root, ""},
  };
  const ByteVector image = bytesOf({1, 2, 3});
  const std::vector<std::string> images{"sub/x:y.bin", "sub/aux.bin", "sub/COM1.txt", "sub/nul",
                                        "sub/Lpt\u00b2.bin"};
  for (const std::string& name : images) put(name, image);
  const std::set<std::string> before = files();
  const bool onWindows = hasRunner();
  // Wine's drive Z: is the Linux root, the root the work name "\.sum32" would lead to.
  const bool rootFileBefore = fs::exists("/.sum32");
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.image + " -t '" + c.kind + "'");
    const RunResult r = run({"-n", c.image, "-t", c.kind});
    if (onWindows) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, refusal(c));
      EXPECT_EQ(files(), before);
    } else if (c.linuxFinal.empty()) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      expectFailureText(r.err, "open " + c.image + ": ", "No such file or directory");
      EXPECT_EQ(files(), before);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.image + " 3 " + c.kind + " " +
                           c.linuxFinal.substr(c.linuxFinal.size() - 9, 8) + "\n");
      std::set<std::string> expected = before;
      expected.insert(c.linuxFinal);
      EXPECT_EQ(files(), expected);
      fs::remove(dir_ / c.linuxFinal);
    }
    for (const std::string& name : images) EXPECT_EQ(get(name), image) << name;
    EXPECT_EQ(fs::exists("/.sum32"), rootFileBefore);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "sub"), fs::directory_iterator()), 5);
}

TEST_F(EndToEnd, NamesCloseToTheRefusedOnesBuildEverywhere) {
  for (const std::string base : {"auxiliary.bin", "COM10.bin", "con_fw.bin", "fw.nul", ".lpt1"}) {
    SCOPED_TRACE(base);
    put("sub/" + base, bytesOf({1, 2, 3}));
    const RunResult r = run({"-n", "sub/" + base});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(get(base + ".sum32[06000000]"), bytesOf({1, 2, 3, 6, 0, 0, 0}));
  }
}

// The text a terminal shows for what was written to it: escape sequences carried out (the
// Windows console draws blanks as cursor moves), carriage returns taken as such, blanks at the
// ends of lines and empty lines at the end dropped.
std::string screenOf(const std::string& written) {
  std::vector<std::vector<std::string>> lines(1);  // one UTF-8 character per cell
  std::size_t row = 0;
  std::size_t column = 0;
  const auto cell = [&]() -> std::string& {
    if (lines.size() <= row) lines.resize(row + 1);
    auto& line = lines[row];
    if (line.size() <= column) line.resize(column + 1, " ");
    return line[column];
  };
  for (std::size_t i = 0; i < written.size();) {
    const char c = written[i];
    if (c == '\x1b' && i + 1 < written.size() && written[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < written.size() && !(written[end] >= '@' && written[end] <= '~')) ++end;
      if (end == written.size()) break;
      const std::string parameters = written.substr(i + 2, end - i - 2);
      const std::size_t count =
          parameters.empty() || parameters[0] == '?' ? 1 : std::stoul("0" + parameters);
      switch (written[end]) {
        case 'C':
          column += std::max<std::size_t>(count, 1);
          break;
        case 'D':
          column -= std::min(column, std::max<std::size_t>(count, 1));
          break;
        case 'K':
          if (row < lines.size() && lines[row].size() > column) lines[row].resize(column);
          break;
        case 'H': {
          // Row and column, from 1; either may be left out.
          const auto position = [](const std::string& number) {
            return std::max<std::size_t>(std::stoul("0" + number), 1) - 1;
          };
          const std::size_t semicolon = parameters.find(';');
          row = position(parameters.substr(0, semicolon));
          column = semicolon == std::string::npos ? 0 : position(parameters.substr(semicolon + 1));
          break;
        }
        default:
          break;  // colours, cursor visibility
      }
      i = end + 1;
    } else if (c == '\r') {
      column = 0;
      ++i;
    } else if (c == '\n') {
      // As terminals have it set up by default, whether or not a carriage return came first.
      ++row;
      column = 0;
      ++i;
    } else {
      std::size_t length = 1;
      while (i + length < written.size() && (written[i + length] & 0xc0) == 0x80) ++length;
      cell() = written.substr(i, length);
      ++column;
      i += length;
    }
  }
  std::string screen;
  for (const auto& line : lines) {
    std::string text;
    for (const auto& character : line) text += character;
    while (text.ends_with(' ')) text.pop_back();
    screen += text + "\n";
  }
  while (screen.ends_with("\n\n")) screen.pop_back();
  return screen;
}

std::string shellQuoted(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    line += line.empty() ? "'" : " '";
    for (const char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "'";
  }
  return line;
}

TEST_F(EndToEnd, ConsoleShowsTheChineseTextsAsTheyAre) {
  // script(1) gives the program a terminal, which Wine turns into a Windows console.
  const auto onTerminal = [&](const std::vector<std::string>& args) {
    std::vector<std::string> command = programCommand();
    command.insert(command.end(), args.begin(), args.end());
    return runCommand({"script", "-qec", shellQuoted(command), "/dev/null"}, here());
  };
  const RunResult help = onTerminal({"-h"});
  if (help.status == 127) GTEST_SKIP() << "script(1) is not installed: no terminal to be had";
  if (help.out.empty()) GTEST_SKIP() << "script(1) gave no terminal here: " << help.err;
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(screenOf(help.out), screenOf(std::string(kUsage)));

  // Standard error, buffered, and a name given on the command line.
  const RunResult missing = onTerminal({"-n", "固件.bin"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(screenOf(missing.out).starts_with("tarvelmint: open 固件.bin: ")) << missing.out;
}

TEST_F(EndToEnd, ImagePathOfThreeHundredCharactersBuilds) {
  const std::string path =
      std::string(99, 'a') + "/" + std::string(99, 'b') + "/" + std::string(93, 'c') + "/fw.bin";
  ASSERT_EQ(path.size(), 300u);
  put(path, bytesOf({1, 2, 3}));
  std::vector<std::string> paths{path};
  if (hasRunner()) {
    std::string windowsPath = "Z:" + (dir_ / path).string();
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
    paths.push_back(windowsPath);
  }
  for (const std::string& image : paths) {
    const RunResult r = run({"-n", image, "-t", "crc32"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, image + " 3 crc32 1d80bc55\n");
    EXPECT_EQ(get("fw.bin.crc32[1d80bc55]"), bytesOf({1, 2, 3, 0x1d, 0x80, 0xbc, 0x55}));
    fs::remove(dir_ / "fw.bin.crc32[1d80bc55]");
  }
  if (hasRunner()) {
    // Wine takes long paths anyway; Windows only from a program that declares it can.
    std::ifstream program(programCommand().back(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(program), {}};
    EXPECT_NE(bytes.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                         "WindowsSettings\">true</longPathAware>"),
              std::string::npos);
  }
}

TEST_F(EndToEnd, CheckerExtractsToAPathOfThreeHundredCharacters) {
  const std::string directory =
      std::string(99, 'a') + "/" + std::string(99, 'b') + "/" + std::string(92, 'c');
  const std::string path = directory + "/fw.img";
  ASSERT_EQ(path.size(), 299u);
  fs::create_directories(dir_ / directory);
  put("fw.bin", bytesOf({1, 2, 3}));
  ASSERT_EQ(run({"-n", "fw.bin", "-t", "crc32"}).status, 0);
  std::vector<std::string> images{path};
  if (hasRunner()) {
    std::string windowsPath = "Z:" + (dir_ / path).string();
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
    images.push_back(windowsPath);
  }
  RunOptions options = here();
  options.program = checkerProgram();
  for (const std::string& image : images) {
    SCOPED_TRACE(image);
    // Twice: a new image, then one that replaces it.
    for (int round = 0; round < 2; ++round) {
      const RunResult r = runProgram({"-x", image, "fw.bin.crc32[1d80bc55]"}, options);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with(": 3 image bytes written to " + image + "\n")) << r.out;
      EXPECT_EQ(get(path), bytesOf({1, 2, 3}));
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / directory), fs::directory_iterator()),
                1);
    }
    fs::remove(dir_ / path);
  }
}

TEST_F(EndToEnd, WriterThatTakesNoBytesEndsWithAWriteFailure) {
  if (!faultInjectionReaches()) GTEST_SKIP() << "fault injection needs the Linux build";
  put("t.bin", randomBytes(10'000, 4));
  for (const char* section : {"0", "1000"}) {
    const RunResult r =
        runFailing({"-n", "t.bin", "-s", section}, "TARVELMINT_WRITE_NOTHING", "/t.bin.sum32");
    EXPECT_EQ(r.status, 2) << section;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarvelmint: write t.bin.sum32: the system took none of the bytes to write\n");
    EXPECT_EQ(files(), (std::set<std::string>{"t.bin", "t.bin.sum32"}));
  }
}

}  // namespace
}  // namespace tarvelmint::testing
