// End-to-end: runs that meet other runs, other files at the work name, an image that changes
// while it is read, a full disk, a standard output that takes nothing, and runs that are
// killed. Whatever happens, no final-named file is ever wrong and nothing but the work file is
// written. The checker's -x likewise: other files at its temporary names, syncs that fail and
// images that cannot be a file.
#include "e2e_fixture.h"
#include "temporary_names.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>

namespace tarvelmint::testing {
namespace {

// The final name of the upgrade file for the data, little-endian.
std::string finalNameOf(const std::string& base, const std::string& type, const ByteVector& data) {
  const std::uint32_t checksum = referenceChecksum(type, data);
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", (checksum >> (8 * i)) & 0xff);
    text += digits;
  }
  return base + "." + type + "[" + text + "]";
}

std::string busyLine(const std::string& work) {
  return "tarvelmint: the work file " + work + " is being written by another run\n";
}

std::string notRegularLine(const std::string& work) {
  return "tarvelmint: the work file " + work + " is not a regular file; nothing was written\n";
}

const std::string kChanged = "tarvelmint: read fw.bin: the image changed while it was read\n";

// A shell word that stays one word.
std::string shellWord(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Robust : public EndToEnd {
 protected:
  // A run with the preloaded fault injector and its settings.
  RunResult runHooked(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& settings) {
    RunOptions options = here();
    options.environment = withFaultInjector(settings);
    return lineFeedsOnly(runProgram(args, options));
  }

  // Whether the file holds exactly these bytes; quick for large files.
  bool holds(const fs::path& name, const ByteVector& bytes) {
    std::error_code error;
    if (fs::file_size(dir_ / name, error) != bytes.size()) return false;
    ByteVector content(bytes.size());
    std::ifstream in(dir_ / name, std::ios::binary);
    in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return in && content == bytes;
  }

  // The directory holds these names and no others.
  void expectOnly(const std::set<std::string>& names) { EXPECT_EQ(files(), names); }

  // How the fault injector changes the image during a run, and the run's kind and options.
  struct ImageChange {
    std::string how;
    std::string type;
    std::vector<std::string> options;
  };

  // Each change made to `image` during a run stops it with status 2, keeping the work name.
  void expectChangesStop(const ByteVector& image, const std::vector<ImageChange>& changes) {
    for (const ImageChange& c : changes) {
      SCOPED_TRACE(c.how + " " + c.type);
      put("fw.bin", image);
      std::vector<std::string> args{"-n", "fw.bin", "-t", c.type};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const RunResult r = runHooked(
          args, {{"TARVELMINT_CHANGE_IMAGE", "/fw.bin"}, {"TARVELMINT_CHANGE_HOW", c.how}});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.ends_with(kChanged)) << r.err;
      expectOnly({"fw.bin", "fw.bin." + c.type});
      fs::remove(dir_ / ("fw.bin." + c.type));
    }
  }
};

// Many runs on one image and kind in one directory: each either builds the file or gives way
// with the busy message, and whatever gets the final name is the right file.
TEST_F(Robust, ParallelRunsOnOneImageGiveWayOrBuildTheRightFile) {
  const ByteVector image = manyRandomBytes(4 << 20, 11);
  put("fw.bin", image);
  const std::string final = finalNameOf("fw.bin", "crc32", image);
  const ByteVector expected = referenceLayout(image, "crc32", false, 1024, true);
  for (int round = 0; round < (hasRunner() ? 1 : 3); ++round) {
    SCOPED_TRACE(round);
    std::vector<Started> started;
    for (int i = 0; i < 16; ++i) {
      started.push_back(startProgram({"-n", "fw.bin", "-t", "crc32", "-s", "1024"}, here()));
    }
    int built = 0;
    for (const Started& s : started) {
      const RunResult r = finishProgram(s);
      if (r.status == 0) {
        ++built;
        EXPECT_EQ(r.out, "fw.bin 4194304 crc32 " + final.substr(13, 8) + "\n");
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, busyLine("fw.bin.crc32"));
        EXPECT_EQ(r.out, "");
      }
    }
    EXPECT_GE(built, 1);
    expectOnly({"fw.bin", final});
    EXPECT_TRUE(holds(final, expected));
    fs::remove(dir_ / final);
  }
}

TEST_F(Robust, ParallelRunsOnSeparateImagesAllSucceed) {
  std::vector<ByteVector> images;
  std::vector<Started> started;
  for (int i = 0; i < 16; ++i) {
    images.push_back(manyRandomBytes((1 << 20) + 1000 * static_cast<std::size_t>(i), 20 + i));
    put("fw" + std::to_string(i) + ".bin", images.back());
  }
  for (int i = 0; i < 16; ++i) {
    started.push_back(startProgram(
        {"-n", "fw" + std::to_string(i) + ".bin", "-t", "crc32", "-s", "4096"}, here()));
  }
  for (int i = 0; i < 16; ++i) {
    const RunResult r = finishProgram(started[static_cast<std::size_t>(i)]);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string base = "fw" + std::to_string(i) + ".bin";
    const ByteVector& image = images[static_cast<std::size_t>(i)];
    EXPECT_TRUE(get(finalNameOf(base, "crc32", image)) ==
                referenceLayout(image, "crc32", false, 4096, true))
        << base;
  }
  EXPECT_EQ(files().size(), 32u);
}

