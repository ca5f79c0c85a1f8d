// Faults made on purpose, for the tests of both systems' programs: the seam's calls consult a
// table that the environment variable TARVELMINT_FAULTS gives, and fail as the system would.
// Unset (as in every ordinary run), the table is empty and nothing is looked up.
//
// The table: entries separated by ";", each "<call>=<error>" and optionally "@<text>": the
// call fails for files whose path, as the program named it when it opened or renamed it, holds
// text (every file without it). Calls: write, sync, close (after closing), rename, thread
// (no thread starts). Errors: nospace, io, again. For example
//   TARVELMINT_FAULTS='write=nospace@.img.out.tarvelmint-;thread=again'
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/file_io.h"

namespace tarvelmint::platform::faults {

enum class Call { write, sync, close, rename, thread };
enum class Error { noSpace, io, again };

// Notes the path a handle was opened by, for the calls made on the handle later.
void opened(FileHandle file, const std::string& path);
// Forgets a closed handle.
void closed(FileHandle file);

// The error the table has for the call on the open file, or on the path.
std::optional<Error> on(Call call, FileHandle file);
std::optional<Error> on(Call call, std::string_view path);

}  // namespace tarvelmint::platform::faults
