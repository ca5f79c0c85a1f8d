// Windows: wide-character paths and command line, long paths, plain work file names, UTF-16
// on the console and UTF-8 bytes elsewhere.
// For rand_s, which the C library declares only when asked to.
#define _CRT_RAND_S
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/fault_layer.h"
#include "platform/file_io.h"

namespace tarvelmint::platform {

namespace {

constexpr std::size_t kBufferSize = 1 << 17;

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

std::string utf8(const wchar_t* text, int length) {
  if (length == 0) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// The system's text for the last error, without the line break it ends with.
Status failure() {
  const DWORD error = ::GetLastError();
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string reason =
      length > 0 ? utf8(message, static_cast<int>(length)) : "error " + std::to_string(error);
  if (message != nullptr) ::LocalFree(message);
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
    reason.pop_back();
  }
  return {false, reason};
}

// A fault of the test table, as the system's own failure.
Status injected(faults::Error error) {
  switch (error) {
    case faults::Error::noSpace:
      ::SetLastError(ERROR_DISK_FULL);
      break;
    case faults::Error::io:
      ::SetLastError(ERROR_IO_DEVICE);
      break;
    case faults::Error::again:
      ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      break;
  }
  return failure();
}

HANDLE handle(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

Opened opened(HANDLE file) {
  if (file == INVALID_HANDLE_VALUE) return {failure(), -1};
  return {{}, reinterpret_cast<FileHandle>(file)};
}

// The reason when a write takes no bytes: repeating it would never end.
constexpr const char* kNothingWritten = "the system took none of the bytes to write";

// The path as the system is to get it: as written while it is short enough for every
// version of Windows, else the "\\?\" form of its absolute path, which has no such limit.
std::wstring systemPath(const std::string& path) {
  std::wstring written = wide(path);
  if (written.starts_with(L"\\\\?\\")) return written;
  const DWORD size = ::GetFullPathNameW(written.c_str(), 0, nullptr, nullptr);
  if (size == 0 || size <= MAX_PATH - 12) return written;  // directories stop 12 short of it
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(written.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return written;
  full.resize(length);
  std::replace(full.begin(), full.end(), L'/', L'\\');
  if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether Windows takes a file name whose part before the first dot is stem for a device.
bool isDeviceName(std::string_view stem) {
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalIgnoringCase(stem, device)) return true;
  }
  if (stem.size() < 4 || !(equalIgnoringCase(stem.substr(0, 3), "COM") ||
                           equalIgnoringCase(stem.substr(0, 3), "LPT"))) {
    return false;
  }
  const std::string_view number = stem.substr(3);
  // A digit, or superscript one, two or three in UTF-8.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
         number == "\xc2\xb2" || number == "\xc2\xb3";
}

}  // namespace

Status checkWorkName(std::string_view name) {
  if (name.find(':') != std::string_view::npos) {
    return {false, "holds a colon, which Windows takes for a drive or a data stream"};
  }
  if (name.starts_with('\\') || name.starts_with('/')) {
    return {false, "starts at the root of the drive on Windows"};
  }
  if (isDeviceName(name.substr(0, name.find('.')))) return {false, "is a device on Windows"};
  if (name.ends_with('.') || name.ends_with(' ')) {
    return {false, "ends in a dot or a blank, which Windows drops"};
  }
  return {};
}

Opened openInput(const std::string& path) {
  // Backup semantics let a directory open too; reading it then fails, as on POSIX.
  return opened(::CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                              nullptr));
}

Status checkReadable(FileHandle file) {
  if (::GetFileType(handle(file)) != FILE_TYPE_DISK) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle(file), &info)) return failure();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {};
  // The reason is the read's own; a read from a directory takes nothing.
  char probe = 0;
  DWORD count = 0;
  if (!::ReadFile(handle(file), &probe, 1, &count, nullptr)) return failure();
  return {false, "Is a directory"};
}