// Another run that holds the work file, stopped between writing it and printing its report
// line by a standard output nobody reads: a second run gives way and changes nothing.
TEST_F(Robust, RunFindingTheWorkFileHeldGivesWayAndTheHolderFinishes) {
  const ByteVector image = randomBytes(100'000, 3);
  put("fw.bin", image);
  const ByteVector expected = referenceLayout(image, "crc32", false, 0, true);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Fill the pipe up to the last byte, so that the report line cannot go out.
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  std::size_t filled = 0;
  for (const std::size_t piece : {std::size_t{4096}, std::size_t{1}}) {
    const std::string bytes(piece, 'f');
    while (::write(ends[1], bytes.data(), piece) == static_cast<ssize_t>(piece)) filled += piece;
  }
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, 0), 0);
  RunOptions options = here();
  options.standardOutput = ends[1];
  const Started holder = startProgram({"-n", "fw.bin", "-t", "crc32"}, options);
  ::close(ends[1]);
  // Wait until the holder has written everything: from then on it waits for its reader.
  std::error_code error;
  for (int tries = 0;
       tries < 60'000 && fs::file_size(dir_ / "fw.bin.crc32", error) != expected.size(); ++tries) {
    ::usleep(1000);
  }
  EXPECT_EQ(fs::file_size(dir_ / "fw.bin.crc32", error), expected.size());

  const RunResult second = run({"-n", "fw.bin", "-t", "crc32"});
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, busyLine("fw.bin.crc32"));
  EXPECT_TRUE(get("fw.bin.crc32") == expected);

  std::string out;
  char buffer[4096];
  for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(ends[0]);
  const RunResult first = finishProgram(holder);
  EXPECT_EQ(first.status, 0) << first.err;
  const std::string final = finalNameOf("fw.bin", "crc32", image);
  EXPECT_EQ(out.substr(filled), "fw.bin 100000 crc32 " + final.substr(13, 8) + "\n");
  expectOnly({"fw.bin", final});
  EXPECT_TRUE(holds(final, expected));
}

