#include "checker/other_kind_search.h"

namespace tarvelmint::checker {

OtherKindSearch::OtherKindSearch(platform::FileHandle source, const FinderSettings& settings)
    : source_(source), settings_(settings) {
  thread_ = platform::startThread([this] { run(); });
}

OtherKindSearch::~OtherKindSearch() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::optional<FinderResult> OtherKindSearch::result() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

void OtherKindSearch::run() {
  try {
    LayoutFinder finder(settings_);
    platform::InputStream stream = platform::openInputStream(source_);
    // Read ahead by positioned reads only, which leave the file's position and the one mapped
    // window that the check's own passes use alone; up to the size at the start, the growth
    // being a change.
    platform::readAhead(stream);
    bool whole = stream.ahead != nullptr;
    std::uint64_t taken = 0;
    while (whole && taken < stream.startSize && !stopping_) {
      const platform::Lent lent = platform::nextBytes(stream);
      if (!lent.status.ok || lent.bytes.empty()) {
        whole = false;
        break;
      }
      taken += lent.bytes.size();
      finder.feed(lent.bytes);
    }
    whole = whole && !stopping_ && taken == stream.startSize && platform::checkUnchanged(stream).ok;
    platform::closeInputStream(stream);
    if (whole) result_ = finder.finish();
  } catch (...) {
    result_.reset();  // out of memory, say: the caller's own pass tells
  }
}

}  // namespace tarvelmint::checker
