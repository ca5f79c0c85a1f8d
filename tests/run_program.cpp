/*
 * Starts a command in a child process, waits for it and returns its exit status with what it wrote
 * to standard output and standard error. Starting and finishing are separate steps joined by a
 * Started, which carries the process id and the paths of the two capture files. runProgram and
 * runCommand do both in turn. Environment variables choose the program, the checker and an
 * optional runner in front. The capture files share one scratch directory per test process,
 * removed at exit.
 */
#include "run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "scratch_directory.h"

namespace tarvelmint::testing {

namespace {

// A file that cannot be opened reads as empty text, the same as a run that printed nothing.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path outputDirectory() {
  // Never destroyed, so that the clean-up at exit can still name it.
  static const std::filesystem::path* const directory = [] {
    const auto* path = new std::filesystem::path(makeScratchDirectory("tarvelmint-out"));
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(outputDirectory(), ignored);
    });
    return path;
  }();
  return *directory;
}

}  // namespace

bool hasRunner() {
  const char* runner = std::getenv("TARVELMINT_RUNNER");
  const char* kind = std::getenv("TARVELMINT_RUNNER_KIND");
  const bool linuxBuild = kind != nullptr && std::string_view(kind) == "linux";
  return runner != nullptr && *runner != '\0' && !linuxBuild;
}

// The program comes last and stays one word even if its path has blanks, so startProgram can
// replace it through command.back(). A runner of "wine" gives {"wine", program}; an empty one adds
// no words.
std::vector<std::string> programCommand() {
  std::vector<std::string> command;
  if (const char* runner = std::getenv("TARVELMINT_RUNNER")) {
    std::istringstream words(runner);
    for (std::string word; words >> word;) command.push_back(word);
  }
  const char* program = std::getenv("TARVELMINT_PROGRAM");
  command.emplace_back(program != nullptr && *program != '\0' ? program
                                                              : TARVELMINT_DEFAULT_PROGRAM);
  return command;
}

std::filesystem::path checkerProgram() {
  const char* program = std::getenv("TARVELMINT_CHECK_PROGRAM");
  return program != nullptr && *program != '\0' ? program : TARVELMINT_DEFAULT_CHECK_PROGRAM;
}

namespace {

// Takes command by value because argv points into its strings, which must live until exec. The
// counter gives each run its own capture files, so runs may overlap.
Started startCommand(std::vector<std::string> command, const RunOptions& options) {
  static int runs = 0;
  Started started;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++runs);
  started.outPath = outputDirectory() / ("out-" + tag);
  started.errPath = outputDirectory() / ("err-" + tag);

  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened before the switch of user, because mkdtemp makes the scratch directory private to its
    // owner. Failures below leave through _exit: exit would run the inherited clean-up handler and
    // delete the parent's directory.
    const int out = ::open(started.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(started.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int none = ::open("/dev/null", O_RDONLY);
    const int standardOutput = options.standardOutput >= 0 ? options.standardOutput : out;
    if (out < 0 || err < 0 || none < 0 || ::dup2(standardOutput, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::dup2(none, 0) < 0 || ::chdir(options.directory.c_str()) != 0) {
      ::_exit(126);
    }
    if (options.closedStandardStreams) {
      ::close(0);
      ::close(1);
    }
    // An ignored signal stays ignored across exec, so a write past the limit fails with EFBIG
    // instead of killing the program.
    if (options.fileSizeLimit) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(*options.fileSizeLimit),
                         static_cast<rlim_t>(*options.fileSizeLimit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    // Group first: after setuid the process may no longer have the right to change its group.
    if (options.user && (::setgid(*options.user) != 0 || ::setuid(*options.user) != 0)) {
      ::_exit(kCannotSwitchUser);
    }
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    // As a shell starts it, whatever an earlier test of this process ignored: a `cat |` that
    // outlives its reader then ends quietly.
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  started.pid = pid;
  return started;
}

}  // namespace

Started startProgram(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> command = programCommand();
  if (options.program) command.back() = options.program->string();
  command.insert(command.end(), args.begin(), args.end());
  return startCommand(std::move(command), options);
}

// Call it once for each Started: it reaps the process and deletes its capture files.
RunResult finishProgram(const Started& started) {
  // A program that hangs is killed after two minutes, and the run reads as killed (137).
  int wait = 0;
  // Polls about once a millisecond, so 120,000 rounds make the two minutes. After the kill the
  // loop goes on until waitpid collects the process.
  for (int waited = 0;; ++waited) {
    const pid_t done = ::waitpid(started.pid, &wait, WNOHANG);
    if (done == started.pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (waited == 120'000) ::kill(started.pid, SIGKILL);
    ::usleep(1000);
  }
  RunResult result;
  result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  result.out = slurp(started.outPath);
  result.err = slurp(started.errPath);
  std::filesystem::remove(started.outPath);
  std::filesystem::remove(started.errPath);
  return result;
}

RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result = finishProgram(startProgram(args, options));
  // Both programs say something whenever they fail. A run behind a runner that fails without a
  // word is the runner failing to start it (Wine has done so, rarely): said, and run once more.
  const bool ownStreams = options.standardOutput < 0 && !options.closedStandardStreams;
  // Empty output proves nothing when the caller supplied the descriptor or the streams were
  // closed, so such runs are not repeated.
  if (hasRunner() && ownStreams && result.status != 0 && result.out.empty() && result.err.empty()) {
    std::cerr << "run_program: the runner ended with status " << result.status
              << " and no output; running it once more\n";
    result = finishProgram(startProgram(args, options));
  }
  return result;
}

RunResult runCommand(std::vector<std::string> command, const RunOptions& options) {
  return finishProgram(startCommand(std::move(command), options));
}

}  // namespace tarvelmint::testing