// The moments at which two runs can meet, brought about by the fault injector.
TEST_F(Robust, RunsMeetingAtTheWorkNameNeverSpoilAFinishedFile) {
  if (!faultInjectionReaches()) GTEST_SKIP() << "fault injection needs the Linux build";
  const ByteVector image = randomBytes(50'000, 4);
  put("fw.bin", image);
  const std::string final = finalNameOf("fw.bin", "crc32", image);
  const ByteVector expected = referenceLayout(image, "crc32", false, 1024, true);
  const std::vector<std::string> args{"-n", "fw.bin", "-t", "crc32", "-s", "1024"};
  const ByteVector finished = bytesOf("a file another run has finished");

  // The other run renames the work file after we opened it and before our lock.
  put("fw.bin.crc32", finished);
  RunResult r = runHooked(args, {{"TARVELMINT_BEFORE_LOCK", "mv fw.bin.crc32 other.final"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get("other.final"), finished);
  expectOnly({"fw.bin", "other.final", final});
  EXPECT_TRUE(holds(final, expected));
  fs::remove(dir_ / "other.final");
  fs::remove(dir_ / final);

  // A second run arrives when the first has closed the work file and not yet renamed it.
  std::string second = shellWord(programCommand().back());
  for (const std::string& a : args) {
    second += ' ';
    second += shellWord(a);
  }
  second += " > second.out 2> second.err; echo $? > second.status";
  r = runHooked(args, {{"TARVELMINT_BEFORE_RENAME", second}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get("second.status"), bytesOf("2\n"));
  EXPECT_EQ(get("second.err"), bytesOf(busyLine("fw.bin.crc32")));
  EXPECT_TRUE(holds(final, expected));
  for (const char* name : {"second.out", "second.err", "second.status"}) fs::remove(dir_ / name);
  expectOnly({"fw.bin", final});
  fs::remove(dir_ / final);

  // Another run creates the work file just before our exclusive create: while it holds the
  // file we give way; a file it left behind is replaced.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "left behind");
    put("theirs", finished);
    const int theirs = ::open((dir_ / "theirs").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    if (held) {
      ASSERT_EQ(::flock(theirs, LOCK_EX), 0);
    }
    r = runHooked(args, {{"TARVELMINT_BEFORE_CREATE", "mv theirs fw.bin.crc32"}});
    ::close(theirs);
    if (held) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, busyLine("fw.bin.crc32"));
      EXPECT_EQ(get("fw.bin.crc32"), finished);
      expectOnly({"fw.bin", "fw.bin.crc32"});
      fs::remove(dir_ / "fw.bin.crc32");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      expectOnly({"fw.bin", final});
      EXPECT_TRUE(holds(final, expected));
    }
  }
}

// Whatever is at the work name, nothing is written through it to another file.
TEST_F(Robust, OtherFilesAtTheWorkNameAreLeftAlone) {
  const ByteVector image = bytesOf({1, 2, 3});
  const ByteVector notes = bytesOf("notes kept elsewhere");
  const std::string final = "t.bin.sum32[06000000]";
  const ByteVector upgrade = bytesOf({1, 2, 3, 6, 0, 0, 0});
  struct Case {
    const char* what;
    bool unixPipe;  // Unix FIFOs are no Windows pipes, under Wine least of all
    std::function<void(const fs::path&)> plant;  // puts something at the work name
    int status;
    std::string err;
  };
  const fs::path work = dir_ / "t.bin.sum32";
  const Case cases[] = {
      {"link to a file elsewhere", false,
       [](const fs::path& at) { fs::create_symlink("else/notes.txt", at); }, 2,
       notRegularLine("t.bin.sum32")},
      {"dangling link", false, [](const fs::path& at) { fs::create_symlink("else/none", at); }, 2,
       notRegularLine("t.bin.sum32")},
      {"link to the input", false, [](const fs::path& at) { fs::create_symlink("t.bin", at); }, 2,
       "tarvelmint: the work file t.bin.sum32 is the input t.bin; nothing was written\n"},
      {"FIFO", true, [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, 2,
       notRegularLine("t.bin.sum32")},
      {"hard link to a file elsewhere", false,
       [&](const fs::path& at) { fs::create_hard_link(dir_ / "else" / "notes.txt", at); }, 0, ""},
      {"stale work file", false, [&](const fs::path& at) { put(at, bytesOf("stale bytes")); }, 0,
       ""},
  };
  for (const Case& c : cases) {
    if (c.unixPipe && hasRunner()) continue;
    SCOPED_TRACE(c.what);
    put("t.bin", image);
    put("else/notes.txt", notes);
    c.plant(work);
    const fs::file_status planted = fs::symlink_status(work);
    const RunResult r = run({"-n", "t.bin"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(get("t.bin"), image);
    EXPECT_EQ(get("else/notes.txt"), notes);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "else"), {}), 1);
    EXPECT_FALSE(fs::exists(dir_ / "else" / "none"));
    if (c.status == 0) {
      EXPECT_EQ(r.out, "t.bin 3 sum32 06000000\n");
      expectOnly({"t.bin", "else", final});
      EXPECT_EQ(get(final), upgrade);
    } else {
      EXPECT_EQ(r.out, "");
      expectOnly({"t.bin", "else", "t.bin.sum32"});
      EXPECT_EQ(fs::symlink_status(work).type(), planted.type());
    }
    fs::remove_all(dir_ / "else");
    fs::remove(work);
    fs::remove(dir_ / final);
  }
}

// An image that another writer cuts, extends or rewrites between two windows of the run.
TEST_F(Robust, ImageChangedDuringTheRunStopsWithStatus2) {
  if (!faultInjectionReaches()) GTEST_SKIP() << "fault injection needs the Linux build";
  const std::size_t size = 9 << 20;
  expectChangesStop(manyRandomBytes(size, 8),
                    {
                        // Inside the last page: no fault, the missing bytes would simply read
                        // as zeros.
                        {"truncate=" + std::to_string(size - 500), "crc32", {}},
                        {"truncate=" + std::to_string(5 << 20), "crc32", {"-s", "1024"}},
                        {"truncate=" + std::to_string(5 << 20), "sum32", {"-a", "0"}},
                        {"append", "crc32", {}},
                        {"rewrite", "sum32", {"-s", "100"}},
                    });
}

// The same with an image large enough to be written by a thread of its own while the next
// bytes are checksummed.
TEST_F(Robust, LargeImageChangedWhileWrittenBehindStopsWithStatus2) {
  if (!faultInjectionReaches()) GTEST_SKIP() << "fault injection needs the Linux build";
  expectChangesStop(manyRandomBytes(40 << 20, 14),
                    {
                        {"truncate=" + std::to_string(20 << 20), "crc32", {}},
                        {"truncate=" + std::to_string(20 << 20), "crc32", {"-s", "1024"}},
                        {"truncate=" + std::to_string(20 << 20), "sum32", {"-a", "0"}},
                        {"append", "sum32", {"-s", "16"}},
                        {"rewrite", "crc32", {"-s", "100"}},
                    });
}

TEST_F(Robust, FullDiskStopsWithStatus2AndLeavesTheInputIntact) {
  const fs::path mount = dir_ / "small";
  fs::create_directory(mount);
  const std::string command =
      "mount -t tmpfs -o size=1m tarvelmint-full " + shellWord(mount) + " 2> /dev/null";
  if (std::system(command.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights)";
  }
  // The larger image is written by a thread of its own, which meets the full disk.
  for (const std::size_t size : {std::size_t{3} << 20, std::size_t{40} << 20}) {
    SCOPED_TRACE(size);
    const ByteVector image = manyRandomBytes(size, 13);
    put("fw.bin", image);
    RunOptions options = here();
    options.directory = mount;
    const RunResult r = runProgram({"-n", "../fw.bin", "-s", "1024"}, options);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(mount)) {
      left.insert(entry.path().filename().string());
      fs::remove(entry.path());
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    expectFailureText(r.err, "tarvelmint: write fw.bin.sum32: ", "No space left on device");
    EXPECT_EQ(left, std::set<std::string>{"fw.bin.sum32"});
    EXPECT_TRUE(holds("fw.bin", image));
  }
  const bool unmounted = std::system(("umount " + shellWord(mount)).c_str()) == 0;
  EXPECT_TRUE(unmounted);
}

// Build scripts read the checksum from the report line: a line that cannot be written is a
// failed run, though the file is complete under its final name.
TEST_F(Robust, StandardOutputThatTakesNothingFailsTheRun) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* linuxReason;
    bool builds;
  };
  const Case cases[] = {
      {"/dev/full", {"-n", "t.bin"}, 1, "No space left on device", true},
      {"closed pipe", {"-n", "t.bin"}, 1, "Broken pipe", true},
      // Standard input and output closed: the files opened next must not take their places.
      {"closed", {"-n", "t.bin"}, 1, "Bad file descriptor", true},
      {"/dev/full", {"-h"}, 1, "No space left on device", false},
      {"/dev/full", {"-x"}, 2, "No space left on device", false},
  };
  for (const Case& c : cases) {
    // Wine itself needs descriptors 0 and 1; Windows hands out no standard handles again.
    if (std::string_view(c.what) == "closed" && hasRunner()) continue;
    SCOPED_TRACE(std::string(c.what) + " " + c.args[0]);
    put("t.bin", bytesOf({1, 2, 3}));
    RunOptions options = here();
    if (std::string_view(c.what) == "/dev/full") {
      options.standardOutput = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (std::string_view(c.what) == "closed pipe") {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ::close(ends[0]);
      options.standardOutput = ends[1];
    } else {
      options.closedStandardStreams = true;
    }
    const RunResult r = runProgram(c.args, options);
    if (options.standardOutput >= 0) ::close(options.standardOutput);
    EXPECT_EQ(r.status, c.status);
    expectFailureText(r.err, "tarvelmint: write standard output: ", c.linuxReason);
    if (c.builds) {
      expectOnly({"t.bin", "t.bin.sum32[06000000]"});
      EXPECT_EQ(get("t.bin.sum32[06000000]"), bytesOf({1, 2, 3, 6, 0, 0, 0}));
    } else {
      expectOnly({"t.bin"});
    }
    fs::remove(dir_ / "t.bin.sum32[06000000]");
  }
}

// A file gets its final name only once its bytes are on the storage device: the data is synced
// before the close and the rename, the directory after the rename, and a sync that fails is a
// write that failed.
TEST_F(Robust, FinalNameOnlyForBytesSyncedToTheDevice) {
  if (!faultInjectionReaches()) GTEST_SKIP() << "fault injection needs the Linux build";
  const ByteVector image = randomBytes(100'000, 14);
  const std::string final = finalNameOf("t.bin", "sum32", image);
  const ByteVector expected = referenceLayout(image, "sum32", false, 1000, true);
  const std::vector<std::string> args{"-n", "t.bin", "-s", "1000"};
  put("t.bin", image);

  // The calls in order, as the trace shows them.
  const fs::path trace = makeScratchDirectory("tarvelmint-trace") / "calls";
  RunResult r = runHooked(args, {{"TARVELMINT_TRACE", trace.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(holds(final, expected));
  std::vector<std::string> calls;
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
  }
  fs::remove_all(trace.parent_path());
  const std::string here = fs::canonical(dir_).string();
  const auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  const auto dataSync = at("fdatasync " + here + "/t.bin.sum32");
  const auto close = at("close " + here + "/t.bin.sum32");
  const auto rename = at("rename t.bin.sum32 " + final);
  const auto directorySync = at("fsync " + here);
  EXPECT_LT(dataSync, close);
  EXPECT_LT(close, rename);
  EXPECT_LT(rename, directorySync);
  EXPECT_LT(directorySync, static_cast<std::ptrdiff_t>(calls.size()));
  fs::remove(dir_ / final);

  // The work file's sync fails: a failed write, no report line, the work name kept.
  r = runHooked(args, {{"TARVELMINT_FAIL_SYNC", "/t.bin.sum32"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarvelmint: write t.bin.sum32: Input/output error\n");
  expectOnly({"t.bin", "t.bin.sum32"});
  fs::remove(dir_ / "t.bin.sum32");

  // The directory's sync fails: the file is complete under its final name, which may not
  // survive a crash.
  r = runHooked(args, {{"TARVELMINT_FAIL_SYNC", "/" + dir_.filename().string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "t.bin 100000 sum32 " + final.substr(12, 8) + "\nsync .: Input/output error\n");
  EXPECT_EQ(r.err, "");
  expectOnly({"t.bin", final});
  EXPECT_TRUE(holds(final, expected));
}

// Standard error is buffered: a message it could not take fails the run as a report line that
// could not be written does.
TEST_F(Robust, StandardErrorThatTakesNothingFailsTheRun) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::set<std::string> left;
  };
  const Case cases[] = {
      {{"-n", "t.bin", "-t", "md5"}, 2, {"t.bin"}},
      {{"-n", "none.bin"}, 2, {"t.bin"}},
      {{"-n", "t.bin"}, 0, {"t.bin", "t.bin.sum32[06000000]"}},  // nothing for standard error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    put("t.bin", bytesOf({1, 2, 3}));
    std::string command;
    for (const std::string& word : programCommand()) command += shellWord(word) + " ";
    for (const std::string& word : c.args) command += shellWord(word) + " ";
    const RunResult r = runCommand({"sh", "-c", command + "2> /dev/full"}, here());
    EXPECT_EQ(r.status, c.status);
    expectOnly(c.left);
    for (const std::string& name : files()) {
      if (name != "t.bin") fs::remove(dir_ / name);
    }
  }
}

// Runs stopped at any moment: a final-named file, if there is one, is complete and right.
TEST_F(Robust, KilledRunsNeverLeaveAWrongFinalFile) {
  if (hasRunner()) GTEST_SKIP() << "signals reach the Windows program only through Wine";
  const ByteVector image = manyRandomBytes(64 << 20, 17);
  put("fw.bin", image);
  const std::vector<std::string> args{"-n", "fw.bin", "-s", "4096"};
  const std::string final = finalNameOf("fw.bin", "sum32", image);
  const ByteVector expected = referenceLayout(image, "sum32", false, 4096, true);
  // Moments spread over a whole run and a little beyond.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(run(args).status, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - begin);
  ASSERT_TRUE(holds(final, expected));
  fs::remove(dir_ / final);
  std::mt19937 random(23);
  const int signals[] = {SIGINT, SIGTERM, SIGKILL};
  for (int i = 0; i < 30; ++i) {
    const Started started = startProgram(args, here());
    std::this_thread::sleep_for(whole * std::uniform_real_distribution(0.0, 1.3)(random));
    ::kill(started.pid, signals[i % 3]);
    finishProgram(started);
    SCOPED_TRACE(i);
    if (fs::exists(dir_ / final)) {
      EXPECT_TRUE(holds(final, expected));
      fs::remove(dir_ / final);
    }
    for (const std::string& name : files()) {
      EXPECT_TRUE(name == "fw.bin" || name == "fw.bin.sum32") << name;
    }
  }
  EXPECT_TRUE(holds("fw.bin", image));
}

// The checker extracting the image of an upgrade file the builder made.
class RobustExtract : public Robust {
 protected:
  void SetUp() override {
    Robust::SetUp();
    put("fw.bin", image_);
    ASSERT_EQ(run({"-n", "fw.bin", "-t", "crc32", "-s", "1024"}).status, 0);
  }

  // The checker on the upgrade file, or on standard input (redirected from it) when `piped`.
  RunResult check(std::vector<std::string> args, bool piped = false,
                  const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    std::vector<std::string> command = programCommand();
    command.back() = checkerProgram().string();
    if (piped) {
      args.insert(args.begin(), {"-t", "crc32"});
      args.push_back("-");
      command.insert(command.begin(), {"sh", "-c", "< " + shellWord(file_) + " \"$@\"", "sh"});
    } else {
      args.push_back(file_);
    }
    command.insert(command.end(), args.begin(), args.end());
    RunOptions options = here();
    if (!settings.empty()) options.environment = withFaultInjector(settings);
    return lineFeedsOnly(runCommand(command, options));
  }

  std::string okLine(bool piped) const {
    return (piped ? "-" : file_) +
           ": ok: crc32, section 1024, little-endian, trailer, 5000 image bytes in 5 chunks\n";
  }

  const ByteVector image_ = randomBytes(5000, 31);
  const std::string file_ = finalNameOf("fw.bin", "crc32", image_);
};

// Whatever is at a name near the checker's temporary names, or at one of them while it is no
// leftover of a killed run, stays as it was; the leftover alone goes. For the image's temporary
// file and for what is kept of standard input alike.
TEST_F(RobustExtract, OnlyLeftoversOfKilledRunsAreRemoved) {
  const ByteVector notes = bytesOf("my notes\n");
  const std::string own = ".img.out.tarvelmint-Ab3dE9";
  struct Case {
    const char* what;
    std::string name;
    bool unixOnly;  // links, FIFOs and locks the Windows program does not see as Linux does
    std::function<void(const fs::path&)> plant;
    bool removed;
  };
  const auto plainFile = [&](const fs::path& at) { put(at.filename(), notes); };
  int held = -1;
  const Case cases[] = {
      {"the old temporary name", "img.out.tmp1", false, plainFile, false},
      {"another image's", ".fw.img.tarvelmint-Ab3dE9", false, plainFile, false},
      {"too short", ".img.out.tarvelmint-Ab3dE", false, plainFile, false},
      {"longer", ".img.out.tarvelmint-Ab3dE9.bak", false, plainFile, false},
      {"not a letter or digit", ".img.out.tarvelmint-Ab3d-9", false, plainFile, false},
      {"no leading dot", "img.out.tarvelmint-Ab3dE9", false, plainFile, false},
      {"a link", own, true, [](const fs::path& at) { fs::create_symlink("else/notes.txt", at); },
       false},
      {"a file with another name", own, false,
       [&](const fs::path& at) { fs::create_hard_link(dir_ / "else" / "notes.txt", at); }, false},
      {"a directory", own, false,
       [&](const fs::path& at) {
         fs::create_directory(at);
         put(at.filename() / "inside", notes);
       },
       false},
      {"a FIFO", own, true, [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       false},
      {"held by a running check", own, true,
       [&](const fs::path& at) {
         plainFile(at);
         held = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
       },
       false},
      {"left by a killed run", own, false, plainFile, true},
  };
  for (const Case& c : cases) {
    if (c.unixOnly && hasRunner()) continue;
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (piped ? ", standard input" : ", file"));
      put("else/notes.txt", notes);
      const std::set<std::string> before = files();
      c.plant(dir_ / c.name);
      const fs::file_type planted = fs::symlink_status(dir_ / c.name).type();
      const RunResult r = check({"-x", "img.out"}, piped);
      if (held >= 0) ::close(held);
      held = -1;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out,
                okLine(piped) + (piped ? "-" : file_) + ": 5000 image bytes written to img.out\n");
      EXPECT_TRUE(holds("img.out", image_));
      EXPECT_EQ(get("else/notes.txt"), notes);
      std::set<std::string> after = before;
      after.insert("img.out");
      if (!c.removed) {
        after.insert(c.name);
        EXPECT_EQ(fs::symlink_status(dir_ / c.name).type(), planted);
        if (planted == fs::file_type::regular) {
          EXPECT_EQ(get(c.name), notes);
        }
        if (planted == fs::file_type::directory) {
          EXPECT_EQ(get(c.name + "/inside"), notes);
        }
      }
      expectOnly(after);
      fs::remove_all(dir_ / c.name);
      fs::remove_all(dir_ / "else");
      fs::remove(dir_ / "img.out");
    }
  }
}

// The image gets its name only once its bytes are on the storage device: the temporary file is
// synced before it is closed and renamed, the image's directory after the rename. A failed sync
// of the file is a failed write that leaves the image as it was.
TEST_F(RobustExtract, ImageGetsItsNameOnlyOnceItsBytesAreSynced) {
  if (!faultInjectionReaches()) GTEST_SKIP() << "fault injection needs the Linux build";
  const ByteVector old = bytesOf("the previous image");
  put("out/img.bin", old);
  const std::vector<std::string> args{"-x", "out/img.bin"};
  const std::string temporary = "out/.img.bin.tarvelmint-XXXXXX";
  const std::string written = file_ + ": 5000 image bytes written to out/img.bin\n";

  const fs::path trace = makeScratchDirectory("tarvelmint-trace") / "calls";
  RunResult r = check(args, false, {{"TARVELMINT_TRACE", trace.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, okLine(false) + written);
  EXPECT_TRUE(holds("out/img.bin", image_));
  std::vector<std::string> calls;
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) calls.push_back(withRandomPartsMasked(line));
  }
  fs::remove_all(trace.parent_path());
  const std::string here = fs::canonical(dir_).string();
  const auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  const auto dataSync = at("fdatasync " + here + "/" + temporary);
  const auto close = at("close " + here + "/" + temporary);
  const auto rename = at("rename " + temporary + " out/img.bin");
  const auto directorySync = at("fsync " + here + "/out");
  EXPECT_LT(dataSync, close);
  EXPECT_LT(close, rename);
  EXPECT_LT(rename, directorySync);
  EXPECT_LT(directorySync, static_cast<std::ptrdiff_t>(calls.size()));

  for (const bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "standard input" : "file");
    put("out/img.bin", old);
    r = check(args, piped, {{"TARVELMINT_FAIL_SYNC_IN", "/.img.bin.tarvelmint-"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, okLine(piped));
    EXPECT_EQ(withRandomPartsMasked(r.err),
              "tarvelmint-check: write " + temporary + ": Input/output error\n");
    EXPECT_EQ(get("out/img.bin"), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), {}), 1);
  }

  // The directory's sync fails: the image is whole under its name, which may not survive a
  // crash; the run fails.
  r = check(args, false, {{"TARVELMINT_FAIL_SYNC", "/out"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, okLine(false));
  EXPECT_EQ(r.err, "tarvelmint-check: sync out/: Input/output error\n");
  EXPECT_TRUE(holds("out/img.bin", image_));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), {}), 1);
}

// An image that cannot be replaced by a regular file is refused before anything is written
// or the verdict is printed.
TEST_F(RobustExtract, ImageThatCannotBeAFileIsRefusedBeforeTheCheck) {
  put("adir/kept", bytesOf("kept"));
  struct Case {
    std::string image;
    std::string why;
    bool unixOnly;
  };
  const Case cases[] = {
      {"adir", "is a directory", false}, {"adir/", "is a directory", false},
      {".", "is a directory", false},    {"adir/.", "is a directory", false},
      {"new/", "is a directory", false}, {"fifo", "is not a regular file", true},
  };
  if (!hasRunner()) {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  }
  const std::set<std::string> before = files();
  for (const Case& c : cases) {
    if (c.unixOnly && hasRunner()) continue;
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(c.image + (piped ? ", standard input" : ", file"));
      const RunResult r = check({"-x", c.image}, piped);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "tarvelmint-check: " + c.image + " " + c.why + "\n");
      expectOnly(before);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "adir"), {}), 1);
    }
  }
}

