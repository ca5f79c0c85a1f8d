#include "checksum/cpu_features.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "checksum/crc32.h"
#include "checksum/prefix_checksums.h"
#include "platform/vector_kernels.h"
#include "reference_layout.h"

namespace tarvelmint {
namespace {

constexpr CpuLevel kLevels[] = {CpuLevel::plain, CpuLevel::sse, CpuLevel::avx2, CpuLevel::vpclmul,
                                CpuLevel::avx512};

struct WordCase {
  const char* word;
  CpuLevel ceiling;
};

// The levels' words, none, and what a user might mistype or guess: all but the five are plain.
const WordCase kWordCases[] = {
    {"plain", CpuLevel::plain},     {"sse", CpuLevel::sse},       {"avx2", CpuLevel::avx2},
    {"vpclmul", CpuLevel::vpclmul}, {"", kTopCpuLevel},           {"AVX2", CpuLevel::plain},
    {"avx", CpuLevel::plain},       {"sse4.1", CpuLevel::plain},  {" sse", CpuLevel::plain},
    {"avx2 ", CpuLevel::plain},     {"native", CpuLevel::plain},  {"vpclmulqdq", CpuLevel::plain},
    {"avx512", CpuLevel::avx512},   {"avx512f", CpuLevel::plain}, {"AVX512", CpuLevel::plain},
};

TEST(CpuFeatures, TheFiveWordsNameTheLevelsAndAnyOtherWordIsPlain) {
  for (const WordCase& c : kWordCases) {
    EXPECT_EQ(cpuLevelFromWord(c.word), c.ceiling) << "'" << c.word << "'";
  }
  for (const CpuLevel level : kLevels) EXPECT_EQ(cpuLevelFromWord(cpuLevelWord(level)), level);
}

class CpuLimit : public ::testing::Test {
 protected:
  void TearDown() override { limitCpuLevelForTests(kTopCpuLevel); }
};

// What the run may use before any limit of the tests.
CpuLevel levelOfTheRun() {
  limitCpuLevelForTests(kTopCpuLevel);
  return cpuLevel();
}

// The vector kernels' own answers: each is on exactly when its level is allowed.
void expectKernelsOf(CpuLevel level) {
  EXPECT_EQ(crc32BlocksAvailable(), level >= CpuLevel::sse);
  EXPECT_EQ(crc32WideAvailable(), level >= CpuLevel::vpclmul);
#if defined(TARVELMINT_X86_SPILLED_AVX2)
  EXPECT_EQ(prefixKernelsAvailable(), level >= CpuLevel::avx2);
#else
  EXPECT_FALSE(prefixKernelsAvailable());
#endif
}

// The checksums the level's kernels give, against loops that use no vector kernel.
void expectChecksumsAgree() {
  std::mt19937 random(21);
  std::vector<unsigned char> data(5000 + 16);
  for (auto& b : data) b = static_cast<unsigned char>(random());
  const auto bytes = std::as_bytes(std::span(data).first(5000));
  EXPECT_EQ(crc32Update(0, bytes), testing::bitwiseCrc32(bytes));
  if (crc32BlocksAvailable()) {
    std::uint32_t crcs[3];
    crc32Blocks16(bytes.data(), 3, crcs);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(crcs[i], testing::bitwiseCrc32(bytes.subspan(16 * i, 16))) << i;
    }
  }
  std::vector<std::uint32_t> sums(5001);
  sum32Prefixes(data.data(), 5000, 7, sums.data());
  std::uint32_t sum = 7;
  for (std::size_t i = 0; i < 5000; ++i) ASSERT_EQ(sums[i + 1], sum += data[i]) << i;
  // Prefixes that match at every eighth position, in one byte order or the other.
  std::vector<std::uint32_t> prefixes(4996);
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const std::uint32_t big = std::uint32_t{data[i]} << 24 | std::uint32_t{data[i + 1]} << 16 |
                              std::uint32_t{data[i + 2]} << 8 | data[i + 3];
    prefixes[i] = i % 8 == 0 ? big : i % 8 == 4 ? __builtin_bswap32(big) : ~big;
  }
  std::vector<std::uint32_t> masks(prefixes.size() / 32 + 1);
  matchPrefixes(data.data(), prefixes.data(), prefixes.size(), masks.data());
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    ASSERT_EQ(masks[i / 32] >> (i % 32) & 1, i % 4 == 0 ? 1u : 0u) << i;
  }
}

TEST_F(CpuLimit, ALevelTakenAwayIsUsedByNoKernel) {
  const CpuLevel run = levelOfTheRun();
  EXPECT_LE(run, detectedCpuLevel());
  for (const CpuLevel limit : kLevels) {
    SCOPED_TRACE(std::string(cpuLevelWord(limit)));
    limitCpuLevelForTests(limit);
    const CpuLevel expected = std::min(limit, run);
    EXPECT_EQ(cpuLevel(), expected);
    expectKernelsOf(expected);
    expectChecksumsAgree();
  }
}

// A new process of this test program, started with TARVELMINT_CPU set to the case's word,
// leaves with status 0 when it runs at the detected level lowered to the word's ceiling.
TEST(CpuFeaturesDeathTest, TheVariableSetsTheCeilingOfANewProcess) {
  // The program started again, not forked, so that it reads the environment afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* before = std::getenv("TARVELMINT_CPU");
  const std::string saved = before != nullptr ? before : "";
  for (const WordCase& c : kWordCases) {
    SCOPED_TRACE(std::string("'") + c.word + "'");
    ::setenv("TARVELMINT_CPU", c.word, 1);
    EXPECT_EXIT(std::exit(cpuLevel() == std::min(detectedCpuLevel(), c.ceiling) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
  }
  if (before != nullptr) {
    ::setenv("TARVELMINT_CPU", saved.c_str(), 1);
  } else {
    ::unsetenv("TARVELMINT_CPU");
  }
}

}  // namespace
}  // namespace tarvelmint