namespace {

// Which file a handle is: the volume and the 128-bit file id where the volume has one (ReFS ids
// do not fit the 64-bit index), else the volume serial and the index.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::array<unsigned char, 16> id{};
  bool operator==(const FileIdentity&) const = default;
};

bool identify(HANDLE file, FileIdentity& identity, BY_HANDLE_FILE_INFORMATION* all = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return false;
  if (all != nullptr) *all = info;
  identity = {};
  FILE_ID_INFO fileId{};
  if (::GetFileInformationByHandleEx(file, FileIdInfo, &fileId, sizeof fileId)) {
    identity.volume = fileId.VolumeSerialNumber;
    std::memcpy(identity.id.data(), fileId.FileId.Identifier, identity.id.size());
    return true;
  }
  identity.volume = info.dwVolumeSerialNumber;
  const DWORD index[2] = {info.nFileIndexLow, info.nFileIndexHigh};
  std::memcpy(identity.id.data(), index, sizeof index);
  return true;
}

// Whether the file the path leads to (through links) is the input.
bool leadsTo(const std::wstring& path, HANDLE input) {
  FileIdentity image;
  FileIdentity target;
  if (::GetFileType(input) != FILE_TYPE_DISK || !identify(input, image)) return false;
  const HANDLE probe =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  const bool same = identify(probe, target) && target == image;
  ::CloseHandle(probe);
  return same;
}

std::wstring lastElement(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The full path of a path as the system resolves it, or empty when it cannot be had.
std::wstring fullPathOf(const std::wstring& path) {
  const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return {};
  full.resize(length);
  return full;
}

// The path of an open file as the system has it (its final name), or empty.
std::wstring finalPathOf(HANDLE file) {
  const DWORD size = ::GetFinalPathNameByHandleW(file, nullptr, 0, VOLUME_NAME_NONE);
  if (size == 0) return {};
  std::wstring path(size, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(file, path.data(), size, VOLUME_NAME_NONE);
  if (length == 0 || length >= size) return {};
  path.resize(length);
  return path;
}

// Whether the open file bears the name it was opened by. A link the system resolved on the
// way (one that is no reparse point, as a Unix link under a compatibility layer) leads to a
// file of another name. When the names cannot be had, the file is taken as it is.
bool bearsItsName(HANDLE file, const std::wstring& name) {
  const std::wstring full = fullPathOf(name);
  const std::wstring opened = finalPathOf(file);
  if (full.empty() || opened.empty()) return true;
  const std::wstring expected = lastElement(full);
  const std::wstring actual = lastElement(opened);
  return ::CompareStringOrdinal(expected.data(), static_cast<int>(expected.size()), actual.data(),
                                static_cast<int>(actual.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

OpenedForWriting openForWriting(const std::string& path, bool create) {
  // The share mode is the lock: while our handle is open no other run may open the file for
  // writing. Readers may look, and the file may be renamed under our handle.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
  const HANDLE file = ::CreateFileW(
      systemPath(path).c_str(), GENERIC_WRITE, kShare, nullptr, create ? CREATE_NEW : OPEN_EXISTING,
      create ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    faults::opened(reinterpret_cast<FileHandle>(file), path);
    return {OpenOutcome::ok, {}, reinterpret_cast<FileHandle>(file)};
  }
  const DWORD error = ::GetLastError();
  const Status why = failure();
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return {OpenOutcome::missing, why, -1};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return {OpenOutcome::exists, why, -1};
    case ERROR_SHARING_VIOLATION:
      return {OpenOutcome::busy, why, -1};
    default:
      return {OpenOutcome::failed, why, -1};
  }
}

WritableFacts factsOfOpenFile(FileHandle file, const std::string& path, FileHandle input) {
  WritableFacts facts;
  if (::GetFileType(handle(file)) != FILE_TYPE_DISK) return facts;
  FileIdentity identity;
  FileIdentity image;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!identify(handle(file), identity, &info)) {
    facts.status = failure();
    return facts;
  }
  facts.isInput = input != -1 && identify(handle(input), image) && image == identity;
  facts.regular =
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
      bearsItsName(handle(file), systemPath(path));
  facts.links = info.nNumberOfLinks;
  return facts;
}

bool leadsToFile(const std::string& path, FileHandle input) {
  return leadsTo(systemPath(path), handle(input));
}

LockOutcome lockExclusive(FileHandle, Status&) {
  // openForWriting's share mode keeps other writers out from the moment the file is open.
  return LockOutcome::ok;
}

bool stillNamed(const std::string&, FileHandle) {
  // No other run could open the file since it was opened: its name is the one it had then.
  return true;
}

Status removeName(const std::string& path) {
  if (!::DeleteFileW(systemPath(path).c_str())) return failure();
  return {};
}

Status truncateFile(FileHandle file) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(handle(file), start, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(handle(file))) {
    return failure();
  }
  return {};
}

Opened duplicateHandle(FileHandle file) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle(file), ::GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return {failure(), -1};
  }
  return {{}, reinterpret_cast<FileHandle>(copy)};
}