// The checker extracting images that are no whole number of its writer's 1 MiB batches: in
// the finder's pass (by a thread of its own from 32 MiB on), in the check pass when the layout
// is given, and from standard input through the bytes kept of it.
class RobustLargeExtract : public Robust {
 protected:
  struct Way {
    const char* what;
    std::vector<std::string> options;
    bool piped;
  };
  static inline const Way kWays[] = {
      {"found", {}, false},
      {"given", {"-s", "1024", "-a", "1", "-e", "little"}, false},
      {"piped", {"-t", "crc32"}, true},
  };
  static constexpr std::size_t kSizes[] = {(5 << 20) + 3, (40 << 20) + 5};

  // The upgrade file of a random image of `size` bytes: crc32, section 1024, trailer.
  std::string build(std::size_t size) {
    image_ = manyRandomBytes(size, static_cast<unsigned>(size));
    put("fw.bin", image_);
    EXPECT_EQ(run({"-n", "fw.bin", "-t", "crc32", "-s", "1024"}).status, 0);
    return finalNameOf("fw.bin", "crc32", image_);
  }

  // The checker extracting the file to `image`, with the fault injector's settings if any.
  RunResult extract(const std::string& file, const Way& way, const std::string& image,
                    const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    std::vector<std::string> command = programCommand();
    command.back() = checkerProgram().string();
    if (way.piped) command.insert(command.begin(), {"sh", "-c", "< \"$0\" \"$@\"", file});
    command.insert(command.end(), way.options.begin(), way.options.end());
    command.insert(command.end(), {"-x", image, way.piped ? "-" : file});
    RunOptions options = here();
    if (!settings.empty()) options.environment = withFaultInjector(settings);
    return lineFeedsOnly(runCommand(command, options));
  }

