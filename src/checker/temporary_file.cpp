#include "checker/temporary_file.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "report/console.h"

namespace tarvelmint::checker {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr int kAttempts = 100;
// The disk writes while the image is written, so that the sync at the end waits for less.
constexpr std::uint64_t kWritebackStep = 8 << 20;

// ".<name>.tarvelmint-" and six of these: whose the file is, and a part nobody can guess.
constexpr std::string_view kMark = ".tarvelmint-";
constexpr std::size_t kRandomLength = 6;
constexpr std::string_view kRandomCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

using report::failureText;

std::string temporaryPrefix(std::string_view name) {
  // Built piece by piece: "." + a temporary string draws a false -Wrestrict from GCC 12.
  std::string prefix(".");
  prefix += name;
  prefix += kMark;
  return prefix;
}

std::string newTemporaryName(std::string_view name) {
  std::uint64_t number = platform::unpredictableNumber();
  std::string out = temporaryPrefix(name);
  for (std::size_t i = 0; i < kRandomLength; ++i) {
    out += kRandomCharacters[number % kRandomCharacters.size()];
    number /= kRandomCharacters.size();
  }
  return out;
}

bool isTemporaryNameOf(std::string_view candidate, std::string_view name) {
  const std::string prefix = temporaryPrefix(name);
  return candidate.size() == prefix.size() + kRandomLength && candidate.starts_with(prefix) &&
         candidate.substr(prefix.size()).find_first_not_of(kRandomCharacters) ==
             std::string_view::npos;
}

// Makes the file at path, exclusively, and holds it for this run: whatever is there already
// (a file, a link, anything) makes it `taken` and stays as it is; so does a run clearing
// leftovers that takes the new file for one before it is locked. The lock marks the file as
// held by a living run: a killed run's lock went with it.
platform::Temporary createExclusive(const std::string& path) {
  using platform::OpenOutcome;
  using platform::TemporaryOutcome;
  platform::holdTermination();
  const auto give = [](platform::Temporary outcome) {
    platform::releaseTermination();
    return outcome;
  };
  const platform::OpenedForWriting opened = platform::openForWriting(path, true);
  // Without its directory (missing) there is nothing to draw another name for.
  if (opened.outcome == OpenOutcome::failed || opened.outcome == OpenOutcome::missing) {
    return give(platform::temporaryOutcome(TemporaryOutcome::failed, opened.status));
  }
  if (opened.outcome != OpenOutcome::ok)
    return give(platform::temporaryOutcome(TemporaryOutcome::taken));
  const auto drop = [&](platform::Temporary outcome) {
    platform::closeFile(opened.file);
    return give(std::move(outcome));
  };
  platform::Status status;
  const platform::LockOutcome locked = platform::lockExclusive(opened.file, status);
  if (locked == platform::LockOutcome::failed) {
    return drop(platform::temporaryOutcome(TemporaryOutcome::failed, status));
  }
  // A run clearing leftovers came between the create and the lock, and removes the file.
  if (locked == platform::LockOutcome::busy || !platform::stillNamed(path, opened.file)) {
    return drop(platform::temporaryOutcome(TemporaryOutcome::taken));
  }
  const platform::Opened lock = platform::duplicateHandle(opened.file);
  if (!lock.status.ok) {
    platform::removeName(path);
    return drop(platform::temporaryOutcome(TemporaryOutcome::failed, lock.status));
  }
  // A file no signal would remove is not made: it could be left behind.
  if (const platform::Status noted = platform::removeOnTermination(path); !noted.ok) {
    platform::removeName(path);
    platform::closeFile(lock.file);
    return drop(platform::temporaryOutcome(TemporaryOutcome::failed, noted));
  }
  platform::Temporary temporary = platform::temporaryOutcome(TemporaryOutcome::ok);
  temporary.path = path;
  temporary.file = opened.file;
  temporary.lock = lock.file;
  return give(std::move(temporary));
}

// Removes the file at path when it is a plain file with no other name that no running check
// holds; anything else there is left alone. A device or FIFO is never opened.
void removeIfUnheld(const std::string& path) {
  if (platform::kindOfPath(path, platform::Links::notFollowed).kind !=
      platform::PathKind::regular) {
    return;
  }
  const platform::OpenedForWriting opened = platform::openForWriting(path, false);
  if (opened.outcome != platform::OpenOutcome::ok) return;  // held (Windows), gone, or else
  platform::Status status;
  // Still the same plain file under that name, once it is ours.
  if (platform::lockExclusive(opened.file, status) == platform::LockOutcome::ok &&
      platform::stillNamed(path, opened.file)) {
    const platform::WritableFacts facts = platform::factsOfOpenFile(opened.file, path, -1);
    if (facts.status.ok && facts.regular && facts.links == 1) platform::removeName(path);
  }
  platform::closeFile(opened.file);
}

// The temporary files of this final name that killed runs left: only files of exactly that
// name's form, and only those no running check holds. A directory that cannot be listed keeps
// them; the new file does not need their names.
void removeLeftovers(const platform::PathParts& final) {
  for (const std::string& name : platform::namesInDirectory(final.directory).names) {
    if (isTemporaryNameOf(name, final.name)) {
      removeIfUnheld(final.directory + name);
    }
  }
}

std::string shownDirectory(const std::string& directory) {
  return directory.empty() ? "." : directory;
}

}  // namespace

