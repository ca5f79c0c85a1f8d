#include "builder/read_bin_file.h"

#include <functional>
#include <memory>

#include "builder/upgrade_stream.h"
#include "builder/work_file.h"
#include "checksum/checksum.h"
#include "layout/names.h"
#include "pipeline/write_behind.h"
#include "platform/file_io.h"
#include "report/shown_name.h"

namespace tarvelmint::builder {

namespace {

using report::failureText;

constexpr std::string_view kProgram = "tarvelmint: ";

ExitStatus stop(const Console& console, std::string_view text) {
  console.err(std::string(kProgram) + report::oneLine(text) + "\n");
  return kStopped;
}

// Why the work file cannot be had, or nothing when it is ours.
std::string refusal(const WorkFile& work, const std::string& path, const std::string& name) {
  switch (work.outcome) {
    case WorkFileOutcome::ok:
      return {};
    case WorkFileOutcome::busy:
      return "the work file " + path + " is being written by another run";
    case WorkFileOutcome::notRegular:
      return "the work file " + path + " is not a regular file; nothing was written";
    case WorkFileOutcome::sameAsInput:
      return "the work file " + path + " is the input " + name + "; nothing was written";
    case WorkFileOutcome::failed:
      break;
  }
  return failureText(work.operation, path, work.status.reason);
}

}  // namespace

std::string outputFailureLine(const platform::Status& status) {
  return std::string(kProgram) + "write standard output: " + status.reason + "\n";
}

namespace {

// The image read into the work file: what the stream made of it and how many bytes it read.
struct Streamed {
  StreamResult result;
  platform::Status unchanged;
  std::uint64_t imageBytes = 0;  // what was read: a pipe has no size to look up afterwards
};

// Images from this size on are written by a thread of their own while the next bytes are
// checksummed; below it, starting the thread costs more than the overlap saves.
constexpr std::uint64_t kWriteBehindFrom = 32 << 20;
// Batches on their way to the writer: enough to keep it busy while the checksums run ahead.
constexpr std::size_t kWriteBatches = 4;

// Before the next read: the bytes lent last stay mapped until the writer is done with them;
// bytes in the stream's buffer, which the next read reuses, are written first. The window
// held before is unmapped here, once written, so that the writer spends its time on writes.
void keepForWriter(platform::InputStream& stream, WriteBehind& behind,
                   platform::HeldBytes& previous) {
  const platform::HeldBytes held = platform::holdLentBytes(stream);
  if (held.start == nullptr) {
    behind.drain();
  } else {
    // Returns once the mark queued after the previous window's writes has been passed.
    behind.afterWrites([] {});
  }
  platform::releaseHeld(previous);
  previous = held;
}

// The writer behind for a mapped image that is large enough, else none.
std::unique_ptr<WriteBehind> writerBehind(const platform::InputStream& stream,
                                          WriteBehind::Write write) {
  if (stream.mappedEnd < kWriteBehindFrom) return nullptr;
  return std::make_unique<WriteBehind>(std::move(write), kWriteBatches);
}

// The image streamed through to the work file, with the disk writing while the run goes on
// so that the sync at the end waits for less.
Streamed streamImage(platform::FileHandle image, platform::FileHandle work, const Layout& layout,
                     const Console& console, const std::string& unknownMessage) {
  platform::InputStream stream = platform::openInputStream(image);
  Streamed streamed;
  constexpr std::uint64_t kWritebackStep = 8 << 20;
  std::uint64_t sinceWriteback = 0;
  const WriteBehind::Write write = [&](std::span<const Bytes> pieces) {
    const platform::Status written = platform::writeAll(work, pieces);
    for (const Bytes piece : pieces) sinceWriteback += piece.size();
    if (written.ok && sinceWriteback >= kWritebackStep) {
      platform::startWriteback(work);
      sinceWriteback = 0;
    }
    return written;
  };
  std::unique_ptr<WriteBehind> behind = writerBehind(stream, write);
  platform::HeldBytes held;
  const UpgradeIo io{
      [&] {
        if (behind) keepForWriter(stream, *behind, held);
        platform::Lent lent = platform::nextBytes(stream);
        streamed.imageBytes += lent.bytes.size();
        return lent;
      },
      write,
      [&] { console.err(unknownMessage); },
      behind.get(),
  };
  streamed.result = streamUpgradeFile(layout, io);
  // Every write is done before the bytes they came from go.
  behind.reset();
  platform::releaseHeld(held);
  streamed.unchanged = platform::checkUnchanged(stream);
  platform::closeInputStream(stream);
  return streamed;
}

// Why the streamed file is not to be named, as the diagnostic: a failed read or write, an
// image that changed meanwhile, or bytes that could not be synced. Empty when it may.
std::string streamFailure(const Streamed& streamed, const std::string& name,
                          const std::string& work, platform::FileHandle file) {
  const StreamResult& result = streamed.result;
  // Bytes that changed under the run may have reached the file or failed its writes: either
  // way the image is to blame, and what was written does not match any one state of it.
  if (result.failure == StreamFailure::read) {
    return failureText("read", name,
                       streamed.unchanged.ok ? result.reason : streamed.unchanged.reason);
  }
  if (!streamed.unchanged.ok) return failureText("read", name, streamed.unchanged.reason);
  if (result.failure == StreamFailure::write) return failureText("write", work, result.reason);
  // Written is not stored: a sync that fails is a write that failed.
  if (const platform::Status synced = platform::syncFile(file); !synced.ok) {
    return failureText("write", work, synced.reason);
  }
  return {};
}

// After the report line: the close, the rename to the final name and the directory's sync,
// each failure reported on out. kNotFinished when one failed.
ExitStatus nameTheFile(WorkFile& output, const std::string& work, const std::string& final,
                       const std::function<void(const std::string&)>& print) {
  ExitStatus status = kDone;
  if (const platform::Status closed = platform::closeFile(output.file); !closed.ok) {
    // A late write error shows at the close: the bytes may not be stored, so no final name.
    print(failureText("close", work, closed.reason));
    status = kNotFinished;
  } else if (const platform::Status renamed = platform::renameReplacing(work, final); !renamed.ok) {
    print("重命名文件出错： " + failureText("rename", work + " " + final, renamed.reason));
    status = kNotFinished;
  } else if (const platform::Status named = platform::syncCurrentDirectory(); !named.ok) {
    // The file is complete, but its final name might not survive a crash.
    print(failureText("sync", ".", named.reason));
    status = kNotFinished;
  }
  // Only now may another run take the work name.
  releaseWorkFile(output);
  return status;
}

}  // namespace

ExitStatus ReadBinFile(const std::string& name, const std::string& type, const std::string& en,
                       std::int64_t section, std::int64_t addcheck, const Console& console) {
  // A kind without a checksum would give a file of zeros that no device takes, under a name
  // that looks real: refused before any file exists. It also keeps the kind, which becomes part
  // of the file names, from leading out of the current directory.
  if (checksumKindOf(type) == ChecksumKind::unknown) {
    return stop(console, unknownKindMessage(type) + "; the kinds are sum32 and crc32");
  }
  const std::string base = baseName(name);
  const std::string work = workName(base, type);
  // The final name adds "[checksum]" to the work name and so passes whenever the work name does.
  if (const platform::Status plain = platform::checkWorkName(work); !plain.ok) {
    return stop(console,
                "the work file name " + work + " " + plain.reason + "; nothing was written");
  }

  const platform::Opened input = platform::openInput(name);
  if (!input.status.ok) return stop(console, failureText("open", name, input.status.reason));
  const auto closeInput = [&] { platform::closeFile(input.file); };
  // A directory opens like a file; it is refused before the work file exists.
  if (const platform::Status readable = platform::checkReadable(input.file); !readable.ok) {
    closeInput();
    return stop(console, failureText("read", name, readable.reason));
  }
  WorkFile output = acquireWorkFile(work, input.file);
  if (const std::string refused = refusal(output, work, name); !refused.empty()) {
    closeInput();
    return stop(console, refused);
  }

  const Layout layout{checksumKindOf(type), byteOrderOf(en), sectionOf(section), addcheck == 1};
  const Streamed streamed =
      streamImage(input.file, output.file, layout, console, unknownKindMessage(type));
  if (const std::string failed = streamFailure(streamed, name, work, output.file);
      !failed.empty()) {
    platform::closeFile(output.file);
    releaseWorkFile(output);
    closeInput();
    return stop(console, failed);
  }

  const std::string text = checksumText(streamed.result.checksum, layout.order);
  platform::Status printed =
      console.out(report::shownName(name) + " " + std::to_string(streamed.imageBytes) + " " + type +
                  " " + text + "\n");
  // Lines that name files stay one line each.
  const auto print = [&](const std::string& line) {
    const platform::Status status = console.out(report::oneLine(line) + "\n");
    if (printed.ok) printed = status;
  };
  ExitStatus status = nameTheFile(output, work, finalName(base, type, text), print);
  closeInput();
  if (!printed.ok) {
    console.err(outputFailureLine(printed));
    status = kNotFinished;
  }
  return status;
}

}  // namespace tarvelmint::builder
