#include "run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "scratch_directory.h"

namespace tarvelmint::testing {

namespace {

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
  return runner != nullptr && *runner != '\0';
}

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

Started startProgram(const std::vector<std::string>& args, const RunOptions& options) {
  static int runs = 0;
  Started started;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++runs);
  started.outPath = outputDirectory() / ("out-" + tag);
  started.errPath = outputDirectory() / ("err-" + tag);

  std::vector<std::string> command = programCommand();
  if (options.program) command.back() = options.program->string();
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = ::open(started.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(started.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int none = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || none < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::dup2(none, 0) < 0 || ::chdir(options.directory.c_str()) != 0) {
      ::_exit(126);
    }
    if (options.fileSizeLimit) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(*options.fileSizeLimit),
                         static_cast<rlim_t>(*options.fileSizeLimit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    if (options.user && (::setgid(*options.user) != 0 || ::setuid(*options.user) != 0)) {
      ::_exit(kCannotSwitchUser);
    }
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  started.pid = pid;
  return started;
}

RunResult finishProgram(const Started& started) {
  // A program that hangs is killed after two minutes, and the run reads as killed (137).
  int wait = 0;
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
  return finishProgram(startProgram(args, options));
}

}  // namespace tarvelmint::testing