std::optional<std::string> refusedImageTarget(const std::string& final) {
  const platform::PathParts parts = platform::splitPath(final);
  if (parts.name.empty() || parts.name == "." || parts.name == "..") {
    return final + " is a directory";
  }
  const platform::PathKindResult target = platform::kindOfPath(final);
  if (!target.status.ok) return failureText("stat", final, target.status.reason);
  if (target.kind == platform::PathKind::directory) return final + " is a directory";
  if (target.kind == platform::PathKind::other) return final + " is not a regular file";
  return std::nullopt;
}

TemporaryFile::~TemporaryFile() {
  discard();
}

std::optional<std::string> TemporaryFile::create(const std::string& final) {
  final_ = final;
  const platform::PathParts parts = platform::splitPath(final);
  removeLeftovers(parts);
  std::string path;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    path = parts.directory + newTemporaryName(parts.name);
    platform::Temporary created = createExclusive(path);
    if (created.outcome == platform::TemporaryOutcome::ok) {
      temporary_ = std::move(created);
      buffer_.reserve(kBufferSize);
      return std::nullopt;
    }
    // A new file under a name of its own fails for its directory: missing, read-only, full.
    if (created.outcome == platform::TemporaryOutcome::failed) {
      return failureText("create", shownDirectory(parts.directory), created.status.reason);
    }
    // Something is there already, whatever it is: it stays, and another name is drawn.
  }
  return failureText("create", path, "every temporary name drawn was taken");
}

void TemporaryFile::write(Bytes bytes) {
  if (!failure_.empty()) return;
  if (buffer_.size() + bytes.size() > kBufferSize) flush();
  if (bytes.size() >= kBufferSize) {
    put(bytes);
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
}

std::optional<std::string> TemporaryFile::close(std::optional<std::uint64_t> expectedBytes) {
  flush();
  if (expectedBytes && failure_.empty() && temporary_.file != -1) checkSize(*expectedBytes);
  if (temporary_.file != -1) {
    const platform::Status closed = platform::closeFile(temporary_.file);
    temporary_.file = -1;
    if (failure_.empty() && !closed.ok) {
      failure_ = failureText("close", temporary_.path, closed.reason);
    }
  }
  if (!failure_.empty()) return failure_;
  return std::nullopt;
}

std::optional<std::string> TemporaryFile::commit(std::uint64_t expectedBytes) {
  flush();
  // Written is not stored: a sync that fails is a write that failed.
  if (failure_.empty() && temporary_.file != -1) {
    if (const platform::Status synced = platform::syncFile(temporary_.file); !synced.ok) {
      failure_ = failureText("write", temporary_.path, synced.reason);
    }
  }
  if (!close(expectedBytes)) {
    const std::string from = temporary_.path;
    const platform::Status renamed = platform::commitTemporary(temporary_, final_);
    if (renamed.ok) return syncDirectory();
    failure_ = failureText("rename", from + " " + final_, renamed.reason);
  }
  discard();
  return failure_;
}

void TemporaryFile::checkSize(std::uint64_t expectedBytes) {
  const platform::FileSize size = platform::sizeOfOpenFile(temporary_.file);
  if (!size.status.ok) {
    failure_ = failureText("stat", temporary_.path, size.status.reason);
  } else if (static_cast<std::uint64_t>(size.size) != expectedBytes) {
    failure_ = failureText("write", temporary_.path,
                           std::to_string(size.size) + " of " + std::to_string(expectedBytes) +
                               " bytes reached the file");
  }
}

void TemporaryFile::discard() {
  platform::discardTemporary(temporary_);
}

std::optional<std::string> TemporaryFile::syncDirectory() {
  const std::string directory = platform::splitPath(final_).directory;
  if (const platform::Status synced = platform::syncDirectory(directory); !synced.ok) {
    failure_ = failureText("sync", shownDirectory(directory), synced.reason);
    return failure_;
  }
  return std::nullopt;
}

void TemporaryFile::flush() {
  if (buffer_.empty() || !failure_.empty()) return;
  put(buffer_);
  buffer_.clear();
}

void TemporaryFile::put(Bytes bytes) {
  const Bytes pieces[] = {bytes};
  if (const platform::Status written = platform::writeAll(temporary_.file, pieces); !written.ok) {
    failure_ = failureText("write", temporary_.path, written.reason);
    return;
  }
  sinceWriteback_ += bytes.size();
  if (sinceWriteback_ >= kWritebackStep) {
    platform::startWriteback(temporary_.file);
    sinceWriteback_ = 0;
  }
}

}  // namespace tarvelmint::checker
