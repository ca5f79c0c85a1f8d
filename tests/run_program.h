// Runs the tool as a separate process, the way a user or a build script does.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvelmint::testing {

// Exit status of a run whose user switch was refused.
inline constexpr int kCannotSwitchUser = 125;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::filesystem::path directory;         // the current directory of the run
  std::optional<long long> fileSizeLimit;  // RLIMIT_FSIZE, with SIGXFSZ ignored
  std::vector<std::pair<std::string, std::string>> environment;  // added to the program's
  std::optional<unsigned> user;  // run as this user id (and group id), when allowed to switch
  std::optional<std::filesystem::path> program;  // in place of the program under test
  int standardOutput = -1;  // a descriptor to give as standard output, which is then not kept
  bool closedStandardStreams = false;  // standard input and output closed, as by <&- >&-
};

struct Started {
  pid_t pid = -1;
  std::filesystem::path outPath;
  std::filesystem::path errPath;
};

// Whether the programs are Windows programs behind a runner (such as Wine), where Linux-only
// tools like preloaded fault injection do not reach them. TARVELMINT_RUNNER_KIND=linux says
// the runner runs the Linux build (an emulator such as qemu-x86_64): every Linux case applies.
bool hasRunner();

// Whether the programs under test take the preloaded fault injector: the Linux build, not one
// built with ThreadSanitizer, whose runtime must be loaded before any other library.
inline bool faultInjectionReaches() {
#if defined(__SANITIZE_THREAD__)
  return false;
#else
  return !hasRunner();
#endif
}

// The program under test: TARVELMINT_PROGRAM, or the build's own, behind the optional
// TARVELMINT_RUNNER prefix (blank-separated words, such as "wine").
std::vector<std::string> programCommand();

// The checker under test: TARVELMINT_CHECK_PROGRAM, or the build's own. Set as
// RunOptions::program, it runs behind the same runner.
std::filesystem::path checkerProgram();

Started startProgram(const std::vector<std::string>& args, const RunOptions& options);
// Runs exactly command (its first word found on PATH), such as a program under a wrapper.
RunResult runCommand(std::vector<std::string> command, const RunOptions& options);
RunResult finishProgram(const Started& started);
RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options);

}  // namespace tarvelmint::testing
