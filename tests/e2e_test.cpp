// End-to-end: the built program, run in a scratch directory, judged by its exit status, its
// two output streams and the files it leaves.
#include "e2e_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvelmint::testing {
namespace {

// Runs the built program in a scratch directory and compares exit status, both streams and the set
// of files left behind. The tests together fix one order of work: parse the arguments, check the
// kind, open and read the image, open and empty the work file <base>.<kind>, write, print the
// report line, close, then rename to <base>.<kind>[<checksum>]. Failures before the report give
// status 2 and those after it status 1. Expected bytes are either spelled out or built by
// referenceLayout, and each test puts its own input files in place before it runs the program.
TEST_F(EndToEnd, NoArgumentsPrintsTheRequiredMessageAndUsage) {
  const RunResult r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kRequired + std::string(kUsage));
  // The help test shows that the usage text plus one line feed is 602 bytes, so the usage is 601
  // and the required message takes the other 24. A changed option text means changing both
  // numbers.
  EXPECT_EQ(r.out.size(), 625u);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(files().empty());
}

TEST_F(EndToEnd, HelpPrintsUsageAndAnEmptyLineWhateverFollows) {
  // Help wins over whatever else is wrong: -s abc is a parse error on its own, and in the third
  // case -h stands where the value of -n would be. The form -n=hello.bin is answered with help
  // too, not taken as an input name.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help", "-s", "abc"}, {"-n", "-h"}, {"-n=hello.bin"}}) {
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kUsage) + "\n");
    EXPECT_EQ(r.out.size(), 602u);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(EndToEnd, ParseFailuresPrintMessageAndUsageOnStandardOutputAndTouchNothing) {
  put("fw.bin", bytesOf({1, 2, 3}));
  // Neither a.bin nor b.bin exists, yet the repeated option is what gets reported, because parsing
  // ends before any input is looked for. Where fw.bin is named it is present, so a missing image
  // cannot be the cause of status 2.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-n", "fw.bin", "-s", "abc"}, "[-s|--section] bad integer value [abc]"},
      {{"-n", "fw.bin", "-s"}, "not enough arguments for -s|--section"},
      {{"--name="}, "not enough arguments for -n|--name"},
      {{"-n", "a.bin", "-n", "b.bin"}, "[-n|--name] can only be present once"},
      {{"-n", "fw.bin", "extra1", "extra2"}, "unknown arguments extra1 extra2"},
      {{"-n", "fw.bin", "-e=little"}, "[-t|--type] argument: The parameter must follow"},
  };
  for (const auto& [args, message] : cases) {
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.out, message + "\n" + std::string(kUsage));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(files(), std::set<std::string>{"fw.bin"});
}

// One row of the layout table: what to run, and the three results it must give. The content is the
// whole final file, so a stray or lacking checksum shows up as a difference in length.
struct LayoutCase {
  std::vector<std::string> options;  // after -n <input>
  ByteVector input;
  // The text in brackets is the checksum of the whole image as hex digits in file order, so it
  // changes with the byte order: a sum of 6 reads 06000000 by default and 00000006 with -e big.
  std::string finalName;
  std::string report;  // after "<input> "
  ByteVector content;
};