namespace {

// Size and last write time, when the handle is on a file on disk.
bool version(HANDLE file, std::uint64_t& size, std::int64_t& modified) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info)) {
    return false;
  }
  size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  modified = static_cast<std::int64_t>(std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                                       info.ftLastWriteTime.dwLowDateTime);
  return true;
}

}  // namespace

InputStream openInputStream(FileHandle file) {
  InputStream stream;
  stream.file = file;
  stream.versioned = version(handle(file), stream.startSize, stream.startModified);
  return stream;
}

Status checkUnchanged(const InputStream& stream) {
  if (!stream.versioned) return {};
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  if (!version(handle(stream.file), size, modified)) return failure();
  if (size != stream.startSize || modified != stream.startModified) {
    return {false, "the image changed while it was read"};
  }
  return {};
}

Lent nextBytes(InputStream& stream) {
  if (stream.buffer.empty()) stream.buffer.resize(kBufferSize);
  DWORD count = 0;
  if (!::ReadFile(handle(stream.file), stream.buffer.data(),
                  static_cast<DWORD>(stream.buffer.size()), &count, nullptr)) {
    // The writer closed its end of the pipe, or a named pipe's server disconnected.
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return {};
    return {failure(), {}};
  }
  stream.offset += count;
  return {{}, std::span(stream.buffer).first(count)};
}

void closeInputStream(InputStream& stream) {
  stream.buffer.clear();
  stream.buffer.shrink_to_fit();
}

HeldBytes holdLentBytes(InputStream&) {
  // Every byte is read into the stream's buffer: nothing outlives the next read.
  return {};
}

void releaseHeld(HeldBytes) {}

void readAhead(InputStream&) {}

std::thread startThread(std::function<void()> work) {
  if (faults::on(faults::Call::thread, std::string_view())) return {};
  // Console events come on a thread the system starts for them.
  try {
    return std::thread(std::move(work));
  } catch (const std::system_error&) {
    // No thread (a process limit): the caller does the work itself.
    return {};
  }
}

namespace {

// Pieces are copied together up to this size, so that a chunk and its checksum go out in one
// call; a piece this large goes out as it is.
constexpr std::size_t kGatherSize = 1 << 20;

Status writeFully(HANDLE file, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const auto ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), ask, &written, nullptr)) return failure();
    if (written == 0) return {false, kNothingWritten};
    bytes = bytes.subspan(written);
  }
  return {};
}

}  // namespace

