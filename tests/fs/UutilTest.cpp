/*
 * Checks the 30-bit hashes, the file size helpers, the progress sink and the copying between
 * descriptors. The copy tests share one cycle: makeSource fills both data and the source file,
 * in() and out() open the two ends, the copy runs, and then the target is compared with data and
 * the reported sizes in notified with the expected batches. The tests close the descriptors
 * themselves, and notified keeps growing until it is cleared.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "fs/Uutil.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

using Uutil::FileSize;

TEST(UutilHash, CombineIsMaskedToThirtyBits) {
  // The expected values are 17 * x + 257 * y cut to the low 30 bits, so a negative sum comes out
  // positive: -17 becomes 2^30 - 17.
  const struct {
    std::int64_t x, y;
    int expected;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 17},
      {0, 1, 257},
      {2, 3, 17 * 2 + 257 * 3},
      {0x3FFFFFFF, 0, 0x3FFFFFEF},       // 17 * (2^30 - 1) wraps to -17 in 30 bits
      {-1, 0, 0x3FFFFFEF},
      {0, -1, (0x40000000 - 257) & 0x3FFFFFFF},
      {std::int64_t{1} << 40, 0, 0},     // high bits vanish entirely
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Uutil::hashCombine(c.x, c.y), c.expected) << c.x << "," << c.y;
  }
}

TEST(UutilHash, GenericHashesAreStableAndThirtyBits) {
  // These values are part of the archive checksum both hosts compute: they must never
  // change between builds.
  EXPECT_EQ(Uutil::hashString("abc"), Uutil::hashString(std::string("ab") + "c"));
  EXPECT_NE(Uutil::hashString("abc"), Uutil::hashString("abd"));
  EXPECT_NE(Uutil::hashInt64(0), Uutil::hashInt64(1));
  // Negative and very large inputs must land in [0, 2^30) as well.
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{3599}, std::int64_t{1} << 62}) {
    int h = Uutil::hashInt64(v);
    EXPECT_GE(h, 0);
    EXPECT_LT(h, 1 << 30);
  }
}

TEST(UutilFileSize, HashUsesLowAndHighParts) {
  // low = 2^31 + 5, high = value >> 31 = 1; 17 * 2^31 vanishes in 30 bits.
  FileSize big = (FileSize{1} << 31) + 5;
  EXPECT_EQ(Uutil::Filesize::hash(big), (17 * 5 + 257 * 1));
  EXPECT_EQ(Uutil::Filesize::hash(0), 0);
  // Below 2^31 the high part is 0, which leaves 17 * 3 = 51.
  EXPECT_EQ(Uutil::Filesize::hash(3), 51);
}

TEST(UutilFileSize, PercentOfAndConversions) {
  // A total of zero counts as complete, with no division by it, and 3 of 2 isn't capped at 100.
  EXPECT_DOUBLE_EQ(Uutil::Filesize::percentOf(5, 0), 100.0);
  EXPECT_DOUBLE_EQ(Uutil::Filesize::percentOf(1, 4), 25.0);
  EXPECT_DOUBLE_EQ(Uutil::Filesize::percentOf(3, 2), 150.0);
  EXPECT_EQ(Uutil::Filesize::dummy, -1);
  EXPECT_EQ(Uutil::Filesize::ofFloat(1e12), FileSize{1000000000000});
  EXPECT_EQ(Uutil::Filesize::toString(FileSize{1} << 40), "1099511627776");
}

TEST(UutilProgress, SinkGetsEveryReportButTheDummyOnes) {
  std::vector<std::tuple<Uutil::ItemId, FileSize, std::string>> seen;
  Uutil::setProgressSink([&](Uutil::ItemId id, FileSize n, const std::string& k) { seen.emplace_back(id, n, k); });
  Uutil::reportProgress(Uutil::dummyItemId, 10, "r");
  Uutil::reportProgress(3, 4096, "d");
  // The first sink refers to the local vector, so it has to be replaced before the test returns.
  // Doing it ahead of the ASSERT covers the early return too.
  Uutil::setProgressSink([](Uutil::ItemId, FileSize, const std::string&) {});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_tuple(3, FileSize{4096}, std::string("d")));
  EXPECT_EQ(Uutil::itemIdToLine(Uutil::itemIdOfLine(7)), 7);
}

class UutilStream : public ::testing::Test {
 protected:
  TestSupport::TempDir dir;
  // Built from dir, which must therefore stay declared before them.
  std::string source = dir / "source", target = dir / "target";
  std::string data;
  std::vector<FileSize> notified;

  void makeSource(size_t n) {
    data.resize(n);
    // i * 131 alone repeats every 256 bytes, which would make all 16384-byte blocks alike. Adding
    // i / 7 makes neighbouring blocks differ, so a lost or swapped block shows.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    TestSupport::writeFile(source, data);
  }
  // The returned function holds this, so it must not outlive the fixture.
  std::function<void(FileSize)> notify() {
    return [this](FileSize n) { notified.push_back(n); };
  }
  int in() { return open(source.c_str(), O_RDONLY); }
  // Truncation matters when a test copies repeatedly: a 1000-byte result after a 50000-byte one
  // would otherwise keep the old tail.
  int out() { return open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); }
};

TEST_F(UutilStream, CopiesEverythingAndNotifiesInBatchesAboveTheThreshold) {
  makeSource(300000);
  int i = in(), o = out();
  Uutil::copyStream(i, o, notify());
  close(i);
  close(o);
  EXPECT_EQ(TestSupport::readFile(target), data);
  // Reads of 16384 bytes: the running count first exceeds 102400 after 7 reads.
  ASSERT_EQ(notified.size(), 3u);
  // Six reads give 98304, still under the threshold, and the seventh gives 114688. The count then
  // restarts, and the last 70624 bytes are reported when the input ends.
  EXPECT_EQ(notified[0], 7 * 16384);
  EXPECT_EQ(notified[1], 7 * 16384);
  EXPECT_EQ(notified[2], 300000 - 14 * 16384);
}

TEST_F(UutilStream, BoundedCopyStopsAtLengthOrAtEndOfInput) {
  const struct {
    size_t fileSize;
    FileSize length;
    size_t copied;
  } cases[] = {{50000, 20000, 20000}, {50000, 50000, 50000}, {1000, 5000, 1000}, {16384, 16384, 16384}};
  for (const auto& c : cases) {
    makeSource(c.fileSize);
    notified.clear();
    int i = in(), o = out();
    Uutil::copyStreamBounded(i, o, c.length, notify());
    close(i);
    close(o);
    EXPECT_EQ(TestSupport::readFile(target), data.substr(0, c.copied)) << c.fileSize << "/" << c.length;
    // No case copies more than 50000 bytes, below the threshold, so the single report is the one
    // made at the end.
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0], static_cast<FileSize>(c.copied));
  }
}

TEST_F(UutilStream, BoundedCopyOfZeroBytesDoesNothing) {
  makeSource(100);
  int i = in(), o = out();
  Uutil::copyStreamBounded(i, o, 0, notify());
  EXPECT_EQ(lseek(i, 0, SEEK_CUR), 0);  // nothing was even read
  close(i);
  close(o);
  EXPECT_EQ(TestSupport::readFile(target), "");
  EXPECT_TRUE(notified.empty());
}

// The closing report is left out when nothing has been counted since the last one.
TEST_F(UutilStream, EmptyInputNeverNotifies) {
  makeSource(0);
  int i = in(), o = out();
  Uutil::copyStream(i, o, notify());
  close(i);
  close(o);
  EXPECT_TRUE(notified.empty());
}

TEST_F(UutilStream, SystemErrorsBecomeReadWriteTransients) {
  // The source must not be empty, or no write would be attempted and nothing could fail.
  makeSource(10);
  int i = in();
  int readOnly = open(source.c_str(), O_RDONLY);  // writing to it fails with EBADF
  try {
    Uutil::copyStream(i, readOnly, notify());
    FAIL() << "no error";
  } catch (const Util::Transient& e) {
    EXPECT_TRUE(Util::startsWith(e.text(), "Error in readWrite:\n")) << e.text();
  }
  close(i);
  close(readOnly);
}

}  // namespace
