#include "builder/read_bin_file.h"

#include "builder/upgrade_stream.h"
#include "builder/work_file.h"
#include "layout/names.h"
#include "platform/file_io.h"

namespace tarvelmint::builder {

namespace {

using report::failureText;

constexpr std::string_view kProgram = "tarvelmint: ";

ExitStatus stop(const Console& console, std::string_view text) {
  console.err(std::string(kProgram) + std::string(text) + "\n");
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

ExitStatus ReadBinFile(const std::string& name, const std::string& type, const std::string& en,
                       std::int64_t section, std::int64_t addcheck, const Console& console) {
  // The kind becomes part of a file name in the current directory; it must not lead elsewhere.
  if (type.find_first_of("/\\") != std::string::npos) {
    return stop(console, "checksum type must not contain a path separator: " + type);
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
  const auto stopBoth = [&](std::string_view text) {
    platform::closeFile(output.file);
    releaseWorkFile(output);
    closeInput();
    return stop(console, text);
  };

  const Layout layout{checksumKindOf(type), byteOrderOf(en), sectionOf(section), addcheck == 1};
  const std::string unknownMessage = unknownKindMessage(type);
  platform::InputStream stream = platform::openInputStream(input.file);
  std::uint64_t imageBytes = 0;  // what was read: a pipe has no size to look up afterwards
  // The disk writes while the run goes on, so that the sync at the end waits for less.
  constexpr std::uint64_t kWritebackStep = 8 << 20;
  std::uint64_t sinceWriteback = 0;
  const UpgradeIo io{
      [&] {
        platform::Lent lent = platform::nextBytes(stream);
        imageBytes += lent.bytes.size();
        return lent;
      },
      [&](std::span<const Bytes> pieces) {
        const platform::Status written = platform::writeAll(output.file, pieces);
        for (const Bytes piece : pieces) sinceWriteback += piece.size();
        if (written.ok && sinceWriteback >= kWritebackStep) {
          platform::startWriteback(output.file);
          sinceWriteback = 0;
        }
        return written;
      },
      [&] { console.err(unknownMessage); },
  };
  const StreamResult streamed = streamUpgradeFile(layout, io);
  // Bytes that changed under the run may have reached the file or failed its writes: either
  // way the image is to blame, and what was written does not match any one state of it.
  const platform::Status unchanged = platform::checkUnchanged(stream);
  platform::closeInputStream(stream);
  if (streamed.failure == StreamFailure::read) {
    return stopBoth(failureText("read", name, unchanged.ok ? streamed.reason : unchanged.reason));
  }
  if (!unchanged.ok) return stopBoth(failureText("read", name, unchanged.reason));
  if (streamed.failure == StreamFailure::write) {
    return stopBoth(failureText("write", work, streamed.reason));
  }
  // Written is not stored: a sync that fails is a write that failed.
  if (const platform::Status synced = platform::syncFile(output.file); !synced.ok) {
    return stopBoth(failureText("write", work, synced.reason));
  }

  const std::string text = checksumText(streamed.checksum, layout.order);
  platform::Status printed =
      console.out(name + " " + std::to_string(imageBytes) + " " + type + " " + text + "\n");
  const auto print = [&](const std::string& line) {
    const platform::Status status = console.out(line);
    if (printed.ok) printed = status;
  };

  ExitStatus status = kDone;
  const std::string final = finalName(base, type, text);
  if (const platform::Status closed = platform::closeFile(output.file); !closed.ok) {
    // A late write error shows at the close: the bytes may not be stored, so no final name.
    print(failureText("close", work, closed.reason) + "\n");
    status = kNotFinished;
  } else if (const platform::Status renamed = platform::renameReplacing(work, final); !renamed.ok) {
    print("重命名文件出错： " + failureText("rename", work + " " + final, renamed.reason) + "\n");
    status = kNotFinished;
  } else if (const platform::Status named = platform::syncCurrentDirectory(); !named.ok) {
    // The file is complete, but its final name might not survive a crash.
    print(failureText("sync", ".", named.reason) + "\n");
    status = kNotFinished;
  }
  // Only now may another run take the work name.
  releaseWorkFile(output);
  closeInput();
  if (!printed.ok) {
    console.err(outputFailureLine(printed));
    status = kNotFinished;
  }
  return status;
}

}  // namespace tarvelmint::builder
