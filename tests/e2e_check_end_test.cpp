// End-to-end: a file is ok only when its end is known. A layout without a trailer fits the same
// file cut after any of its chunks, so without -a 0, a trailer or a name text that agrees, the
// checker does not call it good: not under a work name, not on standard input.
#include "e2e_check_fixture.h"

namespace tarvelmint::testing {
namespace {

class CheckEnd : public CheckEndToEnd {
 protected:
  // A 3,000-byte image, crc32, section 1024, with its trailer: records of 1,028 bytes at 0,
  // 1028 and 2056 (the last one of 952 + 4), the trailer at 3012, 3016 bytes in all.
  void SetUp() override {
    CheckEndToEnd::SetUp();
    final_ = build("fw.bin", randomBytes(3000, 23), {"-t", "crc32", "-s", "1024"});
    whole_ = get(final_);
    ASSERT_EQ(whole_.size(), 3016u);
  }

  void putCut(const std::string& name, std::size_t size) {
    put(name, ByteVector(whole_.begin(), whole_.begin() + static_cast<std::ptrdiff_t>(size)));
  }

  std::string final_;
  ByteVector whole_;
};

TEST_F(CheckEnd, ACutFileIsNeverOkUnlessItsEndIsKnown) {
  struct Case {
    std::size_t size;
    int workName;   // checked as fw.crc32
    int finalName;  // checked under the whole file's final name
    int piped;      // on standard input with -t crc32
    int named;      // on standard input with --name and the final name
  };
  const Case cases[] = {
      // One record is also the whole file of a 1,024-byte image without chunks, with its
      // trailer: that trailer checks every byte, so it is ok where the name does not disagree.
      {1028, 0, 1, 0, 1},
      // At the other record boundaries only a layout without a trailer fits: its end is not
      // known (2) unless the name's text is there to disagree (1).
      {2056, 2, 1, 2, 1},
      // Without its trailer: the name's text is the checksum of the whole image, as it is for
      // the file built with -a 0, so it tells that every image byte is there.
      {3012, 2, 0, 2, 0},
      // Inside chunk 0: nothing checks, and only the name's text can disagree.
      {500, 2, 1, 2, 1},
      {1500, 1, 1, 1, 1},  // inside chunk 1
      {1030, 1, 1, 1, 1},  // inside chunk 0's checksum
      {3014, 1, 1, 1, 1},  // inside the trailer
      {3016, 0, 0, 0, 0},  // the whole file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    putCut("fw.crc32", c.size);
    putCut(final_, c.size);
    const RunResult work = check({"fw.crc32"});
    EXPECT_EQ(work.status, c.workName) << work.out << work.err;
    const RunResult final = check({final_});
    EXPECT_EQ(final.status, c.finalName) << final.out << final.err;
    const RunResult piped = checkWithInput({"-t", "crc32", "-"}, "< fw.crc32");
    EXPECT_EQ(piped.status, c.piped) << piped.out << piped.err;
    const RunResult named = checkWithInput({"--name", final_, "-"}, "< fw.crc32");
    EXPECT_EQ(named.status, c.named) << named.out << named.err;
    // Stated outright, the file's own settings hold: -a 0 makes a boundary cut ok, and leaves
    // bytes in which nothing checks unchecked.
    if (c.workName == 2) {
      const bool boundary = c.size % 1028 == 0 || c.size == 3012;
      EXPECT_EQ(check({"-a", "0", "fw.crc32"}).status, boundary ? 0 : 2);
    }
    // ok is said exactly when the status is 0.
    for (const RunResult* r : {&work, &final, &piped, &named}) {
      EXPECT_EQ(r->out.find(": ok: ") != std::string::npos, r->status == 0) << r->out;
    }
  }
}

TEST_F(CheckEnd, AnUnconfirmedEndSaysWhatFitsAndWhatToGive) {
  putCut("fw.crc32", 2056);
  const RunResult r = check({"fw.crc32"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tarvelmint-check: fw.crc32: fits crc32, section 1024, little-endian, no trailer, "
            "2048 image bytes in 2 chunks, but nothing tells that the file ends there: cut after "
            "any of its chunks, it would read the same\n"
            "tarvelmint-check: fw.crc32: give -a 0 if it has no trailer, or check it under its "
            "final name\n");
  const RunResult piped = checkWithInput({"-t", "crc32", "-"}, "< fw.crc32");
  EXPECT_NE(piped.err.find("tarvelmint-check: -: give -a 0 if it has no trailer, or the name it "
                           "had with --name\n"),
            std::string::npos)
      << piped.err;

  const RunResult json = check({"--json", "fw.crc32"});
  EXPECT_EQ(json.status, 2);
  EXPECT_NE(json.out.find("{\"file\":\"fw.crc32\",\"verdict\":\"unconfirmed\",\"kind\":\"crc32\","
                          "\"section\":1024,\"any_section\":false,\"order\":\"little\","
                          "\"trailer\":false,\"image_bytes\":2048,\"chunks\":2,\"bad_chunks\":0,"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"message\":\"fits crc32, section 1024"), std::string::npos) << json.out;
}

TEST_F(CheckEnd, ExtractingWantsAKnownEnd) {
  // The pipe of a download cut at a record boundary: nothing is written, nothing is left.
  putCut("fw.crc32", 2056);
  const RunResult cut = checkWithInput({"-t", "crc32", "-x", "fw.img", "-"}, "cat fw.crc32 |");
  EXPECT_EQ(cut.status, 2) << cut.out << cut.err;
  EXPECT_EQ(files(), (std::set<std::string>{"fw.bin", "fw.crc32", final_}));
  const RunResult cutNamed =
      checkWithInput({"--name", final_, "-x", "fw.img", "-"}, "cat fw.crc32 |");
  EXPECT_EQ(cutNamed.status, 1) << cutNamed.out << cutNamed.err;
  EXPECT_EQ(files(), (std::set<std::string>{"fw.bin", "fw.crc32", final_}));
  // The same file as a regular file, where the image is written in the finder's pass.
  EXPECT_EQ(check({"-x", "fw.img", "fw.crc32"}).status, 2);
  EXPECT_EQ(files(), (std::set<std::string>{"fw.bin", "fw.crc32", final_}));

  // The whole download with the name it had: the safe pipe.
  put("fw.crc32", whole_);
  const RunResult whole = checkWithInput({"--name", final_, "-x", "fw.img", "-"}, "cat fw.crc32 |");
  EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
  EXPECT_EQ(whole.out,
            "-: ok: crc32, section 1024, little-endian, trailer, 3000 image bytes in 3 "
            "chunks\n-: 3000 image bytes written to fw.img\n");
  EXPECT_TRUE(get("fw.img") == get("fw.bin"));
}

TEST_F(CheckEnd, TheNameGivenCountsAsTheFilesOwn) {
  // Its kind: standard input needs no -t.
  put("fw.crc32", whole_);
  EXPECT_EQ(checkWithInput({"--name", final_, "-"}, "< fw.crc32").status, 0);
  // Its text: a wrong one disagrees as it would in the file's name.
  std::string wrong = final_;
  wrong[wrong.size() - 2] = wrong[wrong.size() - 2] == '0' ? '1' : '0';
  const RunResult r = checkWithInput({"--name", wrong, "-"}, "< fw.crc32");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("name text disagrees"), std::string::npos) << r.out;
  // It stands in for a file's own name too, and takes one FILE only.
  EXPECT_EQ(check({"--name", "fw.bin.sum32", "fw.crc32"}).status, 1);
  const RunResult two = check({"--name", final_, "fw.crc32", "fw.crc32"});
  EXPECT_EQ(two.status, 2);
  EXPECT_TRUE(two.out.starts_with("[--name] takes exactly one FILE, not 2\n")) << two.out;
}

}  // namespace
}  // namespace tarvelmint::testing
