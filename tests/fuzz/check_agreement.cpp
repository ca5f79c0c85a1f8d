// The checker's stream against the reference stream, in a source of its own: the checker's
// build of the device core renames the names that device_fuzz.cpp's device build uses, so one
// source cannot see both.
#include <cstddef>
#include <span>

#include "check_sink.h"
#include "checker/check_stream.h"
#include "reference_check_stream.h"

namespace tarvelmint::testing {

bool checkerAgreesWithReference(const Layout& layout, bool orderKnown,
                                std::span<const std::byte> file,
                                std::span<const std::size_t> pieces) {
  return checkInPieces(layout, orderKnown, file, pieces) ==
         checkInPieces<ReferenceCheckStream>(layout, orderKnown, file, pieces);
}

}  // namespace tarvelmint::testing
