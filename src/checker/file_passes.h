// Whole passes over an input: every byte in order to a consumer, with what the pass read and
// whether the file changed meanwhile; one pass feeding a check stream per layout.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checker/check_stream.h"
#include "layout/upgrade_layout.h"
#include "platform/file_io.h"
#include "report/console.h"

namespace tarvelmint::checker {

// What one pass over the file read: the system's reason when a read failed, whether the file
// changed while it was read, and the file's size and time when the pass began.
struct PassRead {
  std::optional<std::string> failure;
  bool changed = false;
  bool versioned = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::uint64_t bytes = 0;  // taken in the pass
};

inline constexpr std::string_view kChanged = "the file changed while it was read";

// Files from this size on are read by a thread of their own ahead of the pass, and an image
// extracted in the finder's pass is written by another; below it, starting a thread costs more
// than it saves.
inline constexpr std::uint64_t kOverlapFrom = 32 << 20;

// Every byte of the file, in order, to `feed` (until it returns false).
template <class Feed>
PassRead readAll(platform::FileHandle file, Feed&& feed) {
  platform::InputStream stream = platform::openInputStream(file);
  if (stream.startSize >= kOverlapFrom) platform::readAhead(stream);
  PassRead read;
  read.versioned = stream.versioned;
  read.size = stream.startSize;
  read.modified = stream.startModified;
  while (true) {
    const platform::Lent lent = platform::nextBytes(stream);
    if (!lent.status.ok) {
      read.failure = lent.status.reason;
      break;
    }
    if (lent.bytes.empty()) break;
    read.bytes += lent.bytes.size();
    if (!feed(lent.bytes)) break;
  }
  read.changed = !platform::checkUnchanged(stream).ok;
  platform::closeInputStream(stream);
  return read;
}

// Whether two whole passes read the same version of the file.
inline bool sameVersion(const PassRead& a, const PassRead& b) {
  return a.versioned == b.versioned && a.size == b.size && a.modified == b.modified &&
         a.bytes == b.bytes;
}

// The last 4 bytes seen, for the trailer of a file read only once.
struct LastBytes {
  StoredBytes bytes{};
  void take(Bytes more) {
    for (const std::byte b : more.last(std::min<std::size_t>(more.size(), 4))) {
      std::copy(bytes.begin() + 1, bytes.end(), bytes.begin());
      bytes[3] = b;
    }
  }
};

// The run of one byte value the bytes seen so far end in: fill after the end of a file.
struct TailRun {
  unsigned char value = 0;
  std::uint64_t length = 0;
  void take(Bytes more) {
    if (more.empty()) return;
    const auto* data = reinterpret_cast<const unsigned char*>(more.data());
    const unsigned char last = data[more.size() - 1];
    std::size_t run = 1;
    while (run < more.size() && data[more.size() - 1 - run] == last) ++run;
    length = run == more.size() && length > 0 && value == last ? length + run : run;
    value = last;
  }
};

// The last bytes seen, up to kKept of them: where a trailer may stand before bytes appended.
struct TailBytes {
  static constexpr std::size_t kKept = 64;
  std::vector<unsigned char> bytes;
  void take(Bytes more) {
    const std::size_t taken = std::min(more.size(), kKept);
    const auto* data = reinterpret_cast<const unsigned char*>(more.data()) + more.size() - taken;
    bytes.insert(bytes.end(), data, data + taken);
    if (bytes.size() > kKept) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() - kKept));
    }
  }
};

// One pass over a re-readable source with a check stream per layout; what stops the check
// (kChanged, or a failure with the system's reason) when the pass could not be made.
template <class Sink>
std::optional<std::string> checkEach(const std::string& path, platform::FileHandle source,
                                     const std::vector<Layout>& layouts,
                                     const std::vector<bool>& ordersKnown,
                                     std::vector<Sink>& sinks) {
  if (const platform::Status rewound = platform::rewindInput(source); !rewound.ok) {
    return report::failureText("seek", path, rewound.reason);
  }
  sinks.assign(layouts.size(), Sink{});
  std::vector<std::unique_ptr<CheckStream>> streams;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    streams.push_back(std::make_unique<CheckStream>(layouts[i], ordersKnown[i], sinks[i]));
  }
  const PassRead read = readAll(source, [&](Bytes bytes) {
    for (auto& stream : streams) stream->feed(bytes);
    return true;
  });
  if (read.changed) return std::string(kChanged);
  if (read.failure) return report::failureText("read", path, *read.failure);
  for (auto& stream : streams) stream->finish();
  return std::nullopt;
}

}  // namespace tarvelmint::checker
