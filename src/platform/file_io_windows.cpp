// Windows: wide-character paths and command line, binary standard streams, UTF-8 console.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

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

Opened openWorkFile(const std::string& path) {
  return opened(::CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

Status truncateToEmpty(FileHandle file) {
  if (::GetFileType(handle(file)) != FILE_TYPE_DISK) return {};
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(handle(file), start, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(handle(file))) {
    return failure();
  }
  return {};
}

SameFile isSameFile(FileHandle a, FileHandle b) {
  // Pipes and devices have no file index; they cannot be the other file on disk.
  if (::GetFileType(handle(a)) != FILE_TYPE_DISK || ::GetFileType(handle(b)) != FILE_TYPE_DISK) {
    return {{}, false};
  }
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  if (!::GetFileInformationByHandle(handle(a), &first) ||
      !::GetFileInformationByHandle(handle(b), &second)) {
    return {failure(), false};
  }
  return {{},
          first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
              first.nFileIndexHigh == second.nFileIndexHigh &&
              first.nFileIndexLow == second.nFileIndexLow};
}

InputStream openInputStream(FileHandle file) {
  InputStream stream;
  stream.file = file;
  return stream;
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

Opened createExclusive(const std::string& path) {
  return opened(::CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

Status removeFile(const std::string& path) {
  if (!::DeleteFileW(wide(path).c_str())) return failure();
  return {};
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

SameFile isSameFileAs(FileHandle file, const std::string& path) {
  // Attributes only: this opens files of any kind without disturbing them.
  const HANDLE named = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {{}, false};
    return {failure(), false};
  }
  const SameFile same = isSameFile(file, reinterpret_cast<FileHandle>(named));
  ::CloseHandle(named);
  return same;
}

FileSize sizeOfOpenFile(FileHandle file) {
  if (::GetFileType(handle(file)) != FILE_TYPE_DISK) return {{}, 0};
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle(file), &size)) return {failure(), 0};
  return {{}, static_cast<std::int64_t>(size.QuadPart)};
}

}  // namespace tarvelmint::platform