  // The line that reports the extracted image.
  static std::string writtenLine(const std::string& file, const Way& way, std::size_t size,
                                 const std::string& image) {
    return (way.piped ? "-" : file) + ": " + std::to_string(size) + " image bytes written to " +
           image + "\n";
  }

  ByteVector image_;
};

// What the report says was written is what the image holds, byte for byte; a writer that
// lost bytes while saying it wrote them leaves no image.
TEST_F(RobustLargeExtract, ExtractedImageHoldsWhatTheReportSays) {
  for (const std::size_t size : kSizes) {
    const std::string file = build(size);
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::to_string(size) + " " + way.what);
      RunResult r = extract(file, way, "image.out");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with(writtenLine(file, way, size, "image.out"))) << r.out;
      EXPECT_TRUE(holds("image.out", image_));
      fs::remove(dir_ / "image.out");
      if (!faultInjectionReaches()) continue;

      put("image.out", bytesOf("the previous image"));
      r = extract(file, way, "image.out",
                  {{"TARVELMINT_LOSE_WRITE_IN", "/.image.out.tarvelmint-"}});
      EXPECT_EQ(r.status, 2);
      const std::string masked = withRandomPartsMasked(r.err);
      EXPECT_TRUE(masked.starts_with("tarvelmint-check: write .image.out.tarvelmint-XXXXXX: "))
          << r.err;
      // From standard input the first write is one of the bytes kept of it.
      const std::uintmax_t expected = way.piped ? fs::file_size(dir_ / file) : size;
      EXPECT_TRUE(masked.ends_with(" of " + std::to_string(expected) + " bytes reached the file\n"))
          << r.err;
      EXPECT_FALSE(r.out.ends_with(writtenLine(file, way, size, "image.out"))) << r.out;
      EXPECT_EQ(get("image.out"), bytesOf("the previous image"));
      expectOnly({"fw.bin", file, "image.out"});
      fs::remove(dir_ / "image.out");
    }
    fs::remove(dir_ / file);
  }
}

