#include "checker/temporary_file.h"

namespace tarvelmint::checker {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr int kAttempts = 100;

std::string failureText(std::string_view operation, std::string_view path,
                        const std::string& reason) {
  return std::string(operation) + " " + std::string(path) + ": " + reason;
}

}  // namespace

TemporaryFile::~TemporaryFile() {
  discard();
}

std::optional<std::string> TemporaryFile::create(const std::string& final) {
  final_ = final;
  for (int attempt = 1;; ++attempt) {
    const std::string name = final + ".tmp" + std::to_string(attempt);
    const platform::Opened opened = platform::createExclusive(name);
    if (opened.status.ok) {
      temporary_ = name;
      file_ = opened.file;
      buffer_.reserve(kBufferSize);
      return std::nullopt;
    }
    // Something of that name is there already (left by a run that was killed): the next one.
    if (attempt < kAttempts && platform::getFileSize(name).status.ok) continue;
    return failureText("create", name, opened.status.reason);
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
  const platform::Status closed = platform::closeFile(file_);
  file_ = -1;
  if (failure_.empty() && !closed.ok) failure_ = failureText("close", temporary_, closed.reason);
  if (!failure_.empty()) return failure_;
  return std::nullopt;
}

std::optional<std::string> TemporaryFile::commit() {
  if (!close()) {
    const platform::Status renamed = platform::renameReplacing(temporary_, final_);
    if (renamed.ok) {
      temporary_.clear();
      return std::nullopt;
    }
    failure_ = failureText("rename", temporary_ + " " + final_, renamed.reason);
  }
  discard();
  return failure_;
}

void TemporaryFile::discard() {
  if (file_ != -1) platform::closeFile(file_);
  file_ = -1;
  if (!temporary_.empty()) platform::removeFile(temporary_);
  temporary_.clear();
}

void TemporaryFile::flush() {
  if (buffer_.empty() || !failure_.empty()) return;
  put(buffer_);
  buffer_.clear();
}

void TemporaryFile::put(Bytes bytes) {
  const Bytes pieces[] = {bytes};
  if (const platform::Status written = platform::writeAll(file_, pieces); !written.ok) {
    failure_ = failureText("write", temporary_, written.reason);
  }
}

}  // namespace tarvelmint::checker
