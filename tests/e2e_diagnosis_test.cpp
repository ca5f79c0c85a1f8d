// End-to-end: what the checker says of a damaged file found without options: the layout it is
// nearest to by the records that check, its first bad chunk, bytes missing or added and an early
// end, in the text lines and in --json.
#include <cstdlib>
#include <functional>

#include "e2e_check_fixture.h"

namespace tarvelmint::testing {
namespace {

using Damage = std::function<void(ByteVector&)>;

// CRC-32 (IEEE 802.3, zlib) a bit at a time.
std::uint32_t crc32Of(const ByteVector& bytes, std::size_t size) {
  std::uint32_t crc = 0xffffffff;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= std::to_integer<std::uint32_t>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

void flip(ByteVector& bytes, std::size_t at) {
  bytes[at] ^= std::byte{0x01};
}

ByteVector filled(std::size_t fill, std::byte value, std::size_t random, unsigned seed) {
  ByteVector image(fill, value);
  const ByteVector rest = randomBytes(random, seed);
  image.insert(image.end(), rest.begin(), rest.end());
  return image;
}

// 8,000 random bytes, crc32, section 1024, trailer: records of 1,028 bytes at 0, 1028, ...,
// 7196 (the last one of 832 + 4), the trailer at 8032, 8036 bytes in all.
const ByteVector kImage = randomBytes(8000, 41);
const std::vector<std::string> kCrc1024 = {"-t", "crc32", "-s", "1024"};
const std::string kNearest = "crc32, section 1024, little-endian, trailer";

// "1024" of "crc32, section 1024, ...".
std::string sectionIn(const std::string& layout) {
  const std::size_t start = layout.find("section ") + 8;
  return layout.substr(start, layout.find(',', start) - start);
}

struct Case {
  std::string name;
  ByteVector image;
  std::vector<std::string> options;
  Damage damage;
  std::string layout;      // the nearest, as the summary line shows it
  std::string firstBad;    // JSON first_bad: its index, or null
  std::string line;        // the shift or end line, if any
  std::string jsonReason;  // the JSON fields of that line
};

std::vector<Case> cases() {
  return {
      {"chunk 0", kImage, kCrc1024, [](ByteVector& b) { flip(b, 100); }, kNearest, "0", "", ""},
      {"chunks 0 to 2", kImage, kCrc1024,
       [](ByteVector& b) {
         for (const std::size_t at : {100, 1100, 2100}) flip(b, at);
       },
       kNearest, "0", "", ""},
      // A checksum of the first 5000 file bytes after them: section 5000 fits one record.
      {"a coincidental record", kImage, kCrc1024,
       [](ByteVector& b) {
         const std::uint32_t crc = crc32Of(b, 5000);
         for (int i = 0; i < 4; ++i) b[5000 + i] = static_cast<std::byte>(crc >> (8 * i));
       },
       kNearest, "4", "", ""},
      // CRC-32 of ff ff ff ff is ffffffff: section 4 fits any run of 0xFF.
      {"0xFF fill, no chunks",
       filled(4096, std::byte{0xff}, 1000, 42),
       {"-t", "crc32", "-s", "0"},
       [](ByteVector& b) { flip(b, b.size() - 5); },
       "crc32, section 0, little-endian, trailer",
       "null",
       "",
       ""},
      {"0xFF fill, chunk 0's checksum", filled(4096, std::byte{0xff}, 1000, 43), kCrc1024,
       [](ByteVector& b) { flip(b, 1024); }, kNearest, "0", "", ""},
      // Zeros sum to 0 in any section, and so do the zeros a chunk starts with.
      {"zero fill",
       filled(4096, std::byte{0}, 3000, 44),
       {"-t", "sum32", "-s", "1024"},
       [](ByteVector& b) { flip(b, 5300); },
       "sum32, section 1024, little-endian, trailer",
       "5",
       "",
       ""},
      {"the last chunk", kImage, kCrc1024, [](ByteVector& b) { flip(b, 7300); }, kNearest, "7", "",
       ""},
      {"a byte deleted", kImage, kCrc1024, [](ByteVector& b) { b.erase(b.begin() + 3000); },
       kNearest, "2",
       "1 byte missing between file offsets 2056 and 3083; records check again from chunk 3",
       "\"shifts\":[{\"bytes\":-1,\"from\":2056,\"to\":3083,\"chunk\":3}]"},
      {"a byte inserted", kImage, kCrc1024,
       [](ByteVector& b) { b.insert(b.begin() + 3000, std::byte{7}); }, kNearest, "2",
       "1 byte added between file offsets 2056 and 3085; records check again from chunk 3",
       "\"shifts\":[{\"bytes\":1,\"from\":2056,\"to\":3085,\"chunk\":3}]"},
      // Without a trailer, the last checksum gone: the name's text is the image checksum with
      // the last 4 bytes as image bytes.
      {"cut by 4, no trailer",
       kImage,
       {"-t", "crc32", "-s", "1024", "-a", "0"},
       [](ByteVector& b) { b.erase(b.end() - 4, b.end()); },
       "crc32, section 1024, little-endian, no trailer",
       "7",
       "the file ends 4 bytes early for crc32, section 1024, little-endian, no trailer",
       "\"ends_early_by\":4"},
      // Each record checks where it stands; only the trailer sees the order.
      {"a record swapped with the next", kImage, kCrc1024,
       [](ByteVector& b) {
         std::swap_ranges(b.begin() + 2056, b.begin() + 3084, b.begin() + 3084);
       },
       kNearest, "null", "", ""},
  };
}

TEST_F(CheckEndToEnd, ADamagedFileIsReadInTheLayoutItsRecordsShow) {
  int index = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string built = build("fw" + std::to_string(index) + ".bin", c.image, c.options);
    ByteVector bytes = get(built);
    c.damage(bytes);
    // The damaged file keeps its final name, and so the name's text.
    std::string file = "d";
    file += std::to_string(index++);
    file += built.substr(built.find(".bin."));
    put(file, bytes);

    const RunResult r = check({file});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<std::string> lines = linesAbout(r.out, file);
    ASSERT_GE(lines.size(), 2u) << r.out;
    const std::string type = c.layout.substr(0, 5);
    EXPECT_EQ(lines.front(), "no " + type + " layout fits; the nearest is " + c.layout);
    EXPECT_TRUE(lines.back().starts_with("bad: " + c.layout + ", ")) << lines.back();
    if (!c.line.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << r.out;
    }
    // Every line is a bad chunk, the trailer, the name text, the size, or the line expected.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      const std::string& line = lines[i];
      EXPECT_TRUE(line.starts_with("chunk ") || line.starts_with("trailer bad") ||
                  line.starts_with("name text") || line.starts_with("file size") || line == c.line)
          << line;
    }

    const RunResult json = check({"--json", file});
    EXPECT_EQ(json.status, 1);
    const auto has = [&](const std::string& text) {
      EXPECT_NE(json.out.find(text), std::string::npos) << text << "\n" << json.out;
    };
    has("\"verdict\":\"bad\"");
    has("\"section\":" + sectionIn(c.layout) + ",");
    has(c.firstBad == "null" ? "\"first_bad\":null"
                             : "\"first_bad\":{\"index\":" + c.firstBad + ",");
    has("\"message\":\"no " + type + " layout fits; the nearest is " + c.layout + "; ");
    has("\"nearest\":true");
    if (c.jsonReason.empty()) {
      has("\"shifts\":[],\"ends_early_by\":null,\"ends_late_by\":null");
    } else {
      has(c.jsonReason);
    }
  }
}

// Damaged files large enough that the diagnosis reads on threads beside the check's (from
// 32 MiB on), and the other kind's finder beside the first: the nearest layout and the shift
// where they are, and every line and JSON field as when no thread can start.
TEST_F(CheckEndToEnd, ALargeDamagedFileIsDiagnosedAsWithoutThreads) {
  const ByteVector image = randomBytes(34 << 20, 45);
  const bool compared =
      faultInjectionReaches() && std::getenv("TARVELMINT_RUNNER") == nullptr;  // threads of qemu
  RunOptions noThreads = here();
  noThreads.program = checkerProgram();
  noThreads.environment = withFaultInjector({{"TARVELMINT_FAIL_THREADS", "1"}});
  for (const std::size_t section : {1024u, 16u}) {
    const std::string layout =
        "crc32, section " + std::to_string(section) + ", little-endian, trailer";
    const std::string built = build("fw" + std::to_string(section) + ".bin", image,
                                    {"-t", "crc32", "-s", std::to_string(section)});
    const ByteVector whole = get(built);
    const std::size_t record = section + 4;
    const std::size_t missing = whole.size() / 2;
    const std::size_t chunk = missing / record;
    const std::string shift = "1 byte missing between file offsets " +
                              std::to_string(chunk * record) + " and " +
                              std::to_string((chunk + 1) * record - 1) +
                              "; records check again from chunk " + std::to_string(chunk + 1);
    for (const bool flipped : {true, false}) {
      SCOPED_TRACE(layout + (flipped ? ", a bit flipped" : ", a byte missing"));
      ByteVector bytes = whole;
      if (flipped) {
        flip(bytes, 100);
      } else {
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(missing));
      }
      const std::string file = "damaged.crc32";
      put(file, bytes);
      const RunResult r = check({file});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      const std::vector<std::string> lines = linesAbout(r.out, file);
      ASSERT_GE(lines.size(), 2u) << r.out;
      EXPECT_EQ(lines.front(), "no crc32 layout fits; the nearest is " + layout);
      EXPECT_TRUE(lines.back().starts_with("bad: " + layout + ", ")) << lines.back();
      EXPECT_EQ(std::find(lines.begin(), lines.end(), shift) != lines.end(), !flipped) << r.out;
      const RunResult json = check({"--json", file});
      EXPECT_EQ(json.status, 1);
      if (!compared) continue;
      const RunResult alone = runProgram({file}, noThreads);
      EXPECT_EQ(alone.status, r.status);
      EXPECT_EQ(alone.out, r.out);
      const RunResult jsonAlone = runProgram({"--json", file}, noThreads);
      EXPECT_EQ(jsonAlone.out, json.out);
    }
  }
}