Status writeAll(FileHandle file, std::span<const std::span<const std::byte>> pieces) {
  if (const auto fault = faults::on(faults::Call::write, file)) return injected(*fault);
  static std::vector<std::byte> gathered;
  std::size_t used = 0;
  for (const auto piece : pieces) {
    if (piece.size() > kGatherSize - used && used > 0) {
      if (Status status = writeFully(handle(file), std::span(gathered).first(used)); !status.ok) {
        return status;
      }
      used = 0;
    }
    if (piece.size() >= kGatherSize) {
      if (Status status = writeFully(handle(file), piece); !status.ok) return status;
      continue;
    }
    if (gathered.empty()) gathered.resize(kGatherSize);
    std::memcpy(gathered.data() + used, piece.data(), piece.size());
    used += piece.size();
  }
  return writeFully(handle(file), std::span(gathered).first(used));
}

void startWriteback(FileHandle) {
  // The cache manager writes behind on its own.
}

Status syncFile(FileHandle file) {
  if (const auto fault = faults::on(faults::Call::sync, file)) return injected(*fault);
  if (!::FlushFileBuffers(handle(file))) return failure();
  return {};
}

Status syncCurrentDirectory() {
  return syncDirectory("");
}

Status closeFile(FileHandle file) {
  const auto fault = faults::on(faults::Call::close, file);
  faults::closed(file);
  if (!::CloseHandle(handle(file))) return failure();
  if (fault) return injected(*fault);
  return {};
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (const auto fault = faults::on(faults::Call::rename, from)) return injected(*fault);
  if (!::MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return failure();
  }
  return {};
}

namespace {

// One of the standard streams, written with system calls, not stdio: a console gets each text
// as UTF-16, anything else the bytes.
struct OutputStream {
  HANDLE handle = nullptr;
  bool console = false;
  Status failure;  // the first failure, kept like stdio's error indicator
};

OutputStream attach(DWORD which) {
  OutputStream stream;
  stream.handle = ::GetStdHandle(which);
  DWORD mode = 0;
  stream.console = stream.handle != nullptr && stream.handle != INVALID_HANDLE_VALUE &&
                   ::GetConsoleMode(stream.handle, &mode);
  return stream;
}

OutputStream& standardOutput() {
  static OutputStream stream = attach(STD_OUTPUT_HANDLE);
  return stream;
}

OutputStream& standardError() {
  static OutputStream stream = attach(STD_ERROR_HANDLE);
  return stream;
}

// Standard error's text not yet written, when it is buffered.
constexpr std::size_t kErrorBufferSize = 1 << 16;
bool errorBuffered = false;
std::string pendingError;

Status writeConsole(HANDLE console, std::string_view text) {
  const std::wstring converted = wide(text);
  std::wstring_view rest = converted;
  while (!rest.empty()) {
    // Old consoles refuse very long writes; a piece never ends inside a surrogate pair.
    std::size_t ask = std::min<std::size_t>(rest.size(), 8192);
    if (ask < rest.size() && IS_HIGH_SURROGATE(rest[ask - 1])) --ask;
    DWORD written = 0;
    if (!::WriteConsoleW(console, rest.data(), static_cast<DWORD>(ask), &written, nullptr)) {
      return failure();
    }
    if (written == 0) return {false, kNothingWritten};
    rest.remove_prefix(written);
  }
  return {};
}

Status put(OutputStream& stream, std::string_view text) {
  if (text.empty()) return stream.failure;
  const Status status = stream.console ? writeConsole(stream.handle, text)
                                       : writeFully(stream.handle, std::as_bytes(std::span(text)));
  if (!status.ok && stream.failure.ok) stream.failure = status;
  return status.ok ? stream.failure : status;
}

Status flushError() {
  const std::string text = std::move(pendingError);
  pendingError.clear();
  return put(standardError(), text);
}

}  // namespace

void bufferStandardError() {
  errorBuffered = true;
}

Status writeOut(std::string_view text) {
  flushError();
  return put(standardOutput(), text);
}

Status writeErr(std::string_view text) {
  if (!errorBuffered) return put(standardError(), text);
  pendingError += text;
  if (pendingError.size() >= kErrorBufferSize) return flushError();
  return standardError().failure;
}

