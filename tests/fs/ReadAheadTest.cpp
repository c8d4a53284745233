/*
 * Drives ReadAhead::each over temporary files and checks the bytes its consumer receives, the
 * total it returns, and the outcome when the consumer stops, the consumer throws or the read
 * fails. The fixture writes a file, opens it and keeps the descriptor in fd, which TearDown
 * closes. A test that closes that descriptor itself must set fd back to -1.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "fs/ReadAhead.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

class ReadAheadFile : public ::testing::Test {
 protected:
  // Overwrites fd without closing the previous descriptor, so close that one before calling again.
  // The check is EXPECT_GE because the fatal ASSERT forms need a function returning void.
  int open(const std::string& contents) {
    TestSupport::writeFile(dir / "f", contents);
    fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
  }
  TestSupport::TempDir dir;
  int fd = -1;
};

// Lengths around a piece and around the ring of pieces, which the reader wraps; offsets
// from the start, inside the first piece and past the end.
TEST_F(ReadAheadFile, HandsEveryByteFromTheOffsetOnInOrderAndLeavesThePositionAlone) {
  const std::size_t piece = ReadAhead::pieceSize, ring = ReadAhead::pieces * piece;
  const struct {
    std::size_t length;
    std::size_t offset;
  } cases[] = {{0, 0},
               {1, 0},
               {piece - 1, 0},
               {piece, 0},
               {piece + 1, 0},
               {ring, 0},
               {ring + 1, 0},
               {3 * ring + 777, 0},
               {3 * ring + 777, 1000},
               {piece, piece},
               {100, 200}};
  for (bool ahead : {true, false}) {
    for (const auto& c : cases) {
      std::string data = TestSupport::randomBytes(c.length, static_cast<unsigned>(c.length + c.offset));
      int f = open(data);
      std::string seen;
      std::size_t largest = 0;
      std::uint64_t handed = ReadAhead::each(
          f, static_cast<off_t>(c.offset), "f",
          [&](const unsigned char* p, std::size_t n) {
            seen.append(reinterpret_cast<const char*>(p), n);
            largest = std::max(largest, n);
            return true;
          },
          ahead);
      // substr throws when the offset exceeds the length, as in {100, 200}, so a start at or past
      // the end is spelled out as empty.
      std::string expected = c.offset < data.size() ? data.substr(c.offset) : std::string();
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print both binary strings.
      EXPECT_TRUE(seen == expected) << c.length << " from " << c.offset << (ahead ? " ahead" : "");
      EXPECT_EQ(handed, expected.size()) << c.length << " from " << c.offset;
      EXPECT_LE(largest, piece);
      // Still 0 even after a start at 1000: the descriptor's own position must not follow the
      // offset argument.
      EXPECT_EQ(::lseek(f, 0, SEEK_CUR), 0) << c.length;
      ::close(f);
      // Keeps TearDown from closing a number that is already closed.
      fd = -1;
    }
  }
}

// Stopping early and failing inside the consumer both end the reading thread before
// the call returns (the sanitizers and the descriptor's closing would show one left).
TEST_F(ReadAheadFile, AConsumerThatStopsOrThrowsEndsTheReading) {
  std::string data = TestSupport::randomBytes(10 * ReadAhead::pieceSize, 5);
  int f = open(data);
  int calls = 0;
  // The second call returns false, yet its piece still counts: two of the ten pieces are handed
  // over.
  std::uint64_t handed = ReadAhead::each(f, 0, "f", [&](const unsigned char*, std::size_t) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(handed, 2 * ReadAhead::pieceSize);
  calls = 0;
  EXPECT_THROW(ReadAhead::each(f, 0, "f",
                               [&](const unsigned char*, std::size_t) -> bool {
                                 if (++calls == 3) throw std::runtime_error("consumer");
                                 return true;
                               }),
               std::runtime_error);
  EXPECT_EQ(calls, 3);
}

TEST_F(ReadAheadFile, AReadErrorNamesTheCallAndTheFile) {
  // A directory can be opened for reading, but read on it fails with EISDIR.
  int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  int code = 0;
  std::string function, argument;
  try {
    // The label differs from the real path, so the argument checked below has to come from this
    // parameter.
    ReadAhead::each(d, 0, "the-dir", [](const unsigned char*, std::size_t) { return true; });
  } catch (const Util::SystemError& e) {
    code = e.code();
    function = e.function();
    argument = e.argument();
  }
  ::close(d);
  EXPECT_EQ(code, EISDIR);
  EXPECT_EQ(function, "read");
  EXPECT_EQ(argument, "the-dir");
}

}  // namespace
