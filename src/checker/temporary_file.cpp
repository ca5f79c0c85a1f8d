#include "checker/temporary_file.h"

#include "report/console.h"

namespace tarvelmint::checker {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr int kAttempts = 100;

using report::failureText;

}  // namespace

TemporaryFile::~TemporaryFile() {
  discard();
}

std::optional<std::string> TemporaryFile::create(const std::string& final) {
  final_ = final;
  for (int attempt = 1;; ++attempt) {
    const std::string name = final + ".tmp" + std::to_string(attempt);
    platform::Temporary claimed = platform::claimTemporary(name);
    if (claimed.outcome == platform::TemporaryOutcome::ok) {
      temporary_ = std::move(claimed);
      buffer_.reserve(kBufferSize);
      return std::nullopt;
    }
    if (claimed.outcome == platform::TemporaryOutcome::failed) {
      return failureText("create", name, claimed.status.reason);
    }
    // Another run writes that one, or something else is there: the next name.
    if (attempt == kAttempts) {
      return failureText("create", name, "every temporary name up to this one is taken");
    }
  }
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

std::optional<std::string> TemporaryFile::close() {
  flush();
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

std::optional<std::string> TemporaryFile::commit() {
  if (!close()) {
    const std::string from = temporary_.path;
    const platform::Status renamed = platform::commitTemporary(temporary_, final_);
    if (renamed.ok) return std::nullopt;
    failure_ = failureText("rename", from + " " + final_, renamed.reason);
  }
  discard();
  return failure_;
}

void TemporaryFile::discard() {
  platform::discardTemporary(temporary_);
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
  }
}

}  // namespace tarvelmint::checker