Status flushOutput() {
  const Status err = flushError();
  const Status& out = standardOutput().failure;
  return out.ok ? err : out;
}

void prepareConsole() {
  // The streams are written with system calls; should the runtime's stdio ever write to them,
  // "\n" stays "\n" there too.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  standardOutput();
  standardError();
  bufferStandardError();
}

std::vector<std::string> utf8Arguments(int, char**) {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; arguments != nullptr && i < count; ++i) {
    out.push_back(utf8(arguments[i], static_cast<int>(::wcslen(arguments[i]))));
  }
  if (arguments != nullptr) ::LocalFree(arguments);
  return out;
}

Regular isRegularFile(FileHandle file) {
  if (::GetFileType(handle(file)) != FILE_TYPE_DISK) return {{}, false};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle(file), &info)) return {failure(), false};
  return {{}, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0};
}

Status rewindInput(FileHandle file) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(handle(file), start, nullptr, FILE_BEGIN)) return failure();
  return {};
}

namespace {

// Which file a handle is, by its 128-bit id first: Wine answers that for a standard handle
// made from a Unix descriptor, where it refuses the older query that identify() starts with.
bool identifyAnyHandle(HANDLE file, FileIdentity& identity) {
  FILE_ID_INFO fileId{};
  if (::GetFileInformationByHandleEx(file, FileIdInfo, &fileId, sizeof fileId)) {
    identity = {};
    identity.volume = fileId.VolumeSerialNumber;
    std::memcpy(identity.id.data(), fileId.FileId.Identifier, identity.id.size());
    return true;
  }
  return identify(file, identity);
}

}  // namespace

SameFile isSameFileAs(FileHandle file, const std::string& path) {
  // Attributes only: this opens files of any kind without disturbing them.
  const HANDLE named = ::CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {{}, false};
    return {failure(), false};
  }
  FileIdentity open;
  FileIdentity other;
  const bool known = identifyAnyHandle(handle(file), open) && identifyAnyHandle(named, other);
  const Status status = known ? Status{} : failure();
  ::CloseHandle(named);
  // Wine gives such a standard handle volume 0: then the id alone decides, on the side of
  // refusing rather than writing over the input.
  const bool sameVolume = open.volume == other.volume || open.volume == 0 || other.volume == 0;
  return {status, known && sameVolume && open.id == other.id};
}

FileSize sizeOfOpenFile(FileHandle file) {
  if (::GetFileType(handle(file)) != FILE_TYPE_DISK) return {{}, 0};
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle(file), &size)) return {failure(), 0};
  return {{}, static_cast<std::int64_t>(size.QuadPart)};
}

}  // namespace tarvelmint::platform

// ---- The checker's inputs and temporary files ----

namespace tarvelmint::platform {

Opened standardInput() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) {
    return {{false, "standard input is closed"}, -1};
  }
  return {{}, reinterpret_cast<FileHandle>(input)};
}

namespace {

// The temporary files removed when the console ends the run. The handler runs on a thread of
// its own; the lock keeps it from seeing a list, or files, half changed.
std::vector<std::wstring> temporaryNames;
CRITICAL_SECTION temporaryLock;

BOOL WINAPI onConsoleEnd(DWORD) {
  ::EnterCriticalSection(&temporaryLock);
  // Our handles let others delete: the files go as soon as the process has ended.
  for (const std::wstring& name : temporaryNames) ::DeleteFileW(name.c_str());
  ::LeaveCriticalSection(&temporaryLock);
  return FALSE;  // on to the default handler, which ends the process
}

class TerminationHeld {
 public:
  TerminationHeld() { holdTermination(); }
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;
  ~TerminationHeld() { releaseTermination(); }
};

void keepOnTermination(const std::wstring& name) {
  std::erase(temporaryNames, name);
}

}  // namespace

