// The check of one file as the stages of one object, shared by check_file.cpp (the kind, the
// input, the check pass and the verdict) and find_stage.cpp (the layout found in the bytes).
#pragma once

#include <optional>
#include <string>

#include "checker/check_file.h"
#include "checker/check_stream.h"
#include "checker/diagnosis.h"
#include "checker/file_passes.h"
#include "checker/findings.h"
#include "checker/head_search.h"
#include "checker/image_behind.h"
#include "checker/layout_finder.h"
#include "checker/other_kind_search.h"
#include "checker/temporary_file.h"
#include "layout/names.h"
#include "platform/file_io.h"

namespace tarvelmint::checker {

// Closes an open file when the check of it ends, however it ends; standard input stays open.
class Closer {
 public:
  explicit Closer(platform::FileHandle file, bool keep = false) : file_(file), keep_(keep) {}
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer() {
    if (!keep_) platform::closeFile(file_);
  }

 private:
  platform::FileHandle file_;
  bool keep_;
};

// Writes the image of the layout the finder guesses while it reads, and notes any fault.
class GuessSink : public CheckSink {
 public:
  explicit GuessSink(TemporaryFile& image) : image_(image) {}
  // From here on the image is written by a thread of its own, while the finder reads on.
  void writeBehind() { behind_.emplace(image_); }
  void badChunk(const BadChunk&) override { bad_ = true; }
  void image(Bytes bytes) override {
    if (behind_) {
      behind_->write(bytes);
    } else {
      image_.write(bytes);
    }
  }
  bool wantsImage() const override { return true; }
  void finished(const CheckTotals& totals) override {
    if (behind_) behind_->finish();
    totals_ = totals;
  }
  // Whether a write of the image failed; from the thread that feeds the sink.
  bool failed() { return behind_ ? behind_->failed() : !image_.failure().empty(); }
  // The guess read the whole file as good and its image was written.
  bool held() const { return !bad_ && totals_ && totals_->good() && image_.failure().empty(); }
  const CheckTotals& totals() const { return *totals_; }

 private:
  TemporaryFile& image_;
  std::optional<ImageBehind> behind_;
  bool bad_ = false;
  std::optional<CheckTotals> totals_;
};

// The check of one file, stage by stage: the kind, the input, the layout (given, or found in a
// first pass that may also extract the image of its guess), the check pass and the verdict.
// Each stage returns the status when the check ends there.
class FileCheck {
 public:
  FileCheck(const std::string& path, const CheckOptions& options, Report& report)
      : path_(path), options_(options), report_(report) {}

  ExitStatus run();

 private:
  // What stops a pass: the file changed, or a failure with the system's reason.
  ExitStatus stopPass(const std::string& failure);

  // The kind from -t, else from the name (--name's, or the path's).
  void readKind();

  std::optional<ExitStatus> judgeKind();

  std::optional<ExitStatus> openInput();

  std::optional<ExitStatus> prepareSettings();

  // The finder's pass, and the layout it settles on.
  std::optional<ExitStatus> findLayout();

  // With -x, the image of the one layout the finder follows is written in the finder's pass:
  // kept when that layout is the answer, so that the file is read once; else a pass follows.
  std::optional<ExitStatus> readFinderPass(LayoutFinder& finder, LastBytes& last);

  // The kept bytes of a pipe become what the next passes read.
  std::optional<ExitStatus> readSpoolNext();

  // What the finder's pass has seen of a large file, for watchForDamage.
  struct DamageWatch {
    std::uint64_t fed = 0;
    bool followed = false;        // after the piece before
    bool seen = false;            // the searches started
    std::vector<std::byte> head;  // the first kSearchedHead bytes, as they come
  };
  // After each piece of the finder's pass until it sees damage: when the file looks damaged,
  // before its last piece, starts the other kind's search (otherSearch_, when `other`) and the
  // search of its head (headSearch_, when that is all read).
  void watchForDamage(const LayoutFinder& finder, Bytes bytes,
                      const std::optional<FinderSettings>& other, DamageWatch& watch);
  // otherKindHint's words, from the search started in the finder's pass when it made a whole
  // pass, else from a pass of its own.
  std::string otherKindAnswer(const FinderSettings& other);

