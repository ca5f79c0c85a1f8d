#include "builder/read_bin_file.h"

#include "builder/upgrade_stream.h"
#include "layout/names.h"
#include "platform/file_io.h"

namespace tarvelmint::builder {

namespace {

constexpr std::string_view kProgram = "tarvelmint: ";

ExitStatus stop(const Console& console, std::string_view text) {
  console.err(std::string(kProgram) + std::string(text) + "\n");
  return kStopped;
}

std::string failureText(std::string_view operation, std::string_view path,
                        const std::string& reason) {
  return std::string(operation) + " " + std::string(path) + ": " + reason;
}

}  // namespace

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

  const platform::Opened output = platform::openWorkFile(work);
  if (!output.status.ok) {
    closeInput();
    return stop(console, failureText("open", work, output.status.reason));
  }
  const auto stopBoth = [&](std::string_view text) {
    platform::closeFile(output.file);
    closeInput();
    return stop(console, text);
  };

  // A work name that resolves to the image itself (a link, say) would overwrite the image.
  const platform::SameFile same = platform::isSameFile(input.file, output.file);
  if (!same.status.ok) return stopBoth(failureText("stat", work, same.status.reason));
  if (same.same) {
    return stopBoth("the work file " + work + " is the input " + name + "; nothing was written");
  }
  // A work file left by an interrupted run must not end up in front of the new content.
  if (const platform::Status cleared = platform::truncateToEmpty(output.file); !cleared.ok) {
    return stopBoth(failureText("truncate", work, cleared.reason));
  }

  const UpgradeLayout layout{checksumKindOf(type), byteOrderOf(en), section, addcheck == 1};
  const std::string unknownMessage = unknownKindMessage(type);
  platform::InputStream stream = platform::openInputStream(input.file);
  const UpgradeIo io{
      [&] { return platform::nextBytes(stream); },
      [&](std::span<const Bytes> pieces) { return platform::writeAll(output.file, pieces); },
      [&] { console.err(unknownMessage); },
  };
  const StreamResult streamed = streamUpgradeFile(layout, io);
  platform::closeInputStream(stream);
  if (streamed.failure == StreamFailure::read) {
    return stopBoth(failureText("read", name, streamed.reason));
  }
  if (streamed.failure == StreamFailure::write) {
    return stopBoth(failureText("write", work, streamed.reason));
  }

  const std::string text = checksumText(streamed.checksum, layout.order);
  const std::int64_t size = platform::getFileSize(name).size;
  console.out(name + " " + std::to_string(size) + " " + type + " " + text + "\n");

  ExitStatus status = kDone;
  if (const platform::Status closed = platform::closeFile(output.file); !closed.ok) {
    console.out(failureText("close", work, closed.reason) + "\n");
    status = kNotFinished;
  }
  const std::string final = finalName(base, type, text);
  if (const platform::Status renamed = platform::renameReplacing(work, final); !renamed.ok) {
    console.out("重命名文件出错： " + failureText("rename", work + " " + final, renamed.reason) +
                "\n");
    status = kNotFinished;
  }
  closeInput();
  return status;
}

}  // namespace tarvelmint::builder