PathParts splitPath(const std::string& path) {
  std::size_t start = path.find_last_of("/\\");
  start = start == std::string::npos ? 0 : start + 1;
  // A drive alone ("C:fw.img") is that drive's current directory.
  if (start == 0 && path.size() >= 2 && path[1] == ':') start = 2;
  return {path.substr(0, start), path.substr(start)};
}

PathKindResult kindOfPath(const std::string& path, Links links) {
  if (links == Links::notFollowed) {
    const DWORD attributes = ::GetFileAttributesW(systemPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
      return {failure(), PathKind::none};
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {{}, PathKind::other};
    return {{},
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::directory : PathKind::regular};
  }
  // Attributes only: this opens files of any kind without disturbing them.
  const HANDLE file = ::CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return {failure(), PathKind::none};
  }
  PathKindResult result;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    result.kind = PathKind::other;
  } else if (!::GetFileInformationByHandle(file, &info)) {
    result.status = failure();
  } else {
    result.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::directory
                                                                          : PathKind::regular;
  }
  ::CloseHandle(file);
  return result;
}

std::uint64_t unpredictableNumber() {
  unsigned int high = 0;
  unsigned int low = 0;
  if (rand_s(&high) != 0 || rand_s(&low) != 0) {
    // No random source: the time and the process still differ between runs.
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return (static_cast<std::uint64_t>(now.QuadPart) * 0x9e3779b97f4a7c15u) ^
           ::GetCurrentProcessId();
  }
  return (std::uint64_t{high} << 32) | low;
}

DirectoryNames namesInDirectory(const std::string& directory) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(systemPath(directory + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return {};
    return {failure(), {}};
  }
  DirectoryNames listed;
  do {
    const std::string name = utf8(found.cFileName, static_cast<int>(::wcslen(found.cFileName)));
    if (name != "." && name != "..") listed.names.push_back(name);
  } while (::FindNextFileW(search, &found));
  if (::GetLastError() != ERROR_NO_MORE_FILES) listed.status = failure();
  ::FindClose(search);
  return listed;
}

void holdTermination() {
  static const bool ready = [] {
    ::InitializeCriticalSection(&temporaryLock);
    ::SetConsoleCtrlHandler(onConsoleEnd, TRUE);
    return true;
  }();
  (void)ready;
  ::EnterCriticalSection(&temporaryLock);
}

void releaseTermination() {
  ::LeaveCriticalSection(&temporaryLock);
}

Status removeOnTermination(const std::string& path) {
  temporaryNames.push_back(systemPath(path));
  return {};
}

Status commitTemporary(Temporary& temporary, const std::string& final) {
  // Windows files have no mode bits: the access of both comes from the directory they share.
  const TerminationHeld held;
  if (const auto fault = faults::on(faults::Call::rename, temporary.path)) return injected(*fault);
  const std::wstring name = systemPath(temporary.path);
  if (!::MoveFileExW(name.c_str(), systemPath(final).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return failure();
  }
  keepOnTermination(name);
  ::CloseHandle(handle(temporary.lock));
  temporary = {};
  return {};
}

void discardTemporary(Temporary& temporary) {
  if (temporary.path.empty()) return;
  const TerminationHeld held;
  const std::wstring name = systemPath(temporary.path);
  if (temporary.file != -1) {
    faults::closed(temporary.file);
    ::CloseHandle(handle(temporary.file));
  }
  ::DeleteFileW(name.c_str());
  keepOnTermination(name);
  ::CloseHandle(handle(temporary.lock));
  temporary = {};
}

Status syncDirectory(const std::string&) {
  // A rename on NTFS is in the file system's journal; there is no directory handle to flush.
  return {};
}

}  // namespace tarvelmint::platform

namespace tarvelmint::platform {

std::string environmentValue(const std::string& name) {
  const std::wstring wideName = wide(name);
  const DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  if (length == 0 || length >= size) return {};
  return utf8(value.data(), static_cast<int>(length));
}

}  // namespace tarvelmint::platform