TEST_F(EndToEnd, UpgradeFileLayoutsReportLinesAndFinalNames) {
  const ByteVector t = bytesOf({1, 2, 3});
  const ByteVector digits = bytesOf("123456789");
  // With -s 2 the image 1 2 3 splits into 1 2 and 3. Each chunk is followed by its own 4-byte sum,
  // 3 and 3, and the file ends with the sum of the image, 6: 2+4+1+4+4 = 15 bytes. A chunk size
  // above the image length gives one short chunk, so 6 appears twice, and 2^62 must act just like
  // 1000. A negative size adds no chunk checksums, and -a 0 or -a 2 leaves off the final one. An
  // empty image has no chunks, so just the 4 zero bytes of the final sum remain.
  const LayoutCase cases[] = {
      {{}, t, "t.bin.sum32[06000000]", "3 sum32 06000000", bytesOf({1, 2, 3, 6, 0, 0, 0})},
      {{"-e", "big"},
       t,
       "t.bin.sum32[00000006]",
       "3 sum32 00000006",
       bytesOf({1, 2, 3, 0, 0, 0, 6})},
      {{"-a", "0"}, t, "t.bin.sum32[06000000]", "3 sum32 06000000", t},
      {{"-a", "2", "-s", "-5"}, t, "t.bin.sum32[06000000]", "3 sum32 06000000", t},
      {{"-s", "2"},
       t,
       "t.bin.sum32[06000000]",
       "3 sum32 06000000",
       bytesOf({1, 2, 3, 0, 0, 0, 3, 3, 0, 0, 0, 6, 0, 0, 0})},
      {{"-s", "2", "-e", "big"},
       t,
       "t.bin.sum32[00000006]",
       "3 sum32 00000006",
       bytesOf({1, 2, 0, 0, 0, 3, 3, 0, 0, 0, 3, 0, 0, 0, 6})},
      {{"-s", "1000"},
       t,
       "t.bin.sum32[06000000]",
       "3 sum32 06000000",
       bytesOf({1, 2, 3, 6, 0, 0, 0, 6, 0, 0, 0})},
      {{"-s", "4611686018427387904"},
       t,
       "t.bin.sum32[06000000]",
       "3 sum32 06000000",
       bytesOf({1, 2, 3, 6, 0, 0, 0, 6, 0, 0, 0})},
      {{"-t", "crc32"},
       digits,
       "t.bin.crc32[2639f4cb]",
       "9 crc32 2639f4cb",
       bytesOf("123456789\x26\x39\xf4\xcb")},
      {{"-t", "crc32", "--en", "big"},
       digits,
       "t.bin.crc32[cbf43926]",
       "9 crc32 cbf43926",
       bytesOf("123456789\xcb\xf4\x39\x26")},
      // An exact multiple of the chunk size: no short and no empty last chunk.
      {{"-s", "3", "-t", "crc32", "-a", "0"},
       digits,
       "t.bin.crc32[2639f4cb]",
       "9 crc32 2639f4cb",
       referenceLayout(digits, "crc32", false, 3, false)},
      {{"-s", "1024"}, {}, "t.bin.sum32[00000000]", "0 sum32 00000000", bytesOf({0, 0, 0, 0})},
      {{"-a", "0"}, {}, "t.bin.sum32[00000000]", "0 sum32 00000000", {}},
  };
  for (const LayoutCase& c : cases) {
    std::string options;
    for (const auto& o : c.options) options += o + " ";
    // The rows share one loop, so the trace is what tells which options a failed check belongs to.
    SCOPED_TRACE(options);
    put("t.bin", c.input);
    std::vector<std::string> args{"-n", "t.bin"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "t.bin " + c.report + "\n");
    EXPECT_EQ(r.err, "");
    // The exact set also proves that the work file t.bin.sum32 or t.bin.crc32 is gone after the
    // rename.
    EXPECT_EQ(files(), (std::set<std::string>{"t.bin", c.finalName}));
    EXPECT_EQ(get(c.finalName), c.content);
    EXPECT_EQ(get("t.bin"), c.input);
    // Without this the next row would find a leftover: the first row leaves t.bin.sum32[06000000],
    // while the second expects t.bin.sum32[00000006] beside t.bin and nothing else.
    fs::remove(dir_ / c.finalName);
  }
}

