// The end-to-end fixture: a scratch directory to run the built programs in, and the helpers
// that put files there and read them back.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "expected_usage.h"
#include "reference_layout.h"
#include "run_program.h"
#include "scratch_directory.h"

namespace tarvelmint::testing {

namespace fs = std::filesystem;
using ByteVector = std::vector<std::byte>;

inline ByteVector bytesOf(std::initializer_list<int> values) {
  ByteVector out;
  for (const int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

inline ByteVector bytesOf(std::string_view text) {
  const auto span = std::as_bytes(std::span(text));
  return {span.begin(), span.end()};
}

inline ByteVector randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  ByteVector out(size);
  for (auto& b : out) b = static_cast<std::byte>(random());
  return out;
}

// Random bytes, eight at a time: large images in little time.
inline ByteVector manyRandomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  ByteVector out(size);
  for (std::size_t at = 0; at < size; at += 8) {
    const std::uint64_t word = random();
    std::memcpy(out.data() + at, &word, std::min<std::size_t>(8, size - at));
  }
  return out;
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// The environment of a run with the preloaded fault injector and its settings. The sanitizer
// runtime of a sanitizer build would refuse a library loaded before it, hence ASAN_OPTIONS.
inline Settings withFaultInjector(const Settings& settings) {
  Settings environment = {{"LD_PRELOAD", TARVELMINT_FAULT_INJECT},
                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeScratchDirectory("tarvelmint-e2e"); }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
    if (!programCopies_.empty()) fs::remove_all(programCopies_, ignored);
  }

  // A run that file permissions bind. Root reads and writes anything: it runs as nobody then,
  // from a copy of `program` in a directory anyone may enter (nobody may not reach the build).
  // A refused switch of user ends the run with kCannotSwitchUser.
  RunOptions withoutPrivileges(const fs::path& program) {
    RunOptions options = here();
    options.program = program;
    if (::geteuid() != 0) return options;
    options.user = 65534;
    programCopies_ = makeScratchDirectory("tarvelmint-bin");
    fs::permissions(programCopies_, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    options.program = programCopies_ / program.filename();
    fs::copy_file(program, *options.program);
    return options;
  }

  RunOptions here() const {
    RunOptions options;
    options.directory = dir_;
    return options;
  }

  // Every run's output ends its lines with "\n" alone, on every system.
  static RunResult lineFeedsOnly(RunResult result) {
    EXPECT_EQ(result.out.find('\r'), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find('\r'), std::string::npos) << result.err;
    return result;
  }

  RunResult run(const std::vector<std::string>& args) {
    return lineFeedsOnly(runProgram(args, here()));
  }

  // A run with a system call made to fail by the preloaded fault injector.
  RunResult runFailing(const std::vector<std::string>& args, const std::string& variable,
                       const std::string& suffix) {
    RunOptions options = here();
    options.environment = withFaultInjector({{variable, suffix}});
    return runProgram(args, options);
  }

  void put(const fs::path& name, const ByteVector& content) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }

  ByteVector get(const fs::path& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return bytesOf(text.str());
  }

  // The names in the scratch directory (not below it).
  std::set<std::string> files() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
  fs::path programCopies_;
};

inline const std::string kRequired = "[-n|--name] is required\n";

// A failure's text, alone on its line: the operation and path, then the system's reason. The
// reason is compared on the Linux build only; Windows words its reasons its own way.
inline void expectFailureText(const std::string& stream, const std::string& text,
                              const std::string& linuxReason) {
  const std::size_t at = stream.find(text);
  ASSERT_NE(at, std::string::npos) << stream;
  const std::string reason = stream.substr(at + text.size());
  EXPECT_TRUE(reason.ends_with("\n") && reason.find('\n') == reason.size() - 1) << stream;
  if (!hasRunner()) {
    EXPECT_EQ(reason, linuxReason + "\n");
  }
}

}  // namespace tarvelmint::testing
