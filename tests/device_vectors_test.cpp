// The known-answer files of docs/vectors/ through the device library, in the layout of their
// row of index.tsv: the status tmv_finish (or the tmv_feed that stopped) gives, the first bad
// chunk, and for a good file the image handed out, whose checksum the table gives. The checker
// runs the same table (vectors_check_test.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "device_verify.h"
#include "layout/names.h"

namespace tarvelmint::testing {
namespace {

// The last two fields stay as text because a row may hold "-" instead of a chunk number, so the
// test compares them as strings.
struct VectorRow {
  std::string file;
  Layout layout;
  int status = TMV_OK;
  std::string firstBad;
  std::string imageChecksum;
};

// An unknown word fails the test but does not stop it: the row gets -1 and the rows after it are
// still read.
int statusOf(const std::string& verdict) {
  static const std::map<std::string, int> kStatuses = {{"ok", TMV_OK},
                                                       {"bad_record", TMV_BAD_RECORD},
                                                       {"bad_trailer", TMV_BAD_TRAILER},
                                                       {"bad_size", TMV_BAD_SIZE},
                                                       {"too_short", TMV_TOO_SHORT}};
  const auto found = kStatuses.find(verdict);
  EXPECT_NE(found, kStatuses.end()) << "unknown verdict " << verdict;
  return found == kStatuses.end() ? -1 : found->second;
}

std::vector<VectorRow> readTable() {
  std::ifstream in(std::string(TARVELMINT_VECTORS) + "/index.tsv");
  std::string line;
  // Takes the header off the stream so that the loop sees only rows. The extraction below relies
  // on this column order, and a table that can't be opened fails here with an empty line.
  std::getline(in, line);
  EXPECT_EQ(line, "file\tkind\torder\tsection\ttrailer\tverdict\tfirst_bad\timage_checksum");
  std::vector<VectorRow> rows;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    VectorRow row;
    std::string kind, order, verdict;
    std::uint64_t section = 0;
    int trailer = 0;
    // Extraction splits at whitespace, so an empty column would shift the later ones; a row that
    // runs out of fields fails the check below.
    fields >> row.file >> kind >> order >> section >> trailer >> verdict >> row.firstBad >>
        row.imageChecksum;
    EXPECT_TRUE(fields && (kind == "sum32" || kind == "crc32")) << line;
    row.layout = {checksumKindOf(kind), byteOrderOf(order), section, trailer == 1};
    row.status = statusOf(verdict);
    rows.push_back(row);
  }
  return rows;
}

ByteVector readVector(const std::string& name) {
  std::ifstream in(std::string(TARVELMINT_VECTORS) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  // Stream buffer iterators keep whitespace bytes, which formatted reading would skip.
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
  return ByteVector(data, data + bytes.size());
}

std::string imageChecksumText(const Layout& layout, const ByteVector& image) {
  const auto* data = reinterpret_cast<const unsigned char*>(image.data());
  const std::uint32_t sum = layout.kind == ChecksumKind::crc32 ? tmv_crc32(0, data, image.size())
                                                               : tmv_sum32(0, data, image.size());
  return checksumText(sum, layout.order);
}

TEST(DeviceVectors, EveryVectorGivesTheStatusOfItsRow) {
  const std::vector<VectorRow> rows = readTable();
  // Without a minimum, an empty or cut table would pass with few or no files checked.
  EXPECT_GE(rows.size(), 40u);
  // SIZE_MAX is clamped to what is left, so it feeds the file whole; with 7, a file of 16 bytes
  // comes as 7, 7 and 2.
  const std::vector<std::vector<std::size_t>> pieceSizes = {{SIZE_MAX}, {1}, {7}, {4096}};
  for (const VectorRow& row : rows) {
    const ByteVector file = readVector(row.file);
    for (const auto& pieces : pieceSizes) {
      // The size announced is the file's real one, so the expected status is the same either way.
      for (const bool announce : {false, true}) {
        SCOPED_TRACE(row.file + ", pieces of " + std::to_string(pieces[0]) +
                     (announce ? ", size announced" : ""));
        const DeviceRun run = verifyInPieces(row.layout, file, pieces, SIZE_MAX, announce);
        EXPECT_EQ(run.verdict.status, row.status);
        EXPECT_TRUE(run.inOrder);
        if (row.status == TMV_BAD_RECORD) {
          EXPECT_EQ(std::to_string(run.verdict.chunk), row.firstBad);
        } else {
          EXPECT_EQ(row.firstBad, "-");
        }
        // Only a good run has handed out the whole image. Its size must lead back to the file's:
        // 10 bytes in sections of 4 with a trailer make 10 + 12 + 4 = 26.
        if (row.status == TMV_OK) {
          EXPECT_EQ(fileSizeFor(row.layout, run.written.size()), file.size());
          EXPECT_EQ(imageChecksumText(row.layout, run.written), row.imageChecksum);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvelmint::testing
