/*
 * Gathers image bytes into batches of 1 MiB and passes each to WriteBehind, whose callback writes
 * it to the temporary file.
 */
#include "checker/image_behind.h"

#include <algorithm>
#include <cstring>

namespace tarvelmint::checker {

namespace {

// As large as the temporary file's own buffer, so that it writes each batch as it comes.
constexpr std::size_t kBatchSize = 1 << 20;
constexpr std::size_t kBatches = 3;

}  // namespace

ImageBehind::ImageBehind(TemporaryFile& file)
    : file_(file),
      behind_(
          [&file](std::span<const Bytes> spans) {
            for (const Bytes bytes : spans) file.write(bytes);
            // The file keeps its own failure text, and an empty one means that the writes so far
            // succeeded.
            return file.failure().empty() ? platform::Status{}
                                          : platform::Status{false, file.failure()};
          },
          kBatches) {
  batch_.staging.resize(kBatchSize);
}

void ImageBehind::write(Bytes bytes) {
  while (!bytes.empty()) {
    // Input larger than the room left is split, so no batch exceeds kBatchSize.
    const std::size_t take = std::min(bytes.size(), kBatchSize - filled_);
    std::memcpy(batch_.staging.data() + filled_, bytes.data(), take);
    filled_ += take;
    bytes = bytes.subspan(take);
    if (filled_ == kBatchSize) submit();
  }
}

void ImageBehind::finish() {
  if (filled_ > 0) submit();
  behind_.drain();
}

void ImageBehind::submit() {
  batch_.spans.assign({Bytes(batch_.staging.data(), filled_)});
  // The batch handed back replaces the one given away, so its staging is sized again before memcpy
  // fills it.
  batch_ = behind_.swap(std::move(batch_));
  batch_.staging.resize(kBatchSize);
  filled_ = 0;
}

}  // namespace tarvelmint::checker
