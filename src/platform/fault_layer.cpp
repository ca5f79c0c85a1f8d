/*
 * Parses a table of faults from the environment once and answers whether a given call should fail,
 * and with which error. The table is built on first use and not changed afterwards, so it is read
 * without a lock. The map from handles to paths does change, and a mutex guards it. A lookup by
 * handle fetches the noted path, then goes through the lookup by path.
 */
#include "platform/fault_layer.h"

#include <map>
#include <mutex>
#include <vector>

namespace tarvelmint::platform::faults {

namespace {

struct Fault {
  Call call;
  Error error;
  std::string text;  // in the path; empty: any
};

std::optional<Call> callNamed(std::string_view name) {
  if (name == "write") return Call::write;
  if (name == "sync") return Call::sync;
  if (name == "close") return Call::close;
  if (name == "rename") return Call::rename;
  if (name == "thread") return Call::thread;
  return std::nullopt;
}

std::optional<Error> errorNamed(std::string_view name) {
  if (name == "nospace") return Error::noSpace;
  if (name == "io") return Error::io;
  if (name == "again") return Error::again;
  return std::nullopt;
}

// One "<call>=<error>[@<text>]"; entries that do not parse make no fault.
std::optional<Fault> faultOf(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::size_t at = entry.find('@', equals);
  const auto call = callNamed(entry.substr(0, equals));
  // Without "@", the length wraps to a huge count that substr cuts at the end. For
  // "write=nospace@.img", equals is 5 and at is 13, so 7 characters are taken: "nospace".
  const auto error = errorNamed(entry.substr(equals + 1, at - equals - 1));
  if (!call || !error) return std::nullopt;
  const std::string_view text = at == std::string_view::npos ? "" : entry.substr(at + 1);
  return Fault{*call, *error, std::string(text)};
}

const std::vector<Fault>& table() {
  static const std::vector<Fault> faults = [] {
    std::vector<Fault> parsed;
    const std::string value = environmentValue("TARVELMINT_FAULTS");
    // Views into value, which dies with this lambda; faultOf copies the text it keeps.
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      if (auto fault = faultOf(rest.substr(0, end))) parsed.push_back(std::move(*fault));
      rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    }
    return parsed;
  }();
  return faults;
}

// The paths of the open handles, noted only while there is a table.
std::mutex pathsMutex;
std::map<FileHandle, std::string>& paths() {
  static std::map<FileHandle, std::string> opened;
  return opened;
}

}  // namespace

void opened(FileHandle file, const std::string& path) {
  if (table().empty()) return;
  const std::lock_guard lock(pathsMutex);
  // Assignment replaces a path left under a reused handle number.
  paths()[file] = path;
}

// Call this after looking up the close fault, which needs the path, and before the system can
// reuse the number.
void closed(FileHandle file) {
  if (table().empty()) return;
  const std::lock_guard lock(pathsMutex);
  paths().erase(file);
}

std::optional<Error> on(Call call, std::string_view path) {
  for (const Fault& fault : table()) {
    // The first matching entry wins. An empty text is found at 0 even in an empty path.
    if (fault.call == call && path.find(fault.text) != std::string_view::npos) return fault.error;
  }
  return std::nullopt;
}

std::optional<Error> on(Call call, FileHandle file) {
  if (table().empty()) return std::nullopt;
  std::string path;
  {
    const std::lock_guard lock(pathsMutex);
    const auto found = paths().find(file);
    // A handle never noted gets no fault, even from an entry without text.
    if (found == paths().end()) return std::nullopt;
    path = found->second;
  }
  return on(call, path);
}

}  // namespace tarvelmint::platform::faults