TEST_F(EndToEnd, LargeImageWithChunksMatchesTheReference) {
  // 5 << 20 is 5242880, which is 1280 chunks of 4096 bytes. The extra 17 bytes make a short last
  // chunk, and the total of 5242897 is the count expected in the report line.
  const ByteVector image = randomBytes((5 << 20) + 17, 3);
  put("big.img", image);
  for (const char* type : {"sum32", "crc32"}) {
    const RunResult r = run({"-n", "big.img", "-t", type, "-s", "4096", "-e", "big"});
    // Must stop the test here: with empty output the size minus 9 below would wrap round and
    // substr would throw.
    ASSERT_EQ(r.status, 0) << r.err;
    const ByteVector expected = referenceLayout(image, type, true, 4096, true);
    // The report line ends in 8 hex digits and a line feed, so the checksum starts 9 characters
    // from the end. It is taken from the output first and then checked against the reference
    // trailer below.
    const std::string text = r.out.substr(r.out.size() - 9, 8);
    EXPECT_EQ(r.out, "big.img 5242897 " + std::string(type) + " " + text + "\n");
    const std::string name = "big.img." + std::string(type) + "[" + text + "]";
    // Compared inside EXPECT_TRUE so that a mismatch prints the file name and not the bytes of a 5
    // MB image.
    EXPECT_TRUE(get(name) == expected) << name;
    // The text is the trailer in file order.
    char trailer[9];
    const auto* tail =
        reinterpret_cast<const unsigned char*>(expected.data() + expected.size() - 4);
    // The bytes are read as unsigned char, so each one prints as exactly two digits. A signed 0xcb
    // would be widened to ffffffcb. Eight digits and the closing null fill the 9 characters.
    std::snprintf(trailer, sizeof trailer, "%02x%02x%02x%02x", tail[0], tail[1], tail[2], tail[3]);
    EXPECT_EQ(text, trailer);
  }
}

