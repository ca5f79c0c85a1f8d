// End-to-end: what the checker makes of a file whose layout it has to find, when the bytes allow
// more than one reading: whole, cut inside its last checksum or trailer, followed by fill, or
// with nothing in it that checks. One row a file, with the verdict, the lines, and the JSON
// fields each must give; ok (and an image written) only where one image is possible.
#include <functional>
#include <optional>

#include "e2e_check_fixture.h"

namespace tarvelmint::testing {
namespace {

using Change = std::function<void(ByteVector&)>;

const ByteVector kImage = randomBytes(20000, 30);
const std::string kCrc1024 = "crc32, section 1024, little-endian, trailer";
// The name's text of kImage built with -t crc32 -s 1024.
const std::string kNameText = "d1a9a96f";

ByteVector firstBytes(const ByteVector& bytes, std::size_t size) {
  return ByteVector(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

Change cutTo(std::size_t size) {
  return [size](ByteVector& b) { b.resize(size); };
}

Change append(std::size_t count, std::byte value) {
  return [count, value](ByteVector& b) { b.insert(b.end(), count, value); };
}

struct Row {
  std::string name;
  ByteVector image;
  std::vector<std::string> build;  // the builder's options
  Change change;                   // done to the built file
  bool workName = false;           // checked as fw.KIND, else under the final name
  std::vector<std::string> args;   // the checker's options before the file
  int status = 0;
  std::string verdict;
  std::vector<std::string> out;  // the lines on standard output, without "<file>: "
  std::vector<std::string> err;  // lines on standard error, without "tarvelmint-check: <file>: "
  std::vector<std::string> json;
  // -x writes the first this many bytes of the image built, or nothing.
  std::optional<std::size_t> extracted = std::nullopt;
};

std::vector<Row> rows() {
  const ByteVector small = firstBytes(kImage, 1000);
  return {
      // sum32 adds nothing for a zero byte: the image and a zero byte, or the image and the
      // first byte of its trailer, and the name's text agrees with both.
      {"sum32 cut inside its trailer",
       small,
       {"-t", "sum32", "-e", "big", "-s", "0", "-a", "1"},
       cutTo(1001),
       false,
       {},
       2,
       "ambiguous",
       {},
       {"2 readings fit and give 2 different images:",
        "  sum32, section 0, big-endian, no trailer: 1001 image bytes",
        "  sum32, section 0, big-endian, trailer, its last 3 bytes missing: 1000 image bytes",
        "give -s and -a to choose one"},
       {"\"images\":2", "\"layouts_fit\":2",
        "\"trailer\":true,\"image_bytes\":1000,\"chunks\":0,"
        "\"cut_by\":3}"}},
      {"one chunk cut to 3 bytes",
       bytesOf({0x41, 0x42}),
       {"-t", "sum32", "-e", "big", "-s", "16", "-a", "0"},
       cutTo(3),
       false,
       {},
       2,
       "ambiguous",
       {},
       {"2 readings fit and give 2 different images:",
        "  sum32, section 0, big-endian, no trailer: 3 image bytes",
        "  sum32, section 0, big-endian, trailer, its last 3 bytes missing: 2 image bytes",
        "give -s and -a to choose one"},
       {"\"images\":2"}},
      {"an image of zeros",
       ByteVector(5),
       {"-t", "sum32", "-e", "big", "-s", "0", "-a", "0"},
       nullptr,
       false,
       {},
       2,
       "ambiguous",
       {},
       {"5 readings fit and give 5 different images:",
        "  sum32, section 0, either byte order, trailer: 1 image byte",
        "  sum32, section 0, either byte order, no trailer: 5 image bytes",
        "  sum32, section 0, either byte order, trailer, its last 1 byte missing: 2 image bytes",
        "  sum32, section 0, either byte order, trailer, its last 2 bytes missing: 3 image bytes",
        "  sum32, section 0, either byte order, trailer, its last 3 bytes missing: 4 image bytes",
        "give -s and -a to choose one"},
       {"\"images\":5", "\"layouts_fit\":5"}},
      // The builder's default layout: the image and its trailer, one record.
      {"one record",
       kImage,
       {"-t", "crc32"},
       nullptr,
       true,
       {},
       0,
       "ok",
       {"ok: crc32, section 0, little-endian, trailer, 20000 image bytes; one record, taken as "
        "the image and its trailer (the first record of a longer file reads the same)",
        "20000 image bytes written to image.out"},
       {},
       {"\"one_record\":true"},
       20000},
      {"the first record of a longer file",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       cutTo(1028),
       true,
       {},
       0,
       "ok",
       {"ok: crc32, section 0, little-endian, trailer, 1024 image bytes; one record, taken as "
        "the image and its trailer (the first record of a longer file reads the same)",
        "1024 image bytes written to image.out"},
       {},
       {"\"section\":0,", "\"one_record\":true"},
       1024},
      {"12 bytes of 0x1a after the end",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       append(12, std::byte{0x1a}),
       false,
       {},
       1,
       "bad",
       {"12 bytes of 0x1a after the end of the file: every record and the trailer check",
        "bad: " + kCrc1024 +
            ", 20000 image bytes in 20 chunks: 12 bytes of fill after the end; --fill accepts "
            "it"},
       {},
       {"\"bad_chunks\":0,\"first_bad\":null,\"trailer_good\":true,\"name_text\":\"ok\"",
        "\"hint\":\"--fill accepts it\"", "\"ends_early_by\":null,\"ends_late_by\":12,",
        "\"fill\":{\"bytes\":12,\"value\":\"1a\"}"}},
      {"a flash page of 0xff, accepted",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       append(4096 - 20084 % 4096, std::byte{0xff}),
       true,
       {"--fill"},
       0,
       "ok",
       {"ok: " + kCrc1024 + ", 20000 image bytes in 20 chunks, then 396 bytes of fill 0xff",
        "20000 image bytes written to image.out"},
       {},
       {"\"fill\":{\"bytes\":396,\"value\":\"ff\"}"},
       20000},
      {"fill accepted with the layout given",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       append(12, std::byte{0x1a}),
       false,
       {"--fill", "-s", "1024", "-a", "1"},
       0,
       "ok",
       {"ok: " + kCrc1024 + ", 20000 image bytes in 20 chunks, then 12 bytes of fill 0x1a",
        "20000 image bytes written to image.out"},
       {},
       {"\"ends_late_by\":12,"},
       20000},
      {"zeros after a sum32 trailer that ends in zeros, accepted",
       kImage,
       {"-t", "sum32", "-s", "16", "-e", "big"},
       append(100, std::byte{0}),
       false,
       {"--fill"},
       0,
       "ok",
       {"ok: sum32, section 16, big-endian, trailer, 20000 image bytes in 1250 chunks, then 100 "
        "bytes of fill 0x00",
        "20000 image bytes written to image.out"},
       {},
       {"\"fill\":{\"bytes\":100,\"value\":\"00\"}"},
       20000},
      // Bytes of any value after a trailer that is the name's text: no fill, even with --fill.
      {"3 bytes appended under its final name",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       [](ByteVector& b) {
         b.insert(b.end(), {std::byte{0x12}, std::byte{0x34}, std::byte{0x56}});
       },
       false,
       {"--fill"},
       1,
       "bad",
       {"3 bytes after the end of the file: every record and the trailer check",
        "bad: " + kCrc1024 + ", 20000 image bytes in 20 chunks: 3 bytes after the end"},
       {},
       {"\"ends_late_by\":3,", "\"fill\":null"}},
      // Under a work name: records fail at the end only, and the file without its last bytes
      // is whole with a trailer that checks it.
      {"3 bytes appended under a work name",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       [](ByteVector& b) {
         b.insert(b.end(), {std::byte{0x12}, std::byte{0x34}, std::byte{0x56}});
       },
       true,
       {},
       1,
       "bad",
       {"3 bytes after the end of the file: every record and the trailer check",
        "bad: " + kCrc1024 + ", 20000 image bytes in 20 chunks: 3 bytes after the end"},
       {},
       {"\"ends_late_by\":3,"}},
      {"cut by 1 under its final name",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       cutTo(20083),
       false,
       {},
       1,
       "bad",
       {"the file ends 1 byte early for " + kCrc1024 +
            ": records 0..19 check, the trailer has 3 of its 4 bytes",
        "bad: " + kCrc1024 + ", 20000 image bytes in 20 chunks: the file ends 1 byte early"},
       {},
       {"\"bad_chunks\":0,\"first_bad\":null,\"trailer_good\":false,\"name_text\":\"ok\"",
        "\"nearest\":false,\"shifts\":[],\"ends_early_by\":1,"}},
      {"cut by 1 under a work name",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       cutTo(20083),
       true,
       {},
       1,
       "bad",
       {"the file ends 1 byte early for " + kCrc1024 +
            ": records 0..19 check, the trailer has 3 of its 4 bytes",
        "bad: " + kCrc1024 + ", 20000 image bytes in 20 chunks: the file ends 1 byte early"},
       {},
       {"\"ends_early_by\":1,"}},
      // The last checksum without its last byte and the trailer: or the file of the same image
      // without a trailer, cut by 1 byte, which the name's text agrees with as well.
      {"cut inside the last checksum",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       cutTo(20079),
       false,
       {},
       1,
       "bad",
       {"the file ends 1 byte early for crc32, section 1024, little-endian, no trailer: records "
        "0..18 check, chunk 19 is whole and its checksum has 3 of its 4 bytes",
        "bad: crc32, section 1024, little-endian, no trailer, 20000 image bytes in 20 chunks: the "
        "file ends 1 byte early"},
       {},
       {"\"ends_early_by\":1,"}},
      // At a record boundary only a layout without a trailer fits, and the name's text is not
      // the checksum of what it holds.
      {"cut after record 11 under its final name",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       cutTo(12 * 1028),
       false,
       {},
       1,
       "bad",
       {"name text " + kNameText + " is not the image checksum 3df9cf72",
        "records 0..11 check, but the name's text is not their checksum: the file ends early "
        "after record 11, or the name is another file's",
        "bad: crc32, section 1024, little-endian, no trailer, 12288 image bytes in 12 chunks: "
        "name text disagrees"},
       {},
       {"\"name_text\":\"disagrees\""}},
      // A shift is the cause of what fails after it.
      {"1 byte missing in chunk 2",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       [](ByteVector& b) { b.erase(b.begin() + 3000); },
       true,
       {},
       1,
       "bad",
       {"no crc32 layout fits; the nearest is " + kCrc1024,
        "chunk 2 bad: image bytes 2048..3071, file offset 2056, stored b2f98968, computed 412b0880",
        "trailer bad: file offset 20079, stored " + kNameText + ", computed 80d1a8f2",
        "1 byte missing between file offsets 2056 and 3083; records check again from chunk 3",
        "bad: " + kCrc1024 +
            ", 19999 image bytes in 20 chunks: 1 bad chunk, 1 byte missing: 17 chunks and the "
            "trailer bad for it"},
       {},
       {"\"bad_chunks\":1,\"first_bad\":{\"index\":2,",
        "\"shifts\":[{\"bytes\":-1,\"from\":2056,\"to\":3083,\"chunk\":3}]"}},
      // Damage in chunk 0: the records after it are the evidence.
      {"1 byte added in chunk 0",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       [](ByteVector& b) { b.insert(b.begin() + 300, std::byte{0x55}); },
       true,
       {},
       1,
       "bad",
       {"no crc32 layout fits; the nearest is " + kCrc1024,
        "chunk 0 bad: image bytes 0..1023, file offset 0, stored 8196d2a0, computed af5305d6",
        "trailer bad: file offset 20081, stored " + kNameText + ", computed 56bfab3c",
        "1 byte added between file offsets 0 and 1029; records check again from chunk 1",
        "bad: " + kCrc1024 +
            ", 20001 image bytes in 20 chunks: 1 bad chunk, 1 byte added: 19 chunks and the "
            "trailer bad for it"},
       {},
       {"\"section\":1024,\"any_section\":false,\"order\":\"little\",\"trailer\":true,",
        "\"shifts\":[{\"bytes\":1,\"from\":0,\"to\":1029,\"chunk\":1}]"}},
      // Two records after a shift name it, the short last one among them.
      {"1 byte missing in the third chunk from the end",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       [](ByteVector& b) { b.erase(b.begin() + 17500); },
       false,
       {},
       1,
       "bad",
       {"no crc32 layout fits; the nearest is " + kCrc1024,
        "chunk 17 bad: image bytes 17408..18431, file offset 17476, stored dd211552, computed "
        "863b10bb",
        "trailer bad: file offset 20079, stored " + kNameText + ", computed 71325eff",
        "1 byte missing between file offsets 17476 and 18503; records check again from chunk 18",
        "bad: " + kCrc1024 +
            ", 19999 image bytes in 20 chunks: 1 bad chunk, 1 byte missing: 2 chunks and the "
            "trailer bad for it"},
       {},
       {"\"shifts\":[{\"bytes\":-1,\"from\":17476,\"to\":18503,\"chunk\":18}]"}},
      // The last chunk and the trailer are bad by the same amount: the trailer layout.
      {"a bit flipped in the last chunk under a work name",
       kImage,
       {"-t", "sum32", "-s", "1024"},
       [](ByteVector& b) { b[19800] ^= std::byte{1}; },
       true,
       {},
       1,
       "bad",
       {"no sum32 layout fits; the nearest is sum32, section 1024, little-endian, trailer",
        "chunk 19 bad: image bytes 19456..19999, file offset 19532, stored d70e0100, computed "
        "d60e0100",
        "trailer bad: file offset 20080, stored 30b62600, computed 2fb62600",
        "bad: sum32, section 1024, little-endian, trailer, 20000 image bytes in 20 chunks: 1 bad "
        "chunk, bad trailer"},
       {},
       {"\"trailer\":true,\"image_bytes\":20000,\"chunks\":20,\"bad_chunks\":1,"
        "\"first_bad\":{\"index\":19,"}},
      // Without chunks and trailer nothing in the file checks, and under a work name nothing
      // disagrees.
      {"an image without checksums under a work name",
       kImage,
       {"-t", "crc32", "-s", "0", "-a", "0"},
       nullptr,
       true,
       {},
       2,
       "unchecked",
       {},
       {"nothing in it checks as crc32, and nothing disagrees: a raw image, a file without "
        "checksums (section 0, no trailer), or not an upgrade file",
        "give -s 0 -a 0 to take it as an image without checksums, or check it under its final "
        "name"},
       {"\"section\":null,", "\"nearest\":false"}},
      {"no bytes arrived",
       kImage,
       {"-t", "crc32", "-s", "1024"},
       cutTo(0),
       false,
       {},
       1,
       "bad",
       {"bad: no bytes arrived; the name text " + kNameText + " is not that of an empty image"},
       {},
       {"\"name_text\":\"disagrees\"", "\"message\":\"no bytes arrived; the name text "}},
  };
}

class Readings : public CheckEndToEnd {
 protected:
  // The lines of standard error about `file`, without "tarvelmint-check: <file>: ".
  static std::vector<std::string> errLines(const std::string& err, const std::string& file) {
    return linesAbout(err, "tarvelmint-check: " + file);
  }
};

TEST_F(Readings, EachFileGivesTheReadingThatIsTrueOrAmbiguousWhereTwoAre) {
  int index = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string built = build("fw" + std::to_string(index++) + ".bin", row.image, row.build);
    ByteVector bytes = get(built);
    if (row.change) row.change(bytes);
    const std::string kind = built.substr(built.find(".bin.") + 5, 5);
    const std::string file = row.workName ? "fw." + kind : "fw" + built.substr(built.find(".bin."));
    put(file, bytes);

    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"-x", "image.out", file});
    const RunResult r = check(args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_EQ(linesAbout(r.out, file), row.out) << r.out;
    if (!row.err.empty()) {
      EXPECT_EQ(errLines(r.err, file), row.err) << r.err;
    }
    if (row.status == 1) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(fs::exists(dir_ / "image.out"), row.extracted.has_value());
    if (row.extracted) {
      EXPECT_TRUE(get("image.out") == firstBytes(row.image, *row.extracted));
    }
    fs::remove(dir_ / "image.out");

    std::vector<std::string> jsonArgs = row.args;
    jsonArgs.insert(jsonArgs.end(), {"--json", file});
    const RunResult json = check(jsonArgs);
    EXPECT_EQ(json.status, row.status);
    EXPECT_NE(json.out.find("\"verdict\":\"" + row.verdict + "\""), std::string::npos) << json.out;
    for (const std::string& field : row.json) {
      EXPECT_NE(json.out.find(field), std::string::npos) << field << "\n" << json.out;
    }
    if (row.verdict != "ok") {
      EXPECT_NE(json.out.find("\"message\":\""), std::string::npos) << json.out;
    }
    fs::remove(dir_ / file);
  }
}

// What the verdict is based on, the layout given in full: exactly that layout, whatever else
// the bytes allow.
TEST_F(Readings, TheWholeLayoutGivenChecksThatLayout) {
  const std::string file = build("z.bin", ByteVector(5), {"-t", "sum32", "-s", "0", "-a", "0"});
  RunResult r = check({"-s", "0", "-a", "0", "-x", "image.out", file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(get("image.out") == ByteVector(5));
  // Given only in part, the cut readings stay.
  r = check({"-a", "1", file});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
}

// A file renamed to the other kind, under its final name: the kind it checks as is named.
TEST_F(Readings, AFileRenamedToTheOtherKindIsToldTheKindItChecksAs) {
  const std::string built = build("fw.bin", kImage, {"-t", "crc32", "-s", "1024"});
  const std::string renamed = "fw.bin.sum32" + built.substr(built.find('['));
  fs::rename(dir_ / built, dir_ / renamed);
  const RunResult r = check({renamed});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, renamed +
                       ": bad: no sum32 layout fits; the name says sum32, but it checks ok "
                       "as " +
                       kCrc1024 + "\n");
}

// The same for a large file whose first bytes hold records of the kind in its name, as a
// damaged file's do: the other kind's finder, which then reads beside the first, tells it.
TEST_F(Readings, ALargeFileRenamedToTheOtherKindIsToldTheKindItChecksAs) {
  ByteVector image =
      get(build("head.bin", randomBytes(40 << 10, 46), {"-t", "crc32", "-s", "1024"}));
  const ByteVector rest = randomBytes(33 << 20, 47);
  image.insert(image.end(), rest.begin(), rest.end());
  const std::string built = build("fw.bin", image, {"-t", "sum32", "-s", "0"});
  const std::string verdict =
      ": bad: no crc32 layout fits; the name says crc32, but it checks ok as sum32, section 0, "
      "little-endian, trailer\n";
  const std::string renamed = "fw.bin.crc32" + built.substr(built.find('['));
  fs::rename(dir_ / built, dir_ / renamed);
  RunResult r = check({renamed});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, renamed + verdict);
  // Under a work name, the trailer confirms it.
  fs::rename(dir_ / renamed, dir_ / "fw.crc32");
  r = check({"fw.crc32"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "fw.crc32" + verdict);
}

}  // namespace
}  // namespace tarvelmint::testing