// A write of the image that fails is reported as the failed write it is, never as a file that
// changed while it was read (the pass it stopped read fewer bytes): injected, and a full disk.
TEST_F(RobustLargeExtract, FailedWriteOfTheImageIsReportedAsAFailedWrite) {
  const fs::path mount = dir_ / "small";
  fs::create_directory(mount);
  const bool mounted = std::system(("mount -t tmpfs -o size=4m tarvelmint-full " +
                                    shellWord(mount) + " 2> /dev/null")
                                       .c_str()) == 0;
  if (!faultInjectionReaches() && !mounted) {
    GTEST_SKIP() << "neither fault injection nor a small tmpfs (needs root) here";
  }
  for (const std::size_t size : kSizes) {
    const std::string file = build(size);
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::to_string(size) + " " + way.what);
      if (faultInjectionReaches()) {
        const RunResult r = extract(file, way, "image.out",
                                    {{"TARVELMINT_FAIL_WRITE_IN", "/.image.out.tarvelmint-"}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(withRandomPartsMasked(r.err),
                  "tarvelmint-check: write .image.out.tarvelmint-XXXXXX: Input/output error\n");
        expectOnly({"fw.bin", file, "small"});
      }
      if (mounted) {
        const RunResult r = extract(file, way, "small/image.out");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        expectFailureText(withRandomPartsMasked(r.err),
                          "tarvelmint-check: write small/.image.out.tarvelmint-XXXXXX: ",
                          "No space left on device");
        EXPECT_EQ(std::distance(fs::directory_iterator(mount), {}), 0);
      }
    }
    fs::remove(dir_ / file);
  }
  if (mounted) {
    EXPECT_EQ(std::system(("umount " + shellWord(mount)).c_str()), 0);
  }
}