// A kind without a checksum, whatever else it holds, is refused before any file exists: no
// work file, no final name, one line naming the kinds there are.
TEST_F(EndToEnd, UnknownKindIsRefusedBeforeAnyFileIsOpened) {
  put("t.bin", bytesOf({1, 2, 3}));
  fs::create_directory(dir_ / "sub");
  // Kinds must match exactly, so other case, a trailing space or dot and the empty text are all
  // refused. The ones with separators matter because an accepted kind becomes part of the work and
  // final file names.
  const std::vector<std::string> kinds{"CRC32", "Sum32",  "crc16", "md5",       "",      "sum32 ",
                                       ".",     "sum32.", "x:y",   "../escape", "sub/x", "sub\\x"};
  for (const std::string& kind : kinds) {
    // With the image there, and with one that is missing: the kind is refused before it is
    // looked for.
    for (const std::string image : {"t.bin", "none.bin"}) {
      SCOPED_TRACE("-n " + image + " -t '" + kind + "'");
      // The chunk size is valid, which leaves the kind, or the missing image in the second round,
      // as the only thing to complain about.
      const RunResult r = run({"-n", image, "-t", kind, "-s", "1"});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "tarvelmint: unKown type: " + kind + "; the kinds are sum32 and crc32\n");
    }
  }
  EXPECT_EQ(files(), (std::set<std::string>{"t.bin", "sub"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
  EXPECT_EQ(get("t.bin"), bytesOf({1, 2, 3}));
}

TEST_F(EndToEnd, WorkFileIsCreatedInTheCurrentDirectoryUnderTheBaseName) {
  put("fw/sub/app.bin", bytesOf({1, 2, 3}));
  const RunResult r = run({"-n", "fw/sub/app.bin"});
  EXPECT_EQ(r.status, 0);
  // The report repeats the path as it was given, while the new file takes only the part after the
  // last separator.
  EXPECT_EQ(r.out, "fw/sub/app.bin 3 sum32 06000000\n");
  EXPECT_EQ(files(), (std::set<std::string>{"fw", "app.bin.sum32[06000000]"}));
  // files() gives just fw for the whole subtree, so the inner directory is counted separately:
  // app.bin must still be its only entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "fw/sub"), fs::directory_iterator()), 1);
}

TEST_F(EndToEnd, NonAsciiNamesPassThroughUnchanged) {
  put("固件.bin", bytesOf({1, 2, 3}));
  const RunResult r = run({"-n", "固件.bin", "-t", "crc32"});
  EXPECT_EQ(r.status, 0);
  // The CRC-32 of 1 2 3 is 55bc801d. The default order puts the low byte first, which gives
  // 1d80bc55.
  EXPECT_EQ(r.out, "固件.bin 3 crc32 1d80bc55\n");
  EXPECT_EQ(files(), (std::set<std::string>{"固件.bin", "固件.bin.crc32[1d80bc55]"}));
}

TEST_F(EndToEnd, BackslashesSeparatePathElements) {
  // On Linux the backslash is part of the file name, yet the base name still ends at it.
  put(hasRunner() ? "fw/app.bin" : "fw\\app.bin", bytesOf({1, 2, 3}));
  // The same argument is used on both platforms. It names app.bin inside fw under the runner and a
  // single file with a backslash in its name on Linux, but the final name is the same.
  const RunResult r = run({"-n", "fw\\app.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "fw\\app.bin 3 sum32 06000000\n");
  EXPECT_TRUE(fs::exists(dir_ / "app.bin.sum32[06000000]"));
}

TEST_F(EndToEnd, DriveAndDevicePrefixesAreNotPartOfTheBaseName) {
  if (!hasRunner()) GTEST_SKIP() << "drive letters exist on Windows only";
  put("fw/app.bin", bytesOf({1, 2, 3}));
  // Wine maps drive Z: to the Linux root.
  std::string windowsPath = "Z:" + (dir_ / "fw" / "app.bin").string();
  // Windows does not turn forward slashes into backslashes in a path that starts with \\?\, so the
  // separators have to be right before that prefix is added.
  std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
  for (const std::string& path : {windowsPath, "\\\\?\\" + windowsPath}) {
    const RunResult r = run({"-n", path, "-t", "crc32"});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    EXPECT_EQ(r.out, path + " 3 crc32 1d80bc55\n");
    EXPECT_EQ(get("app.bin.crc32[1d80bc55]"), bytesOf({1, 2, 3, 0x1d, 0x80, 0xbc, 0x55}));
  }
}

TEST_F(EndToEnd, ExistingFinalFileIsReplacedAndStaleWorkFileIsNotKept) {
  put("t.bin", bytesOf({1, 2, 3}));
  put("t.bin.sum32[06000000]", bytesOf("old upgrade file"));
  // These 26 bytes are more than the 7 of the finished file. If the work file were opened without
  // being emptied, the tail of this text would end up in the result.
  put("t.bin.sum32", bytesOf("left by an interrupted run"));
  // The first run meets the old files put here, the second meets the final file of the first. Both
  // must leave the same two names and the same 7 bytes.
  for (int i = 0; i < 2; ++i) {
    const RunResult r = run({"-n", "t.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(files(), (std::set<std::string>{"t.bin", "t.bin.sum32[06000000]"}));
    EXPECT_EQ(get("t.bin.sum32[06000000]"), bytesOf({1, 2, 3, 6, 0, 0, 0}));
  }
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "t.bin.sum32[06000000]").c_str(), &info), 0);
  // The write bits of group and others are masked out, since they depend on the umask. Modes 0644,
  // 0664 and 0666 pass, while 0600 or 0755 fails.
  EXPECT_EQ(info.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST_F(EndToEnd, MissingInputStopsWithStatus2AndCreatesNothing) {
  const RunResult r = run({"-n", "nope.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  expectFailureText(r.err, "open nope.bin: ", "No such file or directory");
  EXPECT_TRUE(files().empty());
}

TEST_F(EndToEnd, DirectoryAsInputStopsWithStatus2AndCreatesNothing) {
  fs::create_directory(dir_ / "fw");
  for (const char* name : {"fw", "fw/", "."}) {
    SCOPED_TRACE(name);
    const RunResult r = run({"-n", name, "-s", "1024"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Linux lets a directory be opened for reading and fails only at the read, hence "read" and
    // not "open" in the message. That first read has to come before the work file is opened, or
    // the run would leave an empty file behind.
    expectFailureText(r.err, "read " + std::string(name) + ": ", "Is a directory");
    EXPECT_EQ(files(), (std::set<std::string>{"fw"}));
  }
  // A work file left by an earlier run stays as it was.
  put("fw.sum32", bytesOf("left"));
  EXPECT_EQ(run({"-n", "fw"}).status, 2);
  EXPECT_EQ(get("fw.sum32"), bytesOf("left"));
}

TEST_F(EndToEnd, RenameFailureIsReportedAfterTheReportLineWithStatus1) {
  put("t.bin", bytesOf({1, 2, 3}));
  // A file cannot be renamed onto a directory, so this makes the very last step fail after
  // everything else has succeeded.
  fs::create_directory(dir_ / "t.bin.sum32[06000000]");
  const RunResult r = run({"-n", "t.bin"});
  EXPECT_EQ(r.status, 1);
  const std::string report = "t.bin 3 sum32 06000000\n";
  // Has to be an ASSERT, because the substr below throws if the output is shorter than the report.
  ASSERT_TRUE(r.out.starts_with(report)) << r.out;
  expectFailureText(
      r.out.substr(report.size()),
      "重命名文件出错： rename t.bin.sum32 t.bin.sum32[06000000]: ", "Is a directory");
  EXPECT_EQ(r.err, "");
  // The finished bytes are not thrown away: the complete file stays under its work name.
  EXPECT_EQ(get("t.bin.sum32"), bytesOf({1, 2, 3, 6, 0, 0, 0}));
}

// A write error the file system reports only at the close: the bytes may not be stored, so
// the file keeps its work name.
TEST_F(EndToEnd, CloseFailureIsReportedAfterTheReportLineAndKeepsTheWorkName) {
  if (!faultInjectionReaches()) GTEST_SKIP() << "fault injection needs the Linux build";
  put("t.bin", bytesOf({1, 2, 3}));
  put("t.bin.sum32[06000000]", bytesOf("an earlier upgrade file"));
  // The close is made to fail for the work file alone. No rename may follow, so the upgrade file
  // from an earlier run keeps its content and the new bytes stay beside it.
  const RunResult r = runFailing({"-n", "t.bin"}, "TARVELMINT_FAIL_CLOSE", "/t.bin.sum32");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "t.bin 3 sum32 06000000\nclose t.bin.sum32: Input/output error\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(files(), (std::set<std::string>{"t.bin", "t.bin.sum32", "t.bin.sum32[06000000]"}));
  EXPECT_EQ(get("t.bin.sum32"), bytesOf({1, 2, 3, 6, 0, 0, 0}));
  EXPECT_EQ(get("t.bin.sum32[06000000]"), bytesOf("an earlier upgrade file"));
}

TEST_F(EndToEnd, WorkFileThatCannotBeOpenedOrEmptiedStopsWithStatus2) {
  put("t.bin", bytesOf({1, 2, 3}));
  fs::create_directory(dir_ / "t.bin.sum32");
  RunResult r = run({"-n", "t.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  expectFailureText(r.err, "open t.bin.sum32: ", "Is a directory");
  EXPECT_EQ(files(), (std::set<std::string>{"t.bin", "t.bin.sum32"}));

  // A plain return rather than a skip, so that the first half still counts as a passed test where
  // faults cannot be injected.
  if (!faultInjectionReaches()) return;
  put("t.bin.crc32", bytesOf("stale"));
  r = runFailing({"-n", "t.bin", "-t", "crc32"}, "TARVELMINT_FAIL_TRUNCATE", "/t.bin.crc32");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  expectFailureText(r.err, "truncate t.bin.crc32: ", "Input/output error");
  // The old bytes are still there, which shows that opening the work file does not empty it and
  // that nothing is written once the truncate has failed.
  EXPECT_EQ(get("t.bin.crc32"), bytesOf("stale"));
}

TEST_F(EndToEnd, WorkFileThatIsTheInputIsRefusedAndTheInputIsIntact) {
  const ByteVector image = bytesOf({1, 2, 3});
  put("t.bin", image);
  // The work name now leads to the image itself. Emptying it before noticing that would destroy
  // the only copy of the input.
  fs::create_symlink("t.bin", dir_ / "t.bin.sum32");
  RunResult r = run({"-n", "t.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("t.bin.sum32"), std::string::npos) << r.err;
  EXPECT_EQ(get("t.bin"), image);
  EXPECT_EQ(files(), (std::set<std::string>{"t.bin", "t.bin.sum32"}));

  fs::remove(dir_ / "t.bin.sum32");
  // A hard link has no target path to follow, so comparing names or resolving links would not
  // reveal it. The two have to be recognised as the same file.
  fs::create_hard_link(dir_ / "t.bin", dir_ / "t.bin.crc32");
  r = run({"-n", "t.bin", "-t", "crc32"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(get("t.bin"), image);
}

TEST_F(EndToEnd, FifoInputDeliveredInOddPiecesGivesFullChunks) {
  // Wine opens a Unix FIFO without waiting for a writer and may read its end at once, which no
  // Windows pipe does; the Windows reading path is covered by every other run.
  if (hasRunner()) GTEST_SKIP() << "Unix FIFOs do not behave as Windows pipes under Wine";
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  const ByteVector image = randomBytes(10'007, 5);
  // The program must be running first, as the FIFO needs a reader before the open below can
  // succeed. Starting it before SIGPIPE is ignored also matters, since an ignored signal is
  // inherited by new processes.
  const Started started = startProgram({"-n", "pipe", "-s", "1000", "-t", "crc32"}, here());
  {
    // A reader that gives up must fail the test, not end it.
    ::signal(SIGPIPE, SIG_IGN);
    // Wait for the program to open its end, but not forever.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 30'000; ++tries) {
      // With O_NONBLOCK the open fails at once while there is no reader, where a plain open would
      // wait without limit. 30,000 tries with 1 ms between them give the program at least 30
      // seconds.
      fd = ::open((dir_ / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) ::usleep(1000);
    }
    // The ASSERT on the next line leaves the test, so the program is collected before that.
    if (fd < 0) finishProgram(started);
    ASSERT_GE(fd, 0) << "the program never opened the FIFO";
    // Back to blocking mode: a full pipe must make write wait, whereas a non-blocking write could
    // fail or take only part of the piece.
    ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
    std::size_t at = 0;
    // The sizes run 1, 8, 57, 400, 775, 361 and so on, always between 1 and 1013. The first four
    // add up to 466 and the fifth crosses the 1000-byte chunk border, so the program has to join
    // several reads to fill a chunk.
    for (std::size_t piece = 1; at < image.size(); piece = piece * 7 % 1013 + 1) {
      const std::size_t count = std::min(piece, image.size() - at);
      ASSERT_EQ(::write(fd, image.data() + at, count), static_cast<ssize_t>(count));
      at += count;
      ::usleep(100);
    }
    ::close(fd);
  }
  // The program sees the end of its input only after the write end has been closed above, so
  // waiting for it any earlier could block both sides.
  const RunResult r = finishProgram(started);
  ASSERT_EQ(r.status, 0) << r.err;
  const ByteVector expected = referenceLayout(image, "crc32", false, 1000, true);
  const std::string text = r.out.substr(r.out.size() - 9, 8);
  EXPECT_EQ(r.out, "pipe 10007 crc32 " + text + "\n");  // the bytes read: a FIFO has no size
  EXPECT_TRUE(get("pipe.crc32[" + text + "]") == expected);
}

TEST_F(EndToEnd, ImageFromAPipeReportsTheBytesRead) {
  if (hasRunner()) GTEST_SKIP() << "/dev/stdin is a Linux path";
  const ByteVector image = randomBytes(35'664, 6);
  put("fw.bin", image);
  std::string command = "cat fw.bin |";
  // Quoted so that the shell passes each word on unchanged. The exit status of a pipeline is that
  // of its last command, here the program and not cat.
  for (const std::string& word : programCommand()) command += " '" + word + "'";
  const RunResult r =
      lineFeedsOnly(runCommand({"sh", "-c", command + " -n /dev/stdin -t crc32 -s 4096"}, here()));
  ASSERT_EQ(r.status, 0) << r.err;
  // 35664 bytes are 8 chunks of 4096 and one of 2896. The base name of /dev/stdin is stdin, which
  // is why the result below is called stdin.crc32.
  ASSERT_TRUE(r.out.starts_with("/dev/stdin 35664 crc32 ")) << r.out;
  const std::string text = r.out.substr(r.out.size() - 9, 8);
  EXPECT_EQ(r.out, "/dev/stdin 35664 crc32 " + text + "\n");
  EXPECT_EQ(files(), (std::set<std::string>{"fw.bin", "stdin.crc32[" + text + "]"}));
  EXPECT_TRUE(get("stdin.crc32[" + text + "]") ==
              referenceLayout(image, "crc32", false, 4096, true));
}

TEST_F(EndToEnd, WriteFailureStopsWithStatus2AndNoFinalName) {
  const ByteVector image = randomBytes(300'000, 9);
  put("t.bin", image);
  RunOptions options = here();
  // The full result would need more than 300,000 bytes, so the limit is reached in the middle of
  // writing. The partial file keeps its work name and no report line is printed.
  options.fileSizeLimit = 100'000;
  const RunResult r = runProgram({"-n", "t.bin", "-s", "1024"}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  expectFailureText(r.err, "write t.bin.sum32: ", "File too large");
  EXPECT_EQ(files(), (std::set<std::string>{"t.bin", "t.bin.sum32"}));
  EXPECT_EQ(get("t.bin"), image);
}

TEST_F(EndToEnd, InputRemovedBetweenRunsStopsTheSecondRunAndKeepsTheFirstFile) {
  put("t.bin", bytesOf({1, 2, 3}));
  ASSERT_EQ(run({"-n", "t.bin"}).status, 0);
  fs::remove(dir_ / "t.bin");
  const RunResult r = run({"-n", "t.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  expectFailureText(r.err, "open t.bin: ", "No such file or directory");
  // No t.bin.sum32 appears either, as the image is opened before the work file is created.
  EXPECT_EQ(files(), std::set<std::string>{"t.bin.sum32[06000000]"});
  EXPECT_EQ(get("t.bin.sum32[06000000]"), bytesOf({1, 2, 3, 6, 0, 0, 0}));
}

TEST_F(EndToEnd, ReadOnlyDirectoryStopsWithStatus2) {
  if (hasRunner()) GTEST_SKIP() << "switching users needs the Linux build";
  put("t.bin", bytesOf({1, 2, 3}));
  // The program may run as another user, who must be able to enter the directory and read the
  // image. Write permission for the owner is taken away again below, leaving mode 0555.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_ / "t.bin",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::remove);
  // Root may write regardless of the mode bits, so the run has to drop its privileges for the
  // refusal to happen at all.
  const RunResult r = runProgram({"-n", "t.bin"}, withoutPrivileges(programCommand().back()));
  if (r.status == kCannotSwitchUser) GTEST_SKIP() << "cannot drop root privileges here";
  // An ordinary user can still have write access in spite of the mode, and then the expected
  // failure would not occur.
  if (::geteuid() != 0 && ::access(dir_.c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this user can write to a read-only directory";
  }
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  expectFailureText(r.err, "open t.bin.sum32: ", "Permission denied");
  EXPECT_EQ(files(), std::set<std::string>{"t.bin"});
}

TEST_F(EndToEnd, BundledSampleImageBuilds) {
  fs::copy_file(TARVELMINT_SAMPLE, dir_ / "sample.bin");
  const RunResult r = run({"-n", "sample.bin", "-t", "crc32", "-s", "1024"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Just the sample and its upgrade file. The checksum is not spelled out, so the sample can
  // change without a change here.
  EXPECT_EQ(files().size(), 2u);
}

}  // namespace
}  // namespace tarvelmint::testing
