// Windows: wide-character paths and command line, binary standard streams, UTF-8 console.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <utility>

#include "platform/file_io.h"

namespace tarvelmint::platform {

namespace {

constexpr std::size_t kBufferSize = 1 << 17;

std::wstring wide(const std::string& text) {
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

HANDLE handle(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

Opened opened(HANDLE file) {
  if (file == INVALID_HANDLE_VALUE) return {failure(), -1};
  return {{}, reinterpret_cast<FileHandle>(file)};
}

}  // namespace

Opened openInput(const std::string& path) {
  // Backup semantics let a directory open too; reading it then fails, as on POSIX.
  return opened(::CreateFileW(
      wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

namespace {

struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const FileIdentity&) const = default;
};

bool identify(HANDLE file, FileIdentity& identity, BY_HANDLE_FILE_INFORMATION* all = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return false;
  identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  if (all != nullptr) *all = info;
  return true;
}

WorkFile workFailure(WorkFileOutcome outcome, std::string operation = {}, Status status = {}) {
  WorkFile work;
  work.outcome = outcome;
  work.operation = std::move(operation);
  work.status = std::move(status);
  return work;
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

// Whether the open file bears the name it was opened by. A link the system resolved on the
// way (one that is no reparse point, as a Unix link under a compatibility layer) leads to a
// file of another name. When the names cannot be had, the file is taken as it is.
bool bearsItsName(HANDLE file, const std::wstring& name) {
  wchar_t full[MAX_PATH];
  wchar_t opened[MAX_PATH];
  const DWORD fullLength = ::GetFullPathNameW(name.c_str(), MAX_PATH, full, nullptr);
  const DWORD openedLength = ::GetFinalPathNameByHandleW(file, opened, MAX_PATH, VOLUME_NAME_NONE);
  if (fullLength == 0 || fullLength >= MAX_PATH || openedLength == 0 || openedLength >= MAX_PATH) {
    return true;
  }
  const std::wstring expected = lastElement(std::wstring(full, fullLength));
  const std::wstring actual = lastElement(std::wstring(opened, openedLength));
  return ::CompareStringOrdinal(expected.data(), static_cast<int>(expected.size()), actual.data(),
                                static_cast<int>(actual.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

WorkFile acquireWorkFile(const std::string& path, FileHandle input) {
  const std::wstring name = wide(path);
  // The share mode is the lock: while our handle is open no other run may open the file for
  // writing. Readers may look, and the file may be renamed under our handle.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
  // A name that is there for creating but not for opening, time after time, holds something
  // that is no file (such as a link that leads nowhere).
  int neitherThereNorFree = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (neitherThereNorFree == 10) return workFailure(WorkFileOutcome::notRegular);
    if (leadsTo(name, handle(input))) return workFailure(WorkFileOutcome::sameAsInput);
    HANDLE file = ::CreateFileW(name.c_str(), GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool created = false;
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      file = ::CreateFileW(name.c_str(), GENERIC_WRITE, kShare, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) {
        ++neitherThereNorFree;
        continue;
      }
      created = true;
    }
    if (file == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_SHARING_VIOLATION) return workFailure(WorkFileOutcome::busy);
      return workFailure(WorkFileOutcome::failed, "open", failure());
    }
    const auto give = [&](WorkFile outcome) {
      ::CloseHandle(file);
      return outcome;
    };
    FileIdentity identity;
    FileIdentity image;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK) {
      return give(workFailure(WorkFileOutcome::notRegular));
    }
    if (!identify(file, identity, &info)) {
      return give(workFailure(WorkFileOutcome::failed, "stat", failure()));
    }
    if (identify(handle(input), image) && image == identity) {
      return give(workFailure(WorkFileOutcome::sameAsInput));
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        !bearsItsName(file, name)) {
      return give(workFailure(WorkFileOutcome::notRegular));
    }
    if (!created && info.nNumberOfLinks > 1) {
      // Emptying would empty the other names too: take our name away and start afresh.
      ::CloseHandle(file);
      if (!::DeleteFileW(name.c_str())) {
        return workFailure(WorkFileOutcome::failed, "unlink", failure());
      }
      continue;
    }
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
      return give(workFailure(WorkFileOutcome::failed, "truncate", failure()));
    }
    // A second handle on the same open file keeps the share mode in force after the first is
    // closed, until the rename is done.
    HANDLE lock = INVALID_HANDLE_VALUE;
    if (!::DuplicateHandle(::GetCurrentProcess(), file, ::GetCurrentProcess(), &lock, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      return give(workFailure(WorkFileOutcome::failed, "dup", failure()));
    }
    WorkFile work = workFailure(WorkFileOutcome::ok);
    work.file = reinterpret_cast<FileHandle>(file);
    work.lock = reinterpret_cast<FileHandle>(lock);
    return work;
  }
  return workFailure(WorkFileOutcome::busy);
}

void releaseWorkFile(WorkFile& work) {
  if (work.lock != -1) ::CloseHandle(handle(work.lock));
  work.lock = -1;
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
    if (::GetLastError() == ERROR_BROKEN_PIPE) return {};  // the writer closed the pipe
    return {failure(), {}};
  }
  stream.offset += count;
  return {{}, std::span(stream.buffer).first(count)};
}

void closeInputStream(InputStream& stream) {
  stream.buffer.clear();
  stream.buffer.shrink_to_fit();
}

Status writeAll(FileHandle file, std::span<const std::span<const std::byte>> pieces) {
  for (const auto piece : pieces) {
    for (auto rest = piece; !rest.empty();) {
      const auto ask = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(handle(file), rest.data(), ask, &written, nullptr)) return failure();
      rest = rest.subspan(written);
    }
  }
  return {};
}

Status closeFile(FileHandle file) {
  if (!::CloseHandle(handle(file))) return failure();
  return {};
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return failure();
  }
  return {};
}

FileSize getFileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) {
    return {failure(), 0};
  }
  return {{},
          static_cast<std::int64_t>(std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow)};
}

void prepareConsole() {
  // "\n" stays "\n"; the console shows the UTF-8 texts as such.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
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

}  // namespace tarvelmint::platform