TEST_F(CheckEndToEnd, EveryReasonHasItsJsonField) {
  const std::string good = build("fw.bin", kImage, kCrc1024);
  const auto json = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.insert(all.begin(), "--json");
    return check(all).out;
  };
  const auto has = [](const std::string& out, const std::string& text) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  };

  // A given option that another layout does without, and a kind the name contradicts.
  std::string out = json({"-s", "2048", good});
  has(out, "\"verdict\":\"bad\"");
  has(out, "\"hint\":\"checks ok as section 1024 without -s\"");
  const std::string kind = "the name says crc32, and it checks ok as " + kNearest;
  EXPECT_EQ(check({"-t", "sum32", good}).out, good + ": bad: no sum32 layout fits; " + kind + "\n");
  out = json({"-t", "sum32", good});
  has(out, "\"hint\":\"" + kind + "\"");
  has(out, "\"message\":\"no sum32 layout fits; " + kind + "\"");

  // Every chunk bad: the message says so.
  ByteVector bytes = get(good);
  for (std::size_t at = 0; at < 8000; at += 1028) flip(bytes, at);
  put("all.crc32", bytes);
  has(json({"-s", "1024", "-a", "1", "all.crc32"}),
      "\"message\":\"crc32, section 1024, either byte order, trailer, 8000 image bytes in 8 "
      "chunks: 8 bad chunks, bad trailer\"");

  // A size that fits no image: by how much, and chunks that hold the image bytes read.
  bytes = get(good);
  bytes.resize(7196 + 2 + 4);
  put("short.crc32", bytes);
  out = json({"-s", "1024", "-a", "1", "short.crc32"});
  has(out, "\"image_bytes\":7170,\"chunks\":8,");
  has(out, "\"too_long_by\":2,\"too_short_by\":3,");
  has(out, "\"message\":\"" + kNearest + ", 7170 image bytes in 8 chunks: size does not fit");

  // The name's text tells the order that no stored checksum tells.
  put("x.bin.crc32[1cdf4421]", ByteVector(16, std::byte{0xff}));
  EXPECT_EQ(check({"x.bin.crc32[1cdf4421]"}).out,
            "x.bin.crc32[1cdf4421]: ok: crc32, section 4, little-endian, no trailer, 8 image "
            "bytes in 2 chunks\n");

  // Thousands of layouts fit 8 KiB of zeros: the ten the text lists, and how many fit.
  put("zeros.sum32", ByteVector(8192));
  out = json({"zeros.sum32"});
  has(out, "\"verdict\":\"ambiguous\"");
  EXPECT_LT(out.size(), 4000u);
  const std::size_t at = out.find("\"layouts_fit\":");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(std::stoul(out.substr(at + 14)), 10u);
  std::size_t listed = 0;
  for (std::size_t k = out.find("{\"kind\""); k != std::string::npos;
       k = out.find("{\"kind\"", k + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 10u);
}

}  // namespace
}  // namespace tarvelmint::testing