// A thread that cannot be started (a process limit): each program does that work on its own
// thread, with the same result, and a terminating signal still ends the run and removes the
// temporary image.
TEST_F(RobustLargeExtract, ThreadThatCannotStartLeavesTheWorkToTheRunsOwnThread) {
  if (!faultInjectionReaches()) GTEST_SKIP() << "fault injection needs the Linux build";
  // An emulator such as qemu-x86_64 starts the program's threads with the same call, so the
  // preloaded failure would stop the emulator instead of the program.
  if (std::getenv("TARVELMINT_RUNNER") != nullptr) GTEST_SKIP() << "threads of the runner";
  const std::size_t size = kSizes[1];
  const std::string file = build(size);
  const std::pair<std::string, std::string> noThreads{"TARVELMINT_FAIL_THREADS", "1"};
  fs::remove(dir_ / file);
  RunResult r = runHooked({"-n", "fw.bin", "-t", "crc32", "-s", "1024"}, {noThreads});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "fw.bin " + std::to_string(size) + " crc32 " + file.substr(13, 8) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(holds(file, referenceLayout(image_, "crc32", false, 1024, true)));
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    r = extract(file, way, "image.out", {noThreads});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(writtenLine(file, way, size, "image.out"))) << r.out;
    EXPECT_TRUE(holds("image.out", image_));
    fs::remove(dir_ / "image.out");

    // Signals are not left blocked by the thread that did not start.
    r = extract(file, way, "image.out",
                {noThreads, {"TARVELMINT_TERM_AT_CLOSE", "/.image.out.tarvelmint-"}});
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    expectOnly({"fw.bin", file});
  }
}

