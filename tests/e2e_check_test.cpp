// End-to-end: tarvelmint-check on files that tarvelmint built, intact, damaged and renamed, and
// on inputs that are no upgrade file at all.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "e2e_check_fixture.h"
#include "temporary_names.h"

namespace tarvelmint::testing {
namespace {

// Puts a space after each word, the last one included, which is harmless because the result is
// used only as trace text for a failing case.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += word + " ";
  return text;
}

// Runs the help first and keeps its text, then uses that text as the expected tail of each usage
// error. Statuses are part of the contract here: 0 for help and version, 2 for arguments the
// checker refuses, and standard error stays empty in all of them.
TEST_F(CheckEndToEnd, HelpAndUsageErrors) {
  RunResult r = check({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("usage: tarvelmint-check [-h|--help] [-t|--type \"<value>\"]"))
      << r.out;
  EXPECT_NE(r.out.find("(版本 " TARVELMINT_VERSION ")"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\n\n")) << r.out;
  EXPECT_EQ(r.err, "");
  // The help ends in three line feeds and a usage error in two, so one character is dropped to get
  // the text that must follow an error message. With the full help text, the exact comparisons in
  // the loop below would fail by one line feed.
  const std::string usage = r.out.substr(0, r.out.size() - 1);

  // The file exists so that each case naming it fails for its arguments and not because the file
  // cannot be opened.
  put("a.bin.crc32", bytesOf({1, 2, 3}));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "[FILE...] is required"},
      {{"-t", "crc32"}, "[FILE...] is required"},
      {{"-q", "a.bin.crc32"}, "unknown arguments -q"},
      {{"-s", "abc", "a.bin.crc32"}, "[-s|--section] bad integer value [abc]"},
      {{"-e", "BIG", "a.bin.crc32"}, "[-e|--en] must be little or big, not [BIG]"},
      {{"-a", "2", "a.bin.crc32"}, "[-a|--addcheck] must be 1 or 0, not [2]"},
      {{"-x", "img", "a.bin.crc32", "a.bin.crc32"}, "[-x|--extract] takes exactly one FILE, not 2"},
  };
  for (const auto& [args, message] : cases) {
    r = check(args);
    EXPECT_EQ(r.status, 2) << message;
    // An exact comparison: the message comes first, then the whole usage text, both on standard
    // output, so a script that reads only standard error sees nothing.
    EXPECT_EQ(r.out, message + "\n" + usage);
    EXPECT_EQ(r.err, "");
  }
  // The last case asked for an extraction to img. The unchanged directory shows that a refused
  // command line creates no image.
  EXPECT_EQ(files(), std::set<std::string>{"a.bin.crc32"});

  // The version, alone on standard output, whatever else is on the command line.
  for (const auto& args : {std::vector<std::string>{"--version"}, {"-V", "-q", "a.bin.crc32"}}) {
    // The second command line also carries -q, which gave status 2 in the cases above; with -V
    // beside it the run must print the version and succeed.
    r = check(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tarvelmint-check " TARVELMINT_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
}

// One combination of build options together with the size of the image to build from. Section 0
// means that the image is not cut into chunks, so there are no chunk checksums, and trailer tells
// whether a checksum of the image ends the file.
struct RoundTrip {
  std::string type;
  bool big = false;
  std::int64_t section = 0;
  bool trailer = true;
  std::size_t imageSize = 0;
};

// Builds the layout part of an ok line independently of the checker, so the test can compare whole
// lines. For crc32, section 1000 and 4096 bytes with a trailer it gives "crc32, section 1000,
// little-endian, trailer, 4096 image bytes in 5 chunks".
std::string layoutWords(const RoundTrip& c) {
  std::string words = c.type + ", section " + std::to_string(c.section) + ", " +
                      (c.big ? "big-endian" : "little-endian") +
                      (c.trailer ? ", trailer, " : ", no trailer, ");
  words += std::to_string(c.imageSize) + " image byte" + (c.imageSize == 1 ? "" : "s");
  // Section 0 has no chunks, so the chunk words are left out; this test also keeps the division
  // below from dividing by zero.
  if (c.section > 0) {
    const auto s = static_cast<std::uint64_t>(c.section);
    // Rounds up, because a shorter last chunk still counts. 4096 bytes in sections of 1000 give 4
    // full chunks and a rest of 96, so 5; 3000 bytes give exactly 3; an empty image gives 0,
    // printed as "0 chunks"; and a section of 1 << 62 gives 0 + 1 = 1.
    const std::uint64_t chunks = c.imageSize / s + (c.imageSize % s != 0 ? 1 : 0);
    words += " in " + std::to_string(chunks) + " chunk" + (chunks == 1 ? "" : "s");
  }
  return words;
}

// Builds a file for each combination of kind, byte order, trailer, section and size, and checks it
// twice: once with the full layout given, where the output must match exactly, and once with as
// few options as the layout allows, where the extracted image must equal the one built from. The 2
// x 2 x 2 outer combinations with 8 section and size pairs each make 64 cases.
TEST_F(CheckEndToEnd, WhatTarvelmintBuiltChecksGoodAndGivesTheImageBack) {
  std::vector<RoundTrip> cases;
  for (const char* type : {"sum32", "crc32"}) {
    for (const bool big : {false, true}) {
      for (const bool trailer : {true, false}) {
        // 4096 image bytes: an exact multiple of 1, 16 and 1024, not of 1000.
        for (const std::int64_t section : {0LL, 1LL, 16LL, 1000LL, 1024LL, 1LL << 62}) {
          cases.push_back({type, big, section, trailer, 4096});
        }
        // 3000 bytes are exactly three chunks of 1000, so the last chunk is full here, whereas
        // 4096 bytes leave a last chunk of 96.
        cases.push_back({type, big, 1000, trailer, 3000});
        // An empty image makes no chunk at all: the file is the 4 byte trailer alone, or has no
        // bytes when the trailer is off too.
        cases.push_back({type, big, 1024, trailer, 0});
      }
    }
  }
  unsigned seed = 0;
  for (const RoundTrip& c : cases) {
    const std::string options = "-t " + c.type + (c.big ? " -e big" : " -e little") + " -s " +
                                std::to_string(c.section) + " -a " + (c.trailer ? "1" : "0");
    SCOPED_TRACE(options + ", image of " + std::to_string(c.imageSize));
    const ByteVector image = randomBytes(c.imageSize, ++seed);
    const std::string file = build("fw.bin", image,
                                   {"-t", c.type, "-e", c.big ? "big" : "little", "-s",
                                    std::to_string(c.section), "-a", c.trailer ? "1" : "0"});

    // With the layout given: exactly that layout, checked good.
    std::vector<std::string> args{"-t", c.type,
                                  "-e", c.big ? "big" : "little",
                                  "-s", std::to_string(c.section),
                                  "-a", c.trailer ? "1" : "0",
                                  file};
    RunResult r = check(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, file + ": ok: " + layoutWords(c) + "\n");
    EXPECT_EQ(r.err, "");

    // Without options, except the layouts no checksum shows: found, and the same image.
    args = {file};
    // With section 0 and no trailer the file is the bare image and holds no checksum of its own,
    // so both settings are given instead of leaving them to be found. The next condition may
    // replace these arguments again, so the order of the two matters for a case that meets both.
    if (c.section <= 0 && !c.trailer) args = {"-s", "0", "-a", "0", file};
    if (c.imageSize == 0 && !c.trailer) args = {"-a", "0", file};
    if (c.imageSize == 0 && c.trailer && c.type == "sum32") {
      // 4 zero bytes: also 1 to 3 zero image bytes with their trailer cut, or 4 without one.
      r = check({"-x", "image.out", file});
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      // The five images have 0, 1, 2, 3 and 4 zero bytes: the empty image that was built, the
      // three readings with a cut trailer, and the one that takes all 4 bytes as image. Since they
      // differ, the checker must refuse to choose.
      EXPECT_NE(r.err.find(": 5 readings fit and give 5 different images:\n"), std::string::npos)
          << r.err;
      // An ambiguous file must leave no image.out behind, although -x was given.
      EXPECT_EQ(files(), (std::set<std::string>{"fw.bin", file}));
      args = {"-s", "0", "-a", "1", file};
    }
    // Puts -x and its value just before the last argument. This relies on the file being last in
    // each argument list assigned above.
    args.insert(args.end() - 1, {"-x", "image.out"});
    r = check(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string written =
        file + ": " + std::to_string(c.imageSize) + " image bytes written to image.out\n";
    // True only when the image spans more than one chunk. Section 1 with 4096 bytes qualifies;
    // section 0, the empty image and section 1 << 62 go to the other branch, where for instance
    // the single chunk reads the same under a section of 4096 as under the huge one.
    if (c.section > 0 && c.imageSize > static_cast<std::size_t>(c.section)) {
      // Several records of random bytes: nothing but the layout built reads them.
      EXPECT_EQ(r.out, file + ": ok: " + layoutWords(c) + "\n" + written);
    } else {
      // One chunk or none: any layout that reads the same image will do.
      EXPECT_TRUE(r.out.starts_with(file + ": ok: " + c.type + ", ")) << r.out;
      EXPECT_NE(r.out.find(", " + std::to_string(c.imageSize) + " image bytes"), std::string::npos)
          << r.out;
      EXPECT_TRUE(r.out.ends_with(written)) << r.out;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(get("image.out") == image);
    EXPECT_EQ(files(), (std::set<std::string>{"fw.bin", file, "image.out"}));
    // The final name contains a checksum, so the next case usually builds under another name.
    // Without removing both files, leftovers would break the exact directory comparisons of the
    // next case.
    fs::remove(dir_ / file);
    fs::remove(dir_ / "image.out");
  }
}

// Leading zeros tell little about the layout: under sum32 a chunk of zeros has a zero checksum, so
// many section sizes agree with that part of the file. The finder has to settle the section, byte
// order and trailer from the random data that follows, and must arrive at the layout that was
// built.
TEST_F(CheckEndToEnd, ZeroPaddedImagesAreFoundWithoutOptionsAndGiveTheImageBack) {
  struct Padded {
    std::size_t zeros;
    std::size_t data;
    std::vector<std::string> options;  // of the build; the check is given none
    std::string layout;                // as the ok line names it
  };
  // The amounts place the end of the zeros differently against the chunks. 16380 zeros with
  // section 1024 end 4 bytes before the end of chunk 15, 200000 zeros with section 4096 end 3392
  // bytes into chunk 48, and 16 << 20 zeros fill exactly 16384 chunks of 1024.
  const Padded cases[] = {
      {16384, 100000, {}, "sum32, section 0, little-endian, trailer"},
      {16380, 100000, {"-s", "1024"}, "sum32, section 1024, little-endian, trailer"},
      {200000, 300000, {"-s", "4096", "-e", "big"}, "sum32, section 4096, big-endian, trailer"},
      {16 << 20, 65536, {"-s", "1024"}, "sum32, section 1024, little-endian, trailer"},
      {16384, 100000, {"-t", "crc32"}, "crc32, section 0, little-endian, trailer"},
      {200000,
       300000,
       {"-t", "crc32", "-s", "4096", "-a", "0"},
       "crc32, section 4096, little-endian, no trailer"},
      {16 << 20, 65536, {"-t", "crc32"}, "crc32, section 0, little-endian, trailer"},
  };
  unsigned seed = 0;
  for (const Padded& c : cases) {
    SCOPED_TRACE(std::to_string(c.zeros) + " zeros, " + joined(c.options));
    ByteVector image(c.zeros, std::byte{0});
    const ByteVector data = randomBytes(c.data, ++seed);
    image.insert(image.end(), data.begin(), data.end());
    const std::string file = build("fw.bin", image, c.options);
    const RunResult r = check({"-x", "image.out", file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Compares only up to the image size. The chunk count and the line about the written image are
    // left open, and the image comparison below covers the content.
    EXPECT_TRUE(r.out.starts_with(file + ": ok: " + c.layout + ", " + std::to_string(image.size()) +
                                  " image bytes"))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(get("image.out") == image);
    fs::remove(dir_ / file);
    fs::remove(dir_ / "image.out");
  }
}

// Shows the role of the checksum text in the file name: it decides between layouts that the bytes
// alone allow, and when even the name agrees with several different images the checker stops with
// status 2 until the options choose one.
TEST_F(CheckEndToEnd, TheNameTextPicksTheLayoutAmongThoseThatFit) {
  // An upgrade file wrapped once more as a plain image: its own records fit, but the name
  // holds the checksum of the whole file.
  const ByteVector image = randomBytes(5000, 3);
  const std::string inner = build("fw.bin", image, {"-s", "1024"});
  const ByteVector innerBytes = get(inner);
  // Section 0 without a trailer adds nothing, so the outer file has the same 5024 bytes as the
  // inner one: 5000 image bytes, 5 chunk checksums of 4 bytes and a 4 byte trailer. Only the text
  // in the name differs, and so only the name can make the two checks give different answers.
  const std::string outer = build(inner, innerBytes, {"-s", "0", "-a", "0"});
  RunResult r = check({"-x", "image.out", outer});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, outer + ": ok: sum32, section 0, little-endian, no trailer, 5024 image bytes\n" +
                       outer + ": 5024 image bytes written to image.out\n");
  EXPECT_TRUE(get("image.out") == innerBytes);
  // The inner file itself is still read by its own records.
  r = check({inner});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, inner +
                       ": ok: sum32, section 1024, little-endian, trailer, 5000 image bytes "
                       "in 5 chunks\n");

  // Two layouts fit these 9 bytes; only one gives the checksum in the name. But the file
  // ends in zeros, which sum to nothing: the same file cut inside its last checksum, with 1 to
  // 3 more zero image bytes, agrees with the name as well.
  const std::string small =
      build("small.bin", bytesOf({0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}),
            {"-s", "8", "-a", "0"});
  // The file has 8 + 4 + 1 + 4 = 17 bytes. The four images are the 9 bytes as built and the same
  // bytes followed by 1, 2 or 3 more zeros, for which the last checksum would have only 3, 2 or 1
  // bytes left in the file.
  r = check({small});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("tarvelmint-check: " + small +
                                ": 7 readings fit and give 4 different images:\n" +
                                "tarvelmint-check: " + small +
                                ":   sum32, section 8, little-endian, no trailer: 9 image bytes in "
                                "2 chunks\n"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(": give -s and -a to choose one\n")) << r.err;
  // Giving both settings removes the doubt, and the cut readings no longer count against the
  // complete one.
  r = check({"-s", "8", "-a", "0", small});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(
      r.out,
      small + ": ok: sum32, section 8, little-endian, no trailer, 9 image bytes in 2 chunks\n");
}

// Separates the number of layouts from the number of images. Several layouts that read out the
// same bytes are a success, because the extracted image does not depend on the choice; layouts
// that read out different bytes are ambiguous.
TEST_F(CheckEndToEnd, LayoutsThatGiveTheSameImageAreOneAnswer) {
  // Sections 7 and 10 without a trailer both read out the same 12 bytes.
  put("same.sum32", bytesOf({0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Both readings are in the 20 bytes. Section 7 ends its first chunk before bytes 0, 0, 0, 2, a
  // big-endian 2; section 10 ends its first chunk before 2, 0, 0, 0, a little-endian 2. Each first
  // chunk holds the two 01 bytes, which sum to 2. The rest is a zero chunk of 5 or 2 bytes with a
  // zero checksum, so both images have 12 bytes.
  const RunResult r = check({"-a", "0", "-x", "image.out", "same.sum32"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The layouts are listed with the smaller section first, and the ok line repeats the first one
  // listed, so the order of this list is part of the output.
  EXPECT_EQ(r.out,
            "same.sum32: 2 layouts fit and give the same image:\n"
            "same.sum32:   sum32, section 7, big-endian, no trailer\n"
            "same.sum32:   sum32, section 10, little-endian, no trailer\n"
            "same.sum32: ok: sum32, section 7, big-endian, no trailer, 12 image bytes in 2 chunks\n"
            "same.sum32: 12 image bytes written to image.out\n");
  EXPECT_TRUE(get("image.out") == bytesOf({0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}));
  // For machines: ok, and both layouts listed.
  const RunResult json = check({"-a", "0", "--json", "same.sum32"});
  EXPECT_EQ(json.status, 0) << json.out << json.err;
  EXPECT_NE(json.out.find("\"verdict\":\"ok\",\"kind\":\"sum32\",\"section\":7,"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"layouts\":[{\"kind\":\"sum32\",\"section\":7,"), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("},{\"kind\":\"sum32\",\"section\":10,"), std::string::npos) << json.out;

  // 12 zero bytes in one chunk: 14 layouts fit, which read out 16, 12, 8 or 4 zeros, and 4
  // cut readings 4 more.
  const std::string zeros = build("zeros.bin", ByteVector(12), {"-s", "27"});
  // The file is 20 zero bytes: 12 of the image, a chunk checksum and a trailer. Section 0 with a
  // trailer reads 16 image bytes, while section 1 without one reads four records of 5 bytes and so
  // 4 image bytes. The four lengths and the four cut readings add up to 8 images.
  const RunResult several = check({zeros});
  EXPECT_EQ(several.status, 2);
  EXPECT_TRUE(several.err.starts_with("tarvelmint-check: " + zeros +
                                      ": 18 readings fit and give 8 different images:\n"))
      << several.err;
}

// One flipped bit leaves no layout in which all checksums agree. The checker must still name the
// layout that was built, as the nearest one, and report the damage in its terms with status 1,
// instead of listing errors under some other layout.
TEST_F(CheckEndToEnd, ADamagedFileIsReadInTheLayoutWithTheFewestBadRecords) {
  const ByteVector image = randomBytes(20000, 14);
  const std::string file = build("fw.bin", image, {"-t", "crc32", "-s", "1024", "-a", "0"});
  ByteVector bytes = get(file);
  // A record is 1024 image bytes and a 4 byte checksum, so chunk 14 starts at file offset 14 *
  // 1028 = 14392 and the flipped bit is in its image byte 100. In the image, that chunk begins at
  // 14 * 1024 = 14336, the first number of the expected range.
  bytes[14 * 1028 + 100] ^= std::byte{1};
  put(file, bytes);
  const RunResult r = check({file});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::vector<std::string> lines = linesAbout(r.out, file);
  // An assertion that stops the test, since the lines below are read by index up to 3.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0],
            "no crc32 layout fits; the nearest is crc32, section 1024, little-endian, no trailer");
  EXPECT_TRUE(lines[1].starts_with("chunk 14 bad: image bytes 14336..15359")) << lines[1];
  // Without a trailer the name carries the checksum of the image. The flipped image byte changes
  // that checksum as well, so the name disagrees in addition to the one bad chunk.
  EXPECT_EQ(lines[3],
            "bad: crc32, section 1024, little-endian, no trailer, 20000 image bytes in 20 chunks: "
            "1 bad chunk, name text disagrees");
}

// When the given options make an intact file bad, the summary must end with a hint that names the
// options to drop and the values found instead. The file is built with section 4096 and the
// defaults, which are little-endian with a trailer.
TEST_F(CheckEndToEnd, AGivenSettingThatAnotherLayoutDoesWithoutIsNamed) {
  const std::string file = build("fw.bin", randomBytes(20000, 4), {"-s", "4096"});
  struct Given {
    std::vector<std::string> options;
    std::string ending;
  };
  // Only the settings that differ from the file may appear in the hint. In the second case -a 1
  // matches the file and is not mentioned; in the third both -s and -e differ, so both are named
  // together with their values.
  const Given cases[] = {
      {{"-s", "1024"}, "; checks ok as section 4096 without -s\n"},
      {{"-s", "1024", "-a", "1"}, "; checks ok as section 4096 without -s\n"},
      {{"-s", "1024", "-a", "1", "-e", "big"},
       "; checks ok as section 4096, little-endian without -s and -e\n"},
      {{"-a", "0"}, "; checks ok as trailer without -a\n"},
  };
  for (const Given& c : cases) {
    SCOPED_TRACE(joined(c.options));
    std::vector<std::string> args = c.options;
    args.push_back(file);
    const RunResult r = check(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(file + ": ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.ending)) << r.out;
  }
  // Right options: nothing to say.
  const RunResult r = check({"-s", "4096", file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Whether a thread of the process waits to write into a pipe.
bool waitsOnPipe(pid_t pid) {
  std::error_code error;
  // With the error code a process that is already gone gives an empty loop instead of an
  // exception, and the answer is false.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "wchan");
    std::string wchan;
    std::getline(in, wchan);
    // On Linux, wchan names the kernel function a thread sleeps in. Each thread is looked at
    // because the one that writes need not be the main one; a file that cannot be read leaves the
    // string empty and does not match.
    if (wchan.find("pipe_write") != std::string::npos) return true;
  }
  return false;
}

// Holds the checker still at a known point between two passes over the file, changes the file, and
// lets it go on. The check must then stop with status 2 instead of giving a verdict that mixes old
// and new bytes, both when the file got shorter and when its size stayed the same.
TEST_F(CheckEndToEnd, AFileThatChangesBetweenPassesStopsTheCheck) {
  // A damaged file: the finder's pass and the pass that picks the nearest layout, then a line
  // on standard output, then the check pass. Standard output is a full pipe, so the checker
  // waits at that line until the file has been changed.
  const ByteVector image = randomBytes(20000, 9);
  const std::string file = build("fw.bin", image, {"-t", "crc32", "-s", "1024", "-a", "0"});
  ByteVector damaged = get(file);
  // Flips a bit in the first byte of chunk 5, because the line the checker is to be held at is
  // printed for a file in which no layout fits.
  damaged[5 * 1028] ^= std::byte{0x80};
  const ByteVector repaired = get(file);
  for (const bool shrink : {false, true}) {
    SCOPED_TRACE(shrink ? "shrunk" : "repaired in place");
    // Each round starts from the damaged file, since the round before left it repaired.
    put(file, damaged);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    // Counts the bytes that fill the pipe, so that later exactly this much has to be drained. The
    // writing end is set not to block, so the write that finds the pipe full fails and ends the
    // loop; afterwards the flag is cleared, as the checker has to block on this end and not get an
    // error.
    std::size_t filler = 0;
    const std::string block(4096, 'x');
    for (ssize_t n; (n = ::write(ends[1], block.data(), block.size())) > 0;) {
      filler += static_cast<std::size_t>(n);
    }
    ::fcntl(ends[1], F_SETFL, 0);
    RunOptions options = here();
    options.program = checkerProgram();
    options.standardOutput = ends[1];
    const Started started = startProgram({file}, options);
    ::close(ends[1]);
    bool waiting = false;
    // Polls for up to 6000 * 10 ms, about a minute, until a thread of the checker is seen blocked
    // on the pipe. Changing the file earlier could hit the first pass, which is not the case meant
    // here.
    for (int i = 0; i < 6000 && !waiting; ++i) {
      waiting = waitsOnPipe(started.pid);
      if (!waiting) ::usleep(10000);
    }
    EXPECT_TRUE(waiting);
    if (shrink) {
      // Cuts the file to half its size; the other branch writes back the intact bytes, which have
      // the same length as the damaged ones, so size alone cannot show that change.
      fs::resize_file(dir_ / file, damaged.size() / 2);
    } else {
      put(file, repaired);
    }
    std::string out;
    char buffer[4096];
    // Draining the filler makes room and wakes the checker. The last read may already take some of
    // its output, which is why the loop compares with at least the filler's size. The reading end
    // stays open until the program has finished, because closing it sooner could make the checker
    // fail on its output instead of on the changed file.
    while (out.size() < filler) {
      const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    const RunResult r = finishProgram(started);
    ::close(ends[0]);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "tarvelmint-check: " + file + ": the file changed while it was read\n");
  }
}

// A file large enough to be read ahead by a thread of its own, with the image of the
// finder's guess written by another: the same answers, the file changed meanwhile stops the
// check, and a terminating signal still removes the temporary image.
TEST_F(CheckEndToEnd, LargeFileReadAheadChecksAndStopsAsASmallOne) {
  // 40 << 20 is 41943040 bytes, which is 40960 chunks of 1024: the two numbers in the expected
  // summary.
  const ByteVector image = randomBytes(40 << 20, 90);
  const std::string file = build("fw.bin", image, {"-t", "crc32", "-s", "1024"});
  const std::string summary =
      "ok: crc32, section 1024, little-endian, trailer, 41943040 image "
      "bytes in 40960 chunks";
  // The first set gives the complete layout and the second gives none, so the image is written
  // once with the layout known from the start and once with the layout found on the way. Both must
  // give the same summary and image.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-s", "1024", "-a", "1", "-e", "little"}, {}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-x", "image.out", file});
    const RunResult r = check(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(linesAbout(r.out, file).front(), summary);
    EXPECT_TRUE(get("image.out") == image);
    fs::remove(dir_ / "image.out");
  }
  if (hasRunner()) return;  // fault injection and signals need the Linux build
  // The plain checks above have run by now; only the part that needs the fault injector is left
  // out when it does not take effect.
  if (!faultInjectionReaches()) return;

  const ByteVector original = get(file);
  // Runs the checker as check does, but with the fault injector set up in its environment by the
  // given settings.
  const auto hooked = [&](const std::vector<std::string>& args,
                          std::vector<std::pair<std::string, std::string>> settings) {
    RunOptions options = here();
    options.program = checkerProgram();
    options.environment = withFaultInjector(settings);
    return runProgram(args, options);
  };
  // Nothing is left beside the two files: no image, no temporary.
  const auto expectOnlyTheFiles = [&] {
    // Reads the directory itself, so that names starting with a dot count too; the temporary image
    // has such a name.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"fw.bin", file}));
  };
  // Two kinds of change, each with the layout given and found. The intact file has 41943040 +
  // 40960 * 4 + 4 = 42106884 bytes, so cutting it to 20000000 removes more than half.
  for (const char* how : {"truncate=20000000", "rewrite"}) {
    for (const bool given : {true, false}) {
      SCOPED_TRACE(std::string(how) + (given ? " given" : " found"));
      // The injected change spoils the file on disk, so the intact bytes are put back before each
      // run.
      put(file, original);
      std::vector<std::string> args;
      if (given) args = {"-s", "1024", "-a", "1", "-e", "little"};
      args.insert(args.end(), {"-x", "image.out", file});
      const RunResult r =
          hooked(args, {{"TARVELMINT_CHANGE_IMAGE", "/" + file}, {"TARVELMINT_CHANGE_HOW", how}});
      EXPECT_EQ(r.status, 2) << r.out;
      EXPECT_EQ(r.err, "tarvelmint-check: " + file + ": the file changed while it was read\n");
      expectOnlyTheFiles();
    }
  }
  put(file, original);
  // The signal comes while the reading thread is far into the file.
  const RunResult killed =
      hooked({"-x", "image.out", file}, {{"TARVELMINT_BEFORE_READ", "kill -TERM $PPID; sleep 1"}});
  EXPECT_EQ(killed.status, 128 + SIGTERM) << killed.err;
  expectOnlyTheFiles();
}

// Makes one damaged copy for each of the 56 * 8 = 448 bits and checks them all in one run with the
// layout given. The position of the flip then decides exactly which lines must appear: a chunk,
// the trailer, the name, or a combination of them.
TEST_F(CheckEndToEnd, EverySingleBitFlipIsNamedWhereItHappened) {
  // 40 image bytes in chunks of 16: records at 0, 20 and 40 (8 bytes), the trailer at 52.
  const ByteVector image = randomBytes(40, 77);
  const std::string original = build("fw.bin", image, {"-t", "crc32", "-s", "16"});
  const ByteVector file = get(original);
  ASSERT_EQ(file.size(), 56u);
  // The name ends in eight hex digits and a closing bracket, so the text starts 9 characters
  // before the end. The same cut is used in other tests of this file.
  const std::string text = original.substr(original.size() - 9, 8);

  std::vector<std::string> args{"-t", "crc32", "-s", "16", "-a", "1", "-e", "little"};
  std::vector<std::string> names;
  for (std::size_t at = 0; at < file.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      ByteVector flipped = file;
      flipped[at] ^= static_cast<std::byte>(1 << bit);
      // The position and the bit keep the names apart, and the original text stays in the
      // brackets, so the name still holds the checksum of the undamaged image.
      std::string name = "f";
      name += std::to_string(at) + "-" + std::to_string(bit) + ".crc32[" + text + "]";
      names.push_back(name);
      put(names.back(), flipped);
      args.push_back(names.back());
    }
  }
  const RunResult r = check(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names were added bit by bit for each byte, eight for each position, so dividing the index by
    // 8 gives back the offset: name 365 belongs to byte 45, bit 5.
    const std::size_t at = i / 8;
    const std::vector<std::string> lines = linesAbout(r.out, names[i]);
    SCOPED_TRACE(names[i] + ": " + joined(lines));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(
        lines.back().starts_with("bad: crc32, section 16, little-endian, trailer, 40 "
                                 "image bytes in 3 chunks: "));
    if (at < 52) {
      // Full records take 16 + 4 = 20 bytes. Offset 45 is in chunk 45 / 20 = 2, whose image bytes
      // are 32..39 because only 8 are left of the 40.
      const std::size_t chunk = at / 20;
      const std::string range =
          std::to_string(chunk * 16) + ".." + std::to_string(chunk == 2 ? 39 : chunk * 16 + 15);
      EXPECT_TRUE(lines[0].starts_with("chunk " + std::to_string(chunk) + " bad: image bytes " +
                                       range + ", file offset " + std::to_string(chunk * 20) +
                                       ", stored "));
      // A flipped image byte changes the image checksum too; a flipped checksum does not.
      const bool inChunk = at - chunk * 20 < (chunk == 2 ? 8u : 16u);
      // A flipped image byte gives three lines: chunk, trailer and summary. A flipped chunk
      // checksum gives two, since the image and its trailer still agree. The name is not reported
      // in either case, because it still equals the stored trailer.
      ASSERT_EQ(lines.size(), inChunk ? 3u : 2u);
      if (inChunk) {
        EXPECT_TRUE(lines[1].starts_with("trailer bad: file offset 52, stored " + text));
      }
      EXPECT_TRUE(lines.back().ends_with(inChunk ? ": 1 bad chunk, bad trailer" : ": 1 bad chunk"));
    } else {
      ASSERT_EQ(lines.size(), 3u);
      // The damage is in the stored trailer here, so the chunks are good and the computed value is
      // still the text in the name. The name is compared with the stored trailer, so it disagrees
      // as well and gets a line of its own.
      EXPECT_TRUE(lines[0].starts_with("trailer bad: file offset 52, stored ")) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(", computed " + text)) << lines[0];
      EXPECT_TRUE(lines[1].starts_with("name text " + text + " is not the trailer "));
      EXPECT_TRUE(lines[2].ends_with(": bad trailer, name text disagrees"));
    }
  }
}

// Pins down the full text for a file with many bad chunks: the first ten are listed one by one,
// the others are only counted, and the summary gives the total.
TEST_F(CheckEndToEnd, BadChunkLinesGiveStoredAndComputedAndStopAtTen) {
  // 20 chunks of 4 zero bytes under sum32 big-endian, each checksum replaced by 00000001.
  ByteVector file;
  for (int chunk = 0; chunk < 20; ++chunk) {
    for (int i = 0; i < 4; ++i) file.push_back(std::byte{0});
    for (const int b : {0, 0, 0, 1}) file.push_back(static_cast<std::byte>(b));
  }
  // The trailer of four zero bytes is right for an image of zeros, so the summary counts bad
  // chunks only and does not mention the trailer.
  for (int i = 0; i < 4; ++i) file.push_back(std::byte{0});
  put("z.sum32", file);
  const RunResult r = check({"-s", "4", "-a", "1", "-e", "big", "z.sum32"});
  EXPECT_EQ(r.status, 1);
  std::string expected;
  // Chunk n covers image bytes 4n..4n+3 and starts at file offset 8n, as a record is 4 image bytes
  // and 4 checksum bytes. Chunk 9 thus reads "image bytes 36..39, file offset 72".
  for (int chunk = 0; chunk < 10; ++chunk) {
    expected += "z.sum32: chunk " + std::to_string(chunk) + " bad: image bytes " +
                std::to_string(4 * chunk) + ".." + std::to_string(4 * chunk + 3) +
                ", file offset " + std::to_string(8 * chunk) +
                ", stored 00000001, computed 00000000\n";
  }
  expected += "z.sum32: 10 more bad chunks\n";
  expected +=
      "z.sum32: bad: sum32, section 4, big-endian, trailer, 80 image bytes in 20 chunks: 20 bad "
      "chunks\n";
  EXPECT_EQ(r.out, expected);
}

// Changes the length of a 56 byte file and checks it both with its layout given and without
// options. With the layout given, each of these lengths is bad with status 1; without options,
// some of them give no ground for a verdict and end with status 2.
TEST_F(CheckEndToEnd, FilesCutShortOrExtendedAreBad) {
  const ByteVector image = randomBytes(40, 78);
  const std::string original = build("fw.bin", image, {"-t", "crc32", "-s", "16"});
  const ByteVector file = get(original);
  // The size line is empty where the new length could still belong to some image in the given
  // layout; then the checksums alone have to show the damage.
  struct Case {
    std::ptrdiff_t change;  // bytes removed (negative) or zero bytes added
    std::string sizeLine;   // the size finding, when the size fits no image
    int foundStatus = 1;    // without options
  };
  // After the 4 byte trailer the rest must be full records of 20 bytes, with at most one shorter
  // record of at least 5. 56 - 10 = 46 leaves 42, which is two records and 2 bytes: 2 too many, or
  // 3 short of the smallest record. 66 leaves 62 and the same 2 bytes. 55 leaves 51, two records
  // and 11 bytes, which is a possible size.
  const Case cases[] = {
      {-1, ""},
      // Without its trailer it is the file of the same image with -a 0, and the end of
      // such a file is not known without -a 0 or its name: not ok.
      {-4, "", 2},
      {-10, "file size 46: 2 bytes too long or 3 bytes too short for the layout"},
      // 3 bytes: nothing in them checks in any layout, nor disagrees.
      {-53, "file size 3: 1 byte too short for the layout", 2},
      {-56, "file size 0: 4 bytes too short for the layout", 2},  // an empty image, -a 0
      {1, ""},
      {4, ""},
      {10, "file size 66: 2 bytes too long or 3 bytes too short for the layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ByteVector changed = file;
    // The sum is formed with signed numbers because the change may be negative; -56 leaves an
    // empty file. When the vector grows, the new bytes are zero.
    changed.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(file.size()) + c.change));
    put("cut.crc32", changed);
    const RunResult r = check({"-s", "16", "-a", "1", "-e", "little", "cut.crc32"});
    EXPECT_EQ(r.status, 1) << r.out;
    const std::vector<std::string> lines = linesAbout(r.out, "cut.crc32");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("bad: crc32, section 16, little-endian, trailer, "))
        << r.out;
    if (!c.sizeLine.empty()) {
      // Looks for the line anywhere in the output, since findings about checksums may stand before
      // or after it.
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.sizeLine), lines.end()) << r.out;
    }
    const RunResult found = check({"cut.crc32"});
    EXPECT_EQ(found.status, c.foundStatus) << found.out << found.err;
  }
}

// Copies two intact files under other names, so that only the text in the brackets varies. The
// text is compared with the stored trailer when the file has one, and otherwise with the checksum
// computed over the image, and the messages for a mismatch say which of the two was used.
TEST_F(CheckEndToEnd, TheTextInTheNameMustBeTheTrailerOrWithoutItTheImageChecksum) {
  const ByteVector image = randomBytes(3000, 79);
  const std::string withTrailer = build("fw.bin", image, {"-t", "crc32", "-s", "1024"});
  const std::string text = withTrailer.substr(withTrailer.size() - 9, 8);
  std::string upper = text;
  // Upper case digits are the same checksum, so this copy has to pass as well.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  fs::copy_file(dir_ / withTrailer, dir_ / "fw.bin.crc32");
  fs::copy_file(dir_ / withTrailer, dir_ / ("up.bin.crc32[" + upper + "]"));
  fs::copy_file(dir_ / withTrailer, dir_ / "renamed.bin.crc32[00000000]");
  const std::string withoutTrailer =
      build("nt.bin", image, {"-t", "crc32", "-s", "1024", "-a", "0", "-e", "big"});
  fs::copy_file(dir_ / withoutTrailer, dir_ / "nt-renamed.bin.crc32[12345678]");

  const std::pair<std::string, int> cases[] = {
      {withTrailer, 0},
      {"fw.bin.crc32", 0},  // a work name has no text
      {"up.bin.crc32[" + upper + "]", 0},
      {"renamed.bin.crc32[00000000]", 1},
      {withoutTrailer, 0},
      {"nt-renamed.bin.crc32[12345678]", 1},
  };
  for (const auto& [name, status] : cases) {
    for (const bool given : {true, false}) {
      SCOPED_TRACE(name + (given ? " with options" : " found"));
      std::vector<std::string> args{name};
      if (given) {
        // The files without a trailer are the ones with "nt" in their names, and they are also the
        // big-endian ones, so this one flag sets both -a and -e.
        const bool trailer = name.find("nt") == std::string::npos;
        args = {"-s", "1024", "-a", trailer ? "1" : "0", "-e", trailer ? "little" : "big", name};
      }
      const RunResult r = check(args);
      EXPECT_EQ(r.status, status) << r.out << r.err;
      const std::vector<std::string> lines = linesAbout(r.out, name);
      ASSERT_FALSE(lines.empty()) << r.out << r.err;
      if (status == 0) {
        // A good file gets its summary line only. A mismatch in the name gets a line of its own
        // first.
        EXPECT_EQ(lines.size(), 1u) << r.out;
        EXPECT_TRUE(lines[0].starts_with("ok: crc32, section 1024, ")) << r.out;
      } else if (name.starts_with("renamed")) {
        EXPECT_EQ(lines[0], "name text 00000000 is not the trailer " + text);
        EXPECT_TRUE(lines.back().ends_with(": name text disagrees"));
      } else {
        // The name that the build gave this file holds the image checksum, so it supplies the
        // value the message must show.
        const std::string imageText = withoutTrailer.substr(withoutTrailer.size() - 9, 8);
        EXPECT_EQ(lines[0], "name text 12345678 is not the image checksum " + imageText);
      }
    }
  }
}

// Covers files whose own bytes cannot settle the layout: zeros, with which too much agrees, and a
// bare image, in which there is no checksum to agree. Options or the name must supply what is
// lacking, and until then the result is status 2 and not a guess.
TEST_F(CheckEndToEnd, LayoutsThatOnlyTheOptionsTellApart) {
  // Zeros under sum32: every checksum is zero, so many sections fit; a long run of them, too
  // many to follow.
  for (const std::size_t size : {64, 1 << 16}) {
    SCOPED_TRACE(size);
    const std::string file = build("zero.bin", ByteVector(size), {"-t", "sum32", "-s", "16"});
    RunResult r = check({file});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string start = "tarvelmint-check: " + file + ": ";
    EXPECT_TRUE(r.err.starts_with(start)) << r.err;
    // The smaller file gets its readings listed and a request to choose one of them. For the
    // larger one the message ends without that choice, only asking for the two settings.
    EXPECT_TRUE(r.err.ends_with(size == 64 ? "give -s and -a to choose one\n" : "give -s and -a\n"))
        << r.err;
    if (size == 64) {
      // 64 zeros in sections of 16 have 4 checksums and a trailer, 84 bytes in all. Read with
      // section 0 and a trailer, the same bytes are 80 image bytes. A zero checksum looks the same
      // in both byte orders, hence "either byte order".
      EXPECT_NE(
          r.err.find(start + "  sum32, section 0, either byte order, trailer: 80 image bytes\n"),
          std::string::npos)
          << r.err;
    }

    // No byte order is needed to settle this file, and the summary leaves it open even though the
    // check succeeds.
    r = check({"-s", "16", "-a", "1", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, file + ": ok: sum32, section 16, either byte order, trailer, " +
                         std::to_string(size) + " image bytes in " + std::to_string(size / 16) +
                         " chunks\n");
    fs::remove(dir_ / file);
  }

  // Section 0 without a trailer holds no checksum: any bytes fit it, so only the name's text,
  // the checksum of the whole file, tells it; another text disagrees (bad), and under a work
  // name nothing checks nor disagrees (2).
  const std::string plain = build("plain.bin", randomBytes(100, 80), {"-t", "crc32", "-a", "0"});
  // The text in the name is the checksum of the 100 bytes, and that agreement is the only evidence
  // the checker has for this layout.
  RunResult r = check({plain});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, plain + ": ok: crc32, section 0, little-endian, no trailer, 100 image bytes\n");
  fs::copy_file(dir_ / plain, dir_ / "plain.bin.crc32");
  fs::copy_file(dir_ / plain, dir_ / "plain.bin.crc32[00000000]");
  r = check({"plain.bin.crc32[00000000]"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("plain.bin.crc32[00000000]: bad: no crc32 layout fits")) << r.out;
  r = check({"plain.bin.crc32"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tarvelmint-check: plain.bin.crc32: nothing in it checks as crc32, and nothing "
            "disagrees: a raw image, a file without checksums (section 0, no trailer), or not an "
            "upgrade file\n"
            "tarvelmint-check: plain.bin.crc32: give -s 0 -a 0 to take it as an image without "
            "checksums, or check it under its final name\n");
  // The JSON output has a verdict of its own for this state, so a script can tell it from a bad
  // file and from an ambiguous one.
  EXPECT_NE(check({"--json", "plain.bin.crc32"}).out.find("\"verdict\":\"unchecked\""),
            std::string::npos);
  r = check({"-s", "0", "-a", "0", plain});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Collects the inputs for which no verdict is possible. Each gives status 2, no standard output
// and a diagnostic that starts with the program's name, so a bad file, status 1, stays distinct
// from one that could not be checked.
TEST_F(CheckEndToEnd, InputsThatCannotBeCheckedStopWithStatus2) {
  fs::create_directory(dir_ / "dir.crc32");
  put("fw.bin.md5[00000000]", bytesOf({1, 2, 3}));
  put("noext", bytesOf({1, 2, 3}));
  // The kind is compared with its case, so CRC32 is unknown even with -t. A directory fails at the
  // read and not at the open, which is why its message starts with another word than the one for a
  // missing file.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"nope.bin.crc32"}, "tarvelmint-check: open nope.bin.crc32: "},
      {{"-s", "0", "-a", "1", "dir.crc32"}, "tarvelmint-check: read dir.crc32: "},
      // A directory or a missing file is named as such, whatever its name says.
      {{"."}, "tarvelmint-check: read .: "},
      {{"nope"}, "tarvelmint-check: open nope: "},
      {{"fw.bin.md5[00000000]"},
       "tarvelmint-check: fw.bin.md5[00000000]: unknown checksum kind md5"},
      {{"-t", "CRC32", "noext"}, "tarvelmint-check: noext: unknown checksum kind CRC32"},
      {{"noext"}, "tarvelmint-check: noext: the name shows no checksum kind"},
  };
  for (const auto& [args, start] : cases) {
    const RunResult r = check(args);
    EXPECT_EQ(r.status, 2) << start;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(start)) << r.err;
  }
  expectFailureText(check({"nope.bin.crc32"}).err,
                    "open nope.bin.crc32: ", "No such file or directory");
  expectFailureText(check({"-s", "0", "-a", "1", "dir.crc32"}).err,
                    "read dir.crc32: ", "Is a directory");
  expectFailureText(check({"."}).err, "read .: ", "Is a directory");

  // Every FILE is checked; the status is the worst of them.
  const std::string good = build("fw.bin", randomBytes(10, 81), {"-t", "crc32"});
  // Bytes whose name's text nothing in them agrees with.
  const std::string bad = "bad.crc32[12345678]";
  put(bad, bytesOf({1, 2, 3, 4, 5, 6, 7, 8}));
  // The missing file stands third and the good one is named again after it: two lines about the
  // good file show that the run went on. The statuses are 0, 1, 2 and 0, and the run returns the
  // largest; without the missing file it is 1.
  const RunResult r = check({good, bad, "nope.bin.crc32", good});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(linesAbout(r.out, good).size(), 2u) << r.out;
  ASSERT_FALSE(linesAbout(r.out, bad).empty()) << r.out;
  EXPECT_TRUE(linesAbout(r.out, bad).back().starts_with("bad: ")) << r.out;
  EXPECT_TRUE(check({good, bad}).status == 1);
}

// The lines are the verdict scripts read: a verdict that could not be written is no success.
TEST_F(CheckEndToEnd, StandardOutputThatTakesNothingStopsWithStatus2) {
  const std::string good = build("fw.bin", randomBytes(10, 82), {"-t", "crc32"});
  // On Linux, writing to /dev/full fails for lack of space. The help is tried too, so the rule
  // holds for output that is not a verdict.
  for (const std::vector<std::string>& args : {std::vector<std::string>{good}, {"-h"}}) {
    RunOptions options = here();
    options.program = checkerProgram();
    options.standardOutput = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(options.standardOutput, 0);
    const RunResult r = runProgram(args, options);
    ::close(options.standardOutput);
    EXPECT_EQ(r.status, 2) << args[0];
    expectFailureText(r.err,
                      "tarvelmint-check: write standard output: ", "No space left on device");
  }
}

TEST_F(CheckEndToEnd, UnreadableFileStopsWithStatus2) {
  if (hasRunner()) GTEST_SKIP() << "switching users and access bits need the Linux build";
  const std::string file = build("fw.bin", randomBytes(10, 82), {"-t", "crc32"});
  fs::permissions(dir_ / file, fs::perms::none);
  // The file loses all its access bits, while others are allowed to list and enter the directory.
  // Otherwise the less privileged user could be stopped at the directory, and the test would not
  // show the failure to open the file itself.
  fs::permissions(dir_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const RunResult r = runProgram({file}, withoutPrivileges(checkerProgram()));
  if (r.status == kCannotSwitchUser) GTEST_SKIP() << "cannot drop root privileges here";
  // Asked only when the test does not run as root: root passes this access test whatever the bits
  // are, which would say nothing about the user the checker ran as.
  if (::geteuid() != 0 && ::access((dir_ / file).c_str(), R_OK) == 0) {
    GTEST_SKIP() << "this user can read a file without read access";
  }
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  expectFailureText(r.err, "open " + file + ": ", "Permission denied");
}

// The target of -x may change only after the whole file has checked good. The test goes through a
// successful replacement, a damaged file, a target that is the input itself, a write that fails
// midway and a missing directory, and compares the directory contents after the failures.
TEST_F(CheckEndToEnd, ExtractWritesTheImageOnlyFromAGoodFile) {
  const ByteVector image = randomBytes(5000, 83);
  const std::string file = build("fw.bin", image, {"-t", "crc32", "-s", "1024"});
  put("old.img", bytesOf("previous image"));

  // An existing image is replaced by a good file's image.
  RunResult r = check({"-x", "old.img", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file +
                       ": ok: crc32, section 1024, little-endian, trailer, 5000 image bytes in 5 "
                       "chunks\n" +
                       file + ": 5000 image bytes written to old.img\n");
  EXPECT_TRUE(get("old.img") == image);

  // A bad file leaves nothing new and the old image as it was.
  ByteVector damaged = get(file);
  damaged[3000] ^= std::byte{4};
  put("bad.crc32", damaged);
  put("old.img", bytesOf("previous image"));
  // Runs the damaged file once with the layout to be found and a new target, and once with the
  // layout given and an existing target, as the image may be handled differently while the layout
  // is still unknown.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-x", "new.img", "bad.crc32"},
        {"-x", "old.img", "-s", "1024", "-a", "1", "bad.crc32"}}) {
    r = check(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
  }
  EXPECT_EQ(get("old.img"), bytesOf("previous image"));
  EXPECT_EQ(files(), (std::set<std::string>{"fw.bin", file, "old.img", "bad.crc32"}));

  // FILE itself, under its own name or another, is never replaced.
  fs::create_hard_link(dir_ / file, dir_ / "link.img");
  // The hard link is the same file under another name, so comparing names would not be enough to
  // recognise it.
  for (const std::string& target : {file, std::string("link.img")}) {
    r = check({"-x", target, file});
    EXPECT_EQ(r.status, 2) << target;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
  }
  // 5000 image bytes, 5 chunk checksums and the trailer: the upgrade file still has its full
  // length of 5024.
  EXPECT_EQ(get(file).size(), 5000u + 5 * 4 + 4);

  // A write that fails midway leaves neither the image nor its temporary file.
  RunOptions limited = here();
  limited.program = checkerProgram();
  // The limit is below the 5000 bytes of the image, so the write has to fail after part of it
  // could be stored. The message names the temporary file, a hidden name in the place of the
  // target; its random part is masked to make the text comparable.
  limited.fileSizeLimit = 3000;
  r = runProgram({"-x", "big.img", file}, limited);
  EXPECT_EQ(r.status, 2);
  expectFailureText(withRandomPartsMasked(r.err),
                    "write .big.img.tarvelmint-XXXXXX: ", "File too large");

  // A directory that is not there: named as given, with the system's reason, nothing left.
  r = check({"-x", "missing/out.img", file});
  EXPECT_EQ(r.status, 2);
  expectFailureText(r.err, "tarvelmint-check: create missing/: ", "No such file or directory");
  EXPECT_EQ(files(), (std::set<std::string>{"fw.bin", file, "old.img", "bad.crc32", "link.img"}));
}

// A FIFO can be read only once and has no size to ask for. The checker must reach the same verdict
// and image as from a regular file, both with the layout given and when it has to find it from
// bytes that it cannot read again.
TEST_F(CheckEndToEnd, FifoIsCheckedInOnePass) {
  if (hasRunner()) GTEST_SKIP() << "Unix FIFOs do not behave as Windows pipes under Wine";
  const ByteVector image = randomBytes(10'007, 84);
  const std::string built = build("fw.bin", image, {"-t", "crc32", "-s", "1000"});
  const ByteVector file = get(built);
  const std::string text = built.substr(built.size() - 9, 8);
  // The FIFO's name carries the kind and the checksum, so the checker can use the name here just
  // as it does for a file.
  const std::string pipe = "pipe.crc32[" + text + "]";
  ASSERT_EQ(::mkfifo((dir_ / pipe).c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);

  const auto checkThroughFifo = [&](const std::vector<std::string>& args) {
    RunOptions options = here();
    options.program = checkerProgram();
    const Started started = startProgram(args, options);
    int fd = -1;
    // Opening the writing end without blocking fails as long as nobody has the FIFO open for
    // reading, so it is tried again every millisecond for about 30 seconds. A blocking open would
    // hang the test for good if the checker ended before it opened the FIFO.
    for (int tries = 0; fd < 0 && tries < 30'000; ++tries) {
      fd = ::open((dir_ / pipe).c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) ::usleep(1000);
    }
    if (fd >= 0) {
      // A checker that stops early closes its end; the rest of the write then fails.
      ::fcntl(fd, F_SETFL, 0);
      // Blocking again by now, so the call can wait for the reader when the pipe is full. The
      // result is not tested: SIGPIPE is ignored above, and a checker that stops early shows in
      // the status and the output.
      [[maybe_unused]] const ssize_t written = ::write(fd, file.data(), file.size());
      ::close(fd);
    }
    return finishProgram(started);
  };
  // 10007 bytes in sections of 1000 are ten full chunks and one of 7 bytes, so 11.
  const std::string ok =
      pipe + ": ok: crc32, section 1000, little-endian, trailer, 10007 image bytes in 11 chunks\n";
  RunResult r = checkThroughFifo({"-s", "1000", "-a", "1", pipe});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok);
  r = checkThroughFifo({pipe});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok);
  r = checkThroughFifo({"-s", "1000", "-a", "1", "-x", "image.out", pipe});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(get("image.out") == image);

  // Without the layout the bytes are kept beside the image until the layout is known.
  r = checkThroughFifo({"-x", "other.out", pipe});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok + pipe + ": 10007 image bytes written to other.out\n");
  EXPECT_TRUE(get("other.out") == image);
  // The exact set of names shows that neither the bytes kept aside nor a temporary image is left
  // after the runs.
  EXPECT_EQ(files(), (std::set<std::string>{"fw.bin", built, pipe, "image.out", "other.out"}));
}

// Fixes how arguments are split: a value joined with "=" to a short or long option, "--" as the
// end of the options, and letters that are not split into separate options.
TEST_F(CheckEndToEnd, OptionsAreReadAsOtherToolsReadThem) {
  const ByteVector image = randomBytes(3000, 85);
  const std::string file = build("fw.bin", image, {"-t", "crc32", "-s", "1024"});
  fs::copy_file(dir_ / file, dir_ / "-fw.crc32");
  // A joined value is the value, "h" or not; "--" lets a FILE start with "-".
  for (const std::string target : {"fish.out", "high.bin"}) {
    const RunResult r = check({"-x=" + target, file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(": 3000 image bytes written to " + target + "\n")) << r.out;
    EXPECT_TRUE(get(target) == image) << target;
  }
  RunResult r = check({"--extract=h.img", "--", "-fw.crc32"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("-fw.crc32: ok: crc32, section 1024, ")) << r.out;
  EXPECT_TRUE(get("h.img") == image);
  // Not read as -h followed by -x: the whole word is unknown, so the run ends with status 2 and
  // the usage text instead of a successful help.
  r = check({"-hx", file});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.starts_with("unknown arguments -hx\nusage: tarvelmint-check ")) << r.out;
}

// Standard input is given in two ways that behave differently: a redirected file can be read again
// from the start, a pipe cannot. Results must be the same for both, with "-" as the name in each
// line.
TEST_F(CheckEndToEnd, DashIsStandardInputAlsoForExtracting) {
  const ByteVector image = randomBytes(5000, 86);
  const std::string file = build("fw.bin", image, {"-t", "crc32", "-s", "1024"});
  const std::string ok =
      "-: ok: crc32, section 1024, little-endian, trailer, 5000 image bytes "
      "in 5 chunks\n";
  // The quotes keep the shell from treating the brackets in the file name as a pattern.
  std::vector<std::string> inputs{"< '" + file + "'"};
  // Unix pipes do not reach a program under Wine as Windows pipes.
  if (!hasRunner()) inputs.push_back("cat '" + file + "' |");
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    RunResult r = checkWithInput({"-t", "crc32", "-"}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ok);
    r = checkWithInput({"-t", "crc32", "-x", "image.out", "-"}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ok + "-: 5000 image bytes written to image.out\n");
    EXPECT_TRUE(get("image.out") == image);
    fs::remove(dir_ / "image.out");
    // Only with a redirection is the checker's standard input the file itself, so that it can be
    // recognised as the target. Through cat it is a pipe, which does not show where the bytes came
    // from.
    if (input.starts_with("<")) {
      // The upgrade file itself is never the image, not even as standard input.
      r = checkWithInput({"-t", "crc32", "-x", file, "-"}, input);
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find("is the upgrade file -; nothing was written"), std::string::npos)
          << r.err;
      EXPECT_EQ(get(file).size(), 5024u);
    }
    // Standard input has no name to tell the kind.
    r = checkWithInput({"-"}, input);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "tarvelmint-check: -: standard input has no name to show the checksum kind; give "
              "-t sum32 or -t crc32\n");
  }
  EXPECT_EQ(files(), (std::set<std::string>{"fw.bin", file}));
}

// The file's bytes are intact and only the brackets are malformed: one digit short, one too many,
// and characters that are not hex. Such a name is a finding, status 1, and not ignored as if it
// were a work name; the layout must still be found and reported in full.
TEST_F(CheckEndToEnd, BracketsWithoutEightHexDigitsAreANameThatDisagrees) {
  const std::string file = build("f.bin", randomBytes(3000, 87), {"-t", "crc32", "-s", "1024"});
  for (const std::string text : {"724b8b3", "724b8b3a0", "zzzzzzzz", ""}) {
    const std::string name = "f.bin.crc32[" + text + "]";
    fs::copy_file(dir_ / file, dir_ / name);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"-t", "crc32"}, {"-t", "crc32", "-s", "1024", "-a", "1"}}) {
      std::vector<std::string> args = options;
      args.push_back(name);
      SCOPED_TRACE(joined(args));
      const RunResult r = check(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(linesAbout(r.out, name),
                (std::vector<std::string>{"name text [" + text + "] is not 8 hex digits",
                                          "bad: crc32, section 1024, little-endian, trailer, "
                                          "3000 image bytes in 3 chunks: name text disagrees"}));
    }
  }
}

// The new image replaces the old one under the same name, and the access bits of the old one must
// carry over. Three modes are tried so that a fixed default cannot pass by chance.
TEST_F(CheckEndToEnd, ReplacedImageKeepsItsMode) {
  if (hasRunner()) GTEST_SKIP() << "Windows files have no mode bits";
  const ByteVector image = randomBytes(100, 88);
  const std::string file = build("fw.bin", image, {"-t", "crc32"});
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0755)}) {
    put("old.img", bytesOf("previous"));
    fs::permissions(dir_ / "old.img", mode);
    const RunResult r = check({"-x", "old.img", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(get("old.img") == image);
    EXPECT_EQ(fs::status(dir_ / "old.img").permissions(), mode);
  }
  // A new image gets the access of a new file.
  ::mode_t mask = ::umask(022);
  ::umask(mask);
  const RunResult r = check({"-x", "new.img", file});
  EXPECT_EQ(r.status, 0) << r.err;
  // The mask can be read only by setting it, so it is set and put straight back above. A mask of
  // 022 leaves 0644 and one of 077 leaves 0600.
  EXPECT_EQ(fs::status(dir_ / "new.img").permissions(), fs::perms(0644 & ~mask));
}

// Uses a FIFO that delivers half a file to hold a check in the middle of an extraction, and ends
// it in several ways. Signals that can be handled must leave nothing behind; a temporary file left
// by a killed run is removed by the next run, but one in use by a live run must be spared.
TEST_F(CheckEndToEnd, SignalDuringExtractRemovesTheTemporaryAndLeftoversAreRemoved) {
  if (hasRunner()) GTEST_SKIP() << "Unix FIFOs and signals do not reach a Windows program";
  const ByteVector image = randomBytes(20'000, 89);
  const std::string built = build("fw.bin", image, {"-t", "crc32", "-s", "1000"});
  const ByteVector file = get(built);
  ASSERT_EQ(::mkfifo((dir_ / "pipe.crc32").c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);

  // A check of the FIFO that has read half the file and waits for the rest, with its
  // temporary file there; `fd` is the writing end.
  struct Halfway {
    Started started;
    int fd = -1;
  };
  // Starts a check and returns once its temporary file exists. That wait is needed because the
  // half file, about 10000 bytes, fits into a Linux pipe of the usual size, so a completed write
  // does not yet prove that the checker has read anything.
  const auto startHalfway = [&]() {
    RunOptions options = here();
    options.program = checkerProgram();
    Halfway run{startProgram({"-x", "image.out", "pipe.crc32"}, options)};
    for (int tries = 0; run.fd < 0 && tries < 30'000; ++tries) {
      run.fd = ::open((dir_ / "pipe.crc32").c_str(), O_WRONLY | O_NONBLOCK);
      if (run.fd < 0) ::usleep(1000);
    }
    EXPECT_GE(run.fd, 0);
    ::fcntl(run.fd, F_SETFL, 0);
    EXPECT_EQ(::write(run.fd, file.data(), file.size() / 2), static_cast<ssize_t>(file.size() / 2));
    for (int tries = 0; temporariesOf(dir_, "image.out").empty() && tries < 30'000; ++tries) {
      ::usleep(1000);
    }
    EXPECT_EQ(temporariesOf(dir_, "image.out").size(), 1u);
    return run;
  };
  // The writing end is closed only after the program has ended. Closed earlier, the checker would
  // see the end of its input and could finish by itself before the signal took effect.
  const auto stop = [&](Halfway& run, int signal) {
    ::kill(run.started.pid, signal);
    const RunResult r = finishProgram(run.started);
    ::close(run.fd);
    return r;
  };
  const std::set<std::string> before{"fw.bin", built, "pipe.crc32"};

  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    // A signal ignored here (a background job, nohup) is ignored by the run too, and rightly.
    struct sigaction current {};
    // Asks for the current handling without changing it; an ignored signal stays ignored in a
    // started program, and such a run would wait for the rest of the file forever.
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    Halfway run = startHalfway();
    const RunResult r = stop(run, signal);
    EXPECT_EQ(r.status, 128 + signal) << r.out << r.err;
    EXPECT_EQ(files(), before);
  }

  // A run killed outright leaves its temporary; the next run removes it.
  Halfway killed = startHalfway();
  // SIGKILL cannot be caught, so the checker has no chance to remove its temporary file.
  EXPECT_EQ(stop(killed, SIGKILL).status, 128 + SIGKILL);
  std::set<std::string> leftover = before;
  leftover.merge(temporariesOf(dir_, "image.out"));
  // Exactly one name more than before: the temporary file of the killed run.
  EXPECT_EQ(leftover.size(), before.size() + 1);
  EXPECT_EQ(files(), leftover);
  RunResult r = check({"-x", "image.out", built});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(get("image.out") == image);
  fs::remove(dir_ / "image.out");
  EXPECT_EQ(files(), before);

  // One that a running check holds is left to it.
  Halfway holding = startHalfway();
  // The names are noted while the first check is still running, so the comparison below shows that
  // this very file outlived the second run.
  const std::set<std::string> held = temporariesOf(dir_, "image.out");
  r = check({"-x", "image.out", built});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(get("image.out") == image);
  std::set<std::string> withHeld = before;
  withHeld.insert(held.begin(), held.end());
  withHeld.insert("image.out");
  // The second run wrote its image under the same target name without disturbing the temporary
  // file of the first, which is still half done.
  EXPECT_EQ(files(), withHeld);
  EXPECT_EQ(stop(holding, SIGTERM).status, 128 + SIGTERM);
  fs::remove(dir_ / "image.out");
  EXPECT_EQ(files(), before);
}

// Reads JSON lines with Python's json module and prints every field, nested ones by their
// dotted path, as "<line>\t<path>\t<value as JSON>"; fails on a line that is no object with
// the documented fields.
constexpr const char* kFlattenJson = R"(import json, sys
required = ["file", "verdict", "kind", "section", "order", "trailer", "image_bytes", "chunks",
            "bad_chunks", "first_bad", "trailer_good", "name_text", "layouts", "message"]
def flat(number, path, value):
    if isinstance(value, dict):
        for key in value: flat(number, path + [key], value[key])
    elif isinstance(value, list):
        print(number, ".".join(path + ["count"]), len(value), sep="\t")
        for index, item in enumerate(value): flat(number, path + [str(index)], item)
    else:
        print(number, ".".join(path), json.dumps(value), sep="\t")
with open(sys.argv[1], "rb") as lines:
    for number, line in enumerate(lines):
        assert line.endswith(b"\n"), line
        value = json.loads(line.decode("utf-8"))
        assert isinstance(value, dict) and all(key in value for key in required), line
        flat(number, [], value)
)";

using JsonObject = std::map<std::string, std::string>;

// The summary line's layout words, as the text output gives them, from a JSON layout at
// `prefix` ("" or "layouts.0.").
std::string layoutWordsOf(const JsonObject& o, const std::string& prefix) {
  // Values are kept as JSON text, so strings still have their quotes, which are taken off here,
  // while numbers, true and false pass unchanged. A missing key throws and fails the test.
  const auto text = [&](const std::string& key) {
    const std::string value = o.at(prefix + key);
    return value.starts_with('"') ? value.substr(1, value.size() - 2) : value;
  };
  const std::string order = text("order");
  // A layout marked any_section is worded "section N or more". For kind crc32, section 1024, order
  // little and a trailer the result is "crc32, section 1024, little-endian, trailer".
  std::string words = text("kind") + ", section " + text("section") +
                      (text("any_section") == "true" ? " or more" : "") + ", " +
                      (order == "either" ? "either byte order" : order + "-endian") +
                      (text("trailer") == "true" ? ", trailer" : ", no trailer");
  return words;
}

// Runs the same files once as text and once with --json and compares field by field, so neither
// form may say something the other does not. The files stand for the good, bad, ambiguous and
// error verdicts, and the objects come in the order of the arguments.
TEST_F(CheckEndToEnd, JsonGivesOneObjectPerFileWithWhatTheTextSays) {
  const ByteVector image = randomBytes(5000, 90);
  const std::string good = build("fw.bin", image, {"-t", "crc32", "-s", "1024"});
  ByteVector damaged = get(good);
  damaged[3000] ^= std::byte{0x10};
  put("bad.crc32", damaged);
  const std::string zeros = build("zero.bin", ByteVector(64), {"-t", "sum32", "-s", "16"});
  std::vector<std::string> args{good, "bad.crc32", zeros, "nope.crc32"};
  // Names may hold any bytes: these are no UTF-8. A Windows program gets UTF-16 names.
  const std::string oddName = "n\xff\xfe\t\"q.bin.crc32" + good.substr(good.size() - 10);
  if (!hasRunner()) {
    fs::copy_file(dir_ / good, dir_ / oddName);
    args.push_back(oddName);
  }

  const RunResult text = check(args);
  args.insert(args.begin(), "--json");
  const RunResult json = check(args);
  EXPECT_EQ(json.status, text.status);
  EXPECT_EQ(json.status, 2);
  // Diagnostics on standard error are the same with --json, and so is the status, which is 2
  // because of the ambiguous and the missing file.
  EXPECT_EQ(json.err, text.err);
  put("out.json", bytesOf(json.out));
  const RunResult flat = runCommand({"python3", "-c", kFlattenJson, "out.json"}, here());
  ASSERT_EQ(flat.status, 0) << flat.err << json.out;
  std::vector<JsonObject> objects;
  std::istringstream lines(flat.out);
  // Takes the flattened output apart into line number, path and value. Tabs and line feeds inside
  // a value are escaped in JSON, so they cannot be mistaken for the separators.
  for (std::string number, path, value; std::getline(lines, number, '\t') &&
                                        std::getline(lines, path, '\t') &&
                                        std::getline(lines, value);) {
    objects.resize(std::max(objects.size(), std::stoul(number) + 1));
    objects[std::stoul(number)][path] = value;
  }
  // One less than the arguments, because --json was put in front of the files.
  ASSERT_EQ(objects.size(), args.size() - 1) << json.out;

  // Good: the summary line's words, and nothing bad.
  JsonObject o = objects[0];
  EXPECT_EQ(o["file"], "\"" + good + "\"");
  EXPECT_EQ(o["verdict"], "\"ok\"");
  const std::string goodLine = linesAbout(text.out, good).at(0);
  EXPECT_EQ("ok: " + layoutWordsOf(o, "") + ", " + o["image_bytes"] + " image bytes in " +
                o["chunks"] + " chunks",
            goodLine);
  EXPECT_EQ(o["bad_chunks"], "0");
  EXPECT_EQ(o["first_bad"], "null");
  EXPECT_EQ(o["trailer_good"], "true");
  EXPECT_EQ(o["name_text"], "\"ok\"");
  EXPECT_EQ(o["message"], "null");

  // Bad: the first bad chunk's line, the trailer's, and the summary's counts.
  o = objects[1];
  const std::vector<std::string> badLines = linesAbout(text.out, "bad.crc32");
  ASSERT_EQ(badLines.size(), 4u) << text.out;
  EXPECT_EQ(o["verdict"], "\"bad\"");
  const auto unquoted = [](const std::string& value) { return value.substr(1, value.size() - 2); };
  // Rebuilds the text line from the JSON fields. Byte 3000 is in the record that starts at 2 *
  // 1028 = 2056, so chunk 2 is bad; its 1024 image bytes from 2048 on end at 2048 + 1024 - 1 =
  // 3071.
  EXPECT_EQ("chunk " + o["first_bad.index"] + " bad: image bytes " + o["first_bad.image_offset"] +
                ".." +
                std::to_string(std::stoul(o["first_bad.image_offset"]) +
                               std::stoul(o["first_bad.image_bytes"]) - 1) +
                ", file offset " + o["first_bad.file_offset"] + ", stored " +
                unquoted(o["first_bad.stored"]) + ", computed " + unquoted(o["first_bad.computed"]),
            badLines[1]);
  EXPECT_TRUE(badLines[2].starts_with("trailer bad: ")) << badLines[2];
  EXPECT_EQ(o["trailer_good"], "false");
  EXPECT_EQ("bad: " + layoutWordsOf(o, "") + ", " + o["image_bytes"] + " image bytes in " +
                o["chunks"] + " chunks: " + o["bad_chunks"] + " bad chunk, bad trailer",
            badLines[3]);
  // bad.crc32 has no checksum text in its name, so there was nothing to compare; that is reported
  // apart from a text that agrees.
  EXPECT_EQ(o["name_text"], "\"not checked\"");

  // Ambiguous: every layout that fits, the first as the text lists it.
  o = objects[2];
  EXPECT_EQ(o["verdict"], "\"ambiguous\"");
  const std::string start = "tarvelmint-check: " + zeros + ": ";
  // The layouts the text lists, at most ten, and how many fit.
  EXPECT_EQ(o["layouts.count"], "10");
  // layouts_fit gives the number of all readings that fit, also when the list itself stops at ten,
  // and must be the number in the text message.
  EXPECT_NE(text.err.find(start + o["layouts_fit"] + " readings fit and give different images:\n" +
                          start + "  " + layoutWordsOf(o, "layouts.0.") + ": " +
                          o["layouts.0.image_bytes"] + " image bytes\n"),
            std::string::npos)
      << text.err;
  // With several different images possible there is no single section to report, so the field is
  // null and the candidates are found only in the list.
  EXPECT_EQ(o["section"], "null");
  EXPECT_NE(o["message"].find("give -s and -a to choose one"), std::string::npos) << o["message"];

  // Error: the diagnostic, without the program's name.
  o = objects[3];
  EXPECT_EQ(o["verdict"], "\"error\"");
  EXPECT_EQ(o["kind"], "\"crc32\"");
  const std::size_t at = text.err.find("tarvelmint-check: open nope.crc32: ");
  ASSERT_NE(at, std::string::npos) << text.err;
  // Takes the diagnostic up to the end of its line; the JSON message must be the same text with
  // the program's name cut from the front.
  const std::string diagnostic = text.err.substr(at, text.err.find('\n', at) - at);
  EXPECT_EQ(o["message"],
            "\"" + diagnostic.substr(std::string("tarvelmint-check: ").size()) + "\"");
  EXPECT_EQ(o["name_text"], "\"not checked\"");

  // The name that is no UTF-8: U+FFFD for each stray byte, escapes where JSON needs them.
  if (!hasRunner()) {
    o = objects[4];
    EXPECT_EQ(o["file"],
              "\"n\\ufffd\\ufffd\\t\\\"q.bin.crc32" + good.substr(good.size() - 10) + "\"");
    EXPECT_EQ(o["verdict"], "\"ok\"");
    EXPECT_EQ(o["name_text"], "\"ok\"");
  }
}

}  // namespace
}  // namespace tarvelmint::testing
