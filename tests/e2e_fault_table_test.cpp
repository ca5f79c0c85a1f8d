// End-to-end: one table of system-call failures, made by the programs' own fault layer (the
// TARVELMINT_FAULTS table), so that it runs for every build: the Linux programs, the Windows
// programs under Wine, and the sanitizer builds that no preloaded library reaches. Each failure
// is reported as what it is, and no final name ever stands on bytes that did not all arrive.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_check_fixture.h"
#include "temporary_names.h"

namespace tarvelmint::testing {
namespace {

constexpr std::size_t kSmall = 100'000;
// Large enough to be written by a thread of its own, and no whole number of 1 MiB batches.
constexpr std::size_t kLarge = (40 << 20) + 5;

// The checksum as the final name shows it, little-endian.
std::string checksumText(std::uint32_t checksum) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", (checksum >> (8 * i)) & 0xff);
    text += digits;
  }
  return text;
}

// "FINAL" in text as the final name.
std::string withFinal(std::string text, const std::string& final) {
  if (const std::size_t at = text.find("FINAL"); at != std::string::npos) {
    text.replace(at, 5, final);
  }
  return text;
}

class FaultTable : public CheckEndToEnd {
 protected:
  RunOptions withFaults(const std::string& faults) {
    RunOptions options = here();
    options.environment = {{"TARVELMINT_FAULTS", faults}};
    return options;
  }
};

// What one failure does to a run.
struct FaultCase {
  const char* what;
  std::size_t size;    // of the image
  std::string faults;  // the TARVELMINT_FAULTS table
  int status;
  bool reportLine;     // the report line (the builder) or the verdict (the checker) is printed
  bool onErr;          // the failure's text is on standard error, else after the report line
  std::string text;    // the failure's text up to its reason ("FINAL": the final name)
  std::string reason;  // on Linux
  bool named;          // the file has its final name, complete and right
};

TEST_F(FaultTable, BuilderReportsEachFailureAsWhatItIs) {
  const std::string kWork = "t.bin.sum32";
  const FaultCase cases[] = {
      {"full disk", kSmall, "write=nospace@" + kWork, 2, false, true,
       "tarvelmint: write t.bin.sum32: ", "No space left on device", false},
      {"full disk, written behind", kLarge, "write=nospace@" + kWork, 2, false, true,
       "tarvelmint: write t.bin.sum32: ", "No space left on device", false},
      {"sync", kSmall, "sync=io@" + kWork, 2, false, true,
       "tarvelmint: write t.bin.sum32: ", "Input/output error", false},
      {"close", kSmall, "close=io@" + kWork, 1, true, false,
       "close t.bin.sum32: ", "Input/output error", false},
      {"rename", kSmall, "rename=io@" + kWork, 1, true, false,
       "重命名文件出错： rename t.bin.sum32 FINAL: ", "Input/output error", false},
      {"no thread", kLarge, "thread=again", 0, true, false, "", "", true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ByteVector image = manyRandomBytes(c.size, static_cast<unsigned>(c.size));
    put("t.bin", image);
    const std::string checksum = checksumText(referenceChecksum("sum32", image));
    const std::string final = kWork + "[" + checksum + "]";
    const RunResult r =
        lineFeedsOnly(runProgram({"-n", "t.bin", "-s", "1000"}, withFaults(c.faults)));
    EXPECT_EQ(r.status, c.status);
    const std::string line = "t.bin " + std::to_string(c.size) + " sum32 " + checksum + "\n";
    EXPECT_EQ(r.out.starts_with(line), c.reportLine) << r.out;
    if (c.text.empty()) {
      EXPECT_EQ(r.out, line);
      EXPECT_EQ(r.err, "");
    } else {
      expectFailureText(c.onErr ? r.err : r.out, withFinal(c.text, final), c.reason);
    }
    EXPECT_EQ(files(), (std::set<std::string>{"t.bin", c.named ? final : kWork}));
    if (c.named) {
      EXPECT_TRUE(get(final) == referenceLayout(image, "sum32", false, 1000, true));
    }
    for (const std::string& name : files()) {
      if (name != "t.bin") fs::remove(dir_ / name);
    }
  }
}

TEST_F(FaultTable, CheckerExtractionReportsEachFailureAsWhatItIs) {
  const std::string kTemporary = ".img.out.tarvelmint-";
  const std::string kText = "tarvelmint-check: write .img.out.tarvelmint-XXXXXX: ";
  // Small images are written from the temporary file's buffer after the verdict.
  const FaultCase cases[] = {
      {"full disk", kSmall, "write=nospace@" + kTemporary, 2, true, true, kText,
       "No space left on device", false},
      {"full disk, written behind", kLarge, "write=nospace@" + kTemporary, 2, false, true, kText,
       "No space left on device", false},
      {"sync", kSmall, "sync=io@" + kTemporary, 2, true, true, kText, "Input/output error", false},
      {"close", kSmall, "close=io@" + kTemporary, 2, true, true,
       "tarvelmint-check: close .img.out.tarvelmint-XXXXXX: ", "Input/output error", false},
      {"rename", kSmall, "rename=io@" + kTemporary, 2, true, true,
       "tarvelmint-check: rename .img.out.tarvelmint-XXXXXX img.out: ", "Input/output error",
       false},
      {"no thread", kLarge, "thread=again", 0, true, false, "", "", true},
  };
  const ByteVector old = bytesOf("the previous image");
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ByteVector image = manyRandomBytes(c.size, static_cast<unsigned>(c.size) + 1);
    const std::string file = build("fw.bin", image, {"-t", "crc32", "-s", "1024"});
    for (const bool given : {false, true}) {
      SCOPED_TRACE(given ? "layout given" : "layout found");
      put("img.out", old);
      std::vector<std::string> args{"-x", "img.out", file};
      if (given) args.insert(args.begin(), {"-s", "1024", "-a", "1", "-e", "little"});
      RunOptions options = withFaults(c.faults);
      options.program = checkerProgram();
      const RunResult r = lineFeedsOnly(runProgram(args, options));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out.starts_with(file + ": ok: crc32, section 1024"), c.reportLine) << r.out;
      const std::string written =
          file + ": " + std::to_string(c.size) + " image bytes written to img.out\n";
      EXPECT_EQ(r.out.ends_with(written), c.named) << r.out;
      if (c.text.empty()) {
        EXPECT_EQ(r.err, "");
      } else {
        expectFailureText(withRandomPartsMasked(r.err), c.text, c.reason);
      }
      EXPECT_TRUE(get("img.out") == (c.named ? image : old));
      EXPECT_EQ(files(), (std::set<std::string>{"fw.bin", file, "img.out"}));
    }
    fs::remove(dir_ / file);
  }
}

}  // namespace
}  // namespace tarvelmint::testing