// A name that holds a line break or another control character cannot fake a line: the text
// output shows it escaped and marked by a leading backslash, as the checksum tools of coreutils
// do; every other name as it is. JSON escapes names its own way.
TEST_F(Robust, NamesWithControlCharactersPrintOnOneLine) {
  if (hasRunner()) GTEST_SKIP() << "Windows names hold no control characters";
  struct Case {
    std::string name;
    std::string shown;  // in the text output
    std::string json;   // in the JSON object, as before
  };
  const Case cases[] = {
      {"fw\nx.bin", "\\fw\\nx.bin", "fw\\nx.bin"},
      {"fw.bin: ok\rx.bin", "\\fw.bin: ok\\rx.bin", "fw.bin: ok\\rx.bin"},
      {"tab\t.bin", "\\tab\\t.bin", "tab\\t.bin"},
      {"esc\x1b[31m\x7f.bin", "\\esc\\x1b[31m\\x7f.bin", "esc\\u001b[31m\\u007f.bin"},
      {"back\\slash\n.bin", "\\back\\\\slash\\n.bin", "back\\\\slash\\n.bin"},
      {"\\lead.bin", "\\lead.bin", "\\\\lead.bin"},
      {"plain back\\slash.bin", "plain back\\slash.bin", "plain back\\\\slash.bin"},
      {"blank and \u00fc.bin", "blank and \u00fc.bin", "blank and \u00fc.bin"},
  };
  const ByteVector image = bytesOf({1, 2, 3});
  const std::string ok =
      ": ok: sum32, section 0, little-endian, trailer, 3 image bytes; one record, "
      "taken as the image and its trailer (the first record of a longer file "
      "reads the same)\n";
  RunOptions checker = here();
  checker.program = checkerProgram();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    put(c.name, image);
    RunResult r = run({"-n", c.name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.shown + " 3 sum32 06000000\n");
    // The built file under the image's name, whatever part of it the base name took.
    fs::remove(dir_ / c.name);
    const std::string file = c.name + ".sum32[06000000]";
    ASSERT_EQ(files().size(), 1u);
    fs::rename(dir_ / *files().begin(), dir_ / file);
    ASSERT_EQ(get(file), bytesOf({1, 2, 3, 6, 0, 0, 0}));
    const std::string shown = c.shown + ".sum32[06000000]";

    r = runProgram({"-x", c.name, file}, checker);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown + ok + shown + ": 3 image bytes written to " + c.shown + "\n");
    EXPECT_EQ(get(c.name), image);
    r = runProgram({"--json", file}, checker);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("{\"file\":\"" + c.json + ".sum32[06000000]\",")) << r.out;

    // A bad file's findings: each line about the file starts with its name.
    r = runProgram({"-a", "0", "-s", "1", file}, checker);
    EXPECT_EQ(r.status, 1);
    std::istringstream lines(r.out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      EXPECT_TRUE(line.starts_with(shown + ": ")) << line;
    }
    EXPECT_EQ(count, 4) << r.out;
    // Diagnostics stay one line.
    r = runProgram({"missing" + c.name}, checker);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    r = run({"-n", "missing" + c.name});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    fs::remove(dir_ / file);
    fs::remove(dir_ / c.name);
  }
}

}  // namespace
}  // namespace tarvelmint::testing