  // What the finder's answer means for the check.
  std::optional<ExitStatus> settle(const FinderResult& result, const LastBytes& last);

  void useFound(const FoundLayout& found);

  // Whether the file is known to end where the layout says: a trailer that fits checks the
  // whole image, -a 0 says there is none, and a name text that agrees gives the image checksum.
  // A layout without a trailer fits the same file cut after any of its chunks as well.
  EndKnown endKnown() const;

  std::optional<ExitStatus> settleSeveral(const FinderResult& result);

  std::optional<ExitStatus> settleNone(const FinderResult& result);

  // No layout is near: bad when something disagrees (the name's text, a given -s or -a), else
  // nothing in the file checks either way.
  ExitStatus reportNothingNear(const FinderResult& result);

  // For a file that fits no layout, where a whole file may end before fill (settleWholeBefore
  // tells which): when it ends in a run of one byte value (two bytes at least), where that run
  // starts, or up to 3 bytes into it (the whole file may end in bytes of that value too); under
  // a final name also after the name's text in the last bytes, a trailer followed by a few
  // bytes of any value. None when neither holds.
  std::vector<std::uint64_t> fillEnds() const;
  // A damaged file whose records fail at its end only, nearest to a layout with chunks:
  // whether its first bytes are a whole file of that layout with a trailer (which checks them
  // all), followed by up to kAppended bytes.
  std::optional<ExitStatus> settleAppended(const Layout& nearest);
  static constexpr std::uint64_t kAppended = 16;
  // Of the file's first `ends[i]` bytes, the one whole file: the layout, with the rest after
  // its end.
  std::optional<ExitStatus> settleWholeBefore(const std::vector<std::uint64_t>& ends);

  std::optional<ExitStatus> settleOne(const FinderResult& result, const LastBytes& last);

  // The cut readings as well confirmed as the whole ones: beside one of them the bytes allow
  // another image than any whole reading's.
  std::vector<FoundLayout> rivalCuts(const FinderResult& result) const;

  // The check pass against the layout, with the image written when asked for.
  std::optional<ExitStatus> readCheckPass(PrintingSink& sink, TemporaryFile& image);

  ExitStatus checkAndJudge();

  const std::string& path_;
  const CheckOptions& options_;
  Report& report_;

  bool standardInput_ = false;
  UpgradeName name_;
  std::string type_;
  ChecksumKind kind_ = ChecksumKind::unknown;

  platform::Opened input_;
  std::optional<Closer> closer_;
  platform::Regular regular_;
  // What the check pass reads: the file, or what was kept of a pipe.
  platform::FileHandle source_ = -1;
  bool rereadable_ = false;
  TemporaryFile spool_;
  std::optional<Closer> spoolCloser_;

  FinderSettings settings_;
  // The finder without any given setting, for telling a wrong option from a damaged file.
  FinderSettings unbound_;

  Layout layout_;
  bool orderKnown_ = false;
  bool trailerFits_ = false;  // several layouts fit, giving one image, and one has a trailer
  std::optional<FoundLayout> found_;
  std::optional<PassRead> finderPass_;
  TemporaryFile guessImage_;
  GuessSink guessSink_{guessImage_};
  std::optional<FoundLayout> guess_;
  std::optional<CheckStream> guessStream_;
  std::optional<CheckTotals> guessed_;
  std::optional<OtherKindSearch> otherSearch_;
  std::optional<HeadSearch> headSearch_;
  TemporaryFile passImage_;
  // A damaged file checked against its nearest layout: its records followed for shifts, and
  // its last bytes, for where it ends.
  std::optional<RecordTracker> tracker_;
  LastBytes checkLast_;
  // The run of one value the file ends in, and, when the file is a whole file and fill: where
  // the fill starts (the check pass reads the file up to there).
  TailRun tail_;
  TailBytes tailBytes_;
  std::optional<std::uint64_t> fillFrom_;
};

}  // namespace tarvelmint::checker
