/*
 * Turns old and new contents into transfer instructions, compares these with expected token lists,
 * and applies them again to see whether the new contents come back. A delta goes from the old
 * bytes to block signatures, from these to sendDelta and its transmit callback, and from the
 * collected instructions to the receiving functions; a whole-file send skips the signatures.
 * Signing has to come first, because the sender searches the signatures and the receiver needs the
 * number of signed blocks to judge references. The expected values rest on blocks of 700 bytes and
 * instructions of at most 65500 bytes. Later tests repeat the path on real files, with worker
 * threads, failing callbacks and damaged instructions.
 */
#include "propagation/Transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fs/Fingerprint.h"
#include "remote/Lwt_unix.h"
#include "remote/Marshal.h"
#include "startup/Trace.h"
#include "support/TestSupport.h"
#include "support/WorkerLimit.h"

namespace {

using TestSupport::randomBytes;

using Transfer::TransferInstruction;
using TestSupport::TempDir;
using TestSupport::transientText;

// ---------------------------------------------------------------- fixtures

class StringInput : public Transfer::InputStream {
 public:
  // maxRead caps what one read may return, so that callers have to cope with short reads; the
  // default sets no cap.
  explicit StringInput(std::string data, std::size_t maxRead = SIZE_MAX) : data_(std::move(data)), maxRead_(maxRead) {}
  std::size_t read(char* buffer, std::size_t count) override {
    // At the end of the data the third term is 0, so read returns 0 as the end of the stream. The
    // subtraction can't wrap, because neither read nor seek lets pos_ pass data_.size().
    std::size_t n = std::min({count, maxRead_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // An offset past the end stops at the end, so the next read gives 0 bytes. A negative offset
  // becomes a huge unsigned value and ends up there too.
  void seek(std::int64_t offset) override { pos_ = std::min(static_cast<std::size_t>(offset), data_.size()); }

 private:
  std::string data_;
  std::size_t maxRead_;
  std::size_t pos_ = 0;
};

class StringOutput : public Transfer::OutputStream {
 public:
  void write(const char* data, std::size_t count) override { text.append(data, count); }
  std::string text;
};

// Wraps plain bytes in the chunk type the receiving functions take, so that tests can write
// instructions by hand.
TransferInstruction instructionOf(std::string bytes) { return Remote::chunkOf(std::move(bytes)); }

// What a send produced: the instructions in the order they were handed over, and the sum of the
// progress reports.
struct Sent {
  std::vector<std::string> instructions;
  Uutil::FileSize progress = 0;
};

// The callback holds a reference to `sent`, which must therefore outlive the send; the helpers
// below run the send to its end before they return. It copies the bytes out of each instruction
// and returns a finished promise, so the sender goes on at once.
Transfer::Transmit collectInto(Sent& sent) {
  return [&sent](TransferInstruction i) {
    sent.instructions.emplace_back(i.view());
    return Lwt::return_();
  };
}

// The announced length is separate from the contents so that a test can make the two disagree.
// Reads of 1000 bytes force the sender to gather an instruction from many of them.
Sent sendWhole(const std::string& contents, Uutil::FileSize length) {
  Sent sent;
  Lwt_unix::run_until_resolved(Transfer::sendWholeFile(std::make_shared<StringInput>(contents, 1000), length,
                                                       [&](Uutil::FileSize n) { sent.progress += n; },
                                                       collectInto(sent)));
  return sent;
}
Sent sendWhole(const std::string& contents) { return sendWhole(contents, static_cast<Uutil::FileSize>(contents.size())); }

Transfer::BlockSignatures sign(const std::string& old) {
  StringInput in(old, 5000);  // short reads, as pipes and some file systems give
  return Transfer::computeBlockSignatures(in);
}

// Reads of 3000 bytes are no multiple of 700, so blocks lie across the borders between reads and a
// match must be found there too.
Sent sendDelta(const std::string& old, const std::string& contents, Uutil::FileSize length) {
  Sent sent;
  Lwt_unix::run_until_resolved(Transfer::sendDelta(sign(old), std::make_shared<StringInput>(contents, 3000), length,
                                                   [&](Uutil::FileSize n) { sent.progress += n; }, collectInto(sent)));
  return sent;
}
Sent sendDelta(const std::string& old, const std::string& contents) {
  return sendDelta(old, contents, static_cast<Uutil::FileSize>(contents.size()));
}

// "S<length>", "B<first>x<count>", "E"; instructions separated by " | ".
std::string describe(const std::vector<std::string>& instructions) {
  // For example, the bytes S 05 00 h e l l o E give " S5" and move i to 8, then give " E"; with
  // the first space dropped the result is "S5 E".
  std::string out;
  for (const std::string& ins : instructions) {
    // The token after the bar brings its own leading space, which makes the separator " | ".
    if (!out.empty()) out += " |";
    // Read as unsigned, since a plain char may be signed and a byte such as 0xd9 would then spoil
    // the length when widened.
    const auto* p = reinterpret_cast<const unsigned char*>(ins.data());
    std::size_t i = 0;
    while (i < ins.size()) {
      if (p[i] == 'S') {
        // The length is little-endian: 0xd9 0xff is 65497.
        std::size_t len = p[i + 1] | (p[i + 2] << 8);
        out += " S" + std::to_string(len);
        // Steps over the three header bytes and the literal itself, so that a 'B' or 'E' inside
        // the literal isn't taken for a token.
        i += 3 + len;
      } else if (p[i] == 'B') {
        // Three little-endian bytes give the first block and a single byte gives the count, so one
        // reference covers at most 255 blocks.
        unsigned first = p[i + 1] | (p[i + 2] << 8) | (p[i + 3] << 16);
        out += " B" + std::to_string(first) + "x" + std::to_string(p[i + 4]);
        i += 5;
      } else {
        out += std::string(" ") + static_cast<char>(p[i]);
        i += 1;
      }
    }
  }
  return out.empty() ? out : out.substr(1);
}

// Plays the receiver in memory. One input serves all the instructions, as a reference may point to
// any block of the old version whatever was read before.
std::string applyDelta(const std::string& old, const std::vector<std::string>& instructions) {
  StringInput previous(old, 1000);
  // The receiver's limit for block indexes comes from signing `old` again; a short tail isn't
  // counted, so it can't be referenced.
  std::int64_t blocks = Transfer::signatureCount(sign(old));
  StringOutput out;
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    bool done = Transfer::applyDeltaInstruction(previous, blocks, out, [](Uutil::FileSize) {},
                                                instructionOf(instructions[i]));
    // The end token belongs in the last instruction: true any earlier would mean a premature end,
    // and false at the last one a missing end.
    EXPECT_EQ(done, i + 1 == instructions.size()) << "instruction " << i;
  }
  return out.text;
}

// The counterpart for whole-file sends: it needs no previous version, and again just the last
// instruction may report the end.
std::string applyWhole(const std::vector<std::string>& instructions) {
  StringOutput out;
  for (std::size_t i = 0; i < instructions.size(); ++i)
    EXPECT_EQ(Transfer::applyWholeInstruction(out, [](Uutil::FileSize) {}, instructionOf(instructions[i])),
              i + 1 == instructions.size());
  return out.text;
}

// Makes one full block; the tests use different seeds to get blocks that don't equal one another.
std::string block(unsigned seed) { return randomBytes(Transfer::blockSize, seed); }

// Two blocks with the same rolling checksum and different bytes: 72 + 48 * 16381 +
// 8 * 16381^2 = 2^31, so adding 8, 48 and 72 to three consecutive bytes changes the
// sum by a multiple of 2^31.
std::string twinBase(unsigned seed) {
  std::string base = block(seed);
  // Clearing the top bit leaves at most 127, and 127 + 72 = 199 still fits in a byte. Without it
  // an addition in weakTwin could wrap, changing the sum by 256 times a power of 16381 and losing
  // the equal checksum.
  for (std::size_t i = 100; i < 103; ++i) base[i] = static_cast<char>(static_cast<unsigned char>(base[i]) & 0x7f);
  return base;
}
// The earliest of the three bytes carries the highest power of 16381, so it gets the 8 and the
// last one gets the 72. The 597 bytes that follow multiply the difference by 16381 again and
// again, which leaves it a multiple of 2^31.
std::string weakTwin(const std::string& base) {
  std::string twin = base;
  twin[100] = static_cast<char>(twin[100] + 8);
  twin[101] = static_cast<char>(twin[101] + 48);
  twin[102] = static_cast<char>(twin[102] + 72);
  return twin;
}

// ---------------------------------------------------------------- the token stream

TEST(Transfer, DeltaEligibility) {
  // The limit is one full block: a file of 699 bytes has nothing to sign, one of 700 has a single
  // block. The last value, 10 GiB, doesn't fit in 32 bits and so checks that the size isn't
  // narrowed.
  EXPECT_FALSE(Transfer::deltaEligible(0));
  EXPECT_FALSE(Transfer::deltaEligible(699));
  EXPECT_TRUE(Transfer::deltaEligible(700));
  EXPECT_TRUE(Transfer::deltaEligible(std::int64_t{10} << 30));
}

TEST(Transfer, TokenStreams) {
  const std::string a = block(1), b = block(2), c = block(3);
  // 300 full blocks and a tail of 123 bytes: the 300 need two references, 255 + 45, and the tail
  // goes as a literal.
  const std::string identical = randomBytes(300 * 700 + 123, 4);
  const std::string base = twinBase(5), twin = weakTwin(base);
  // Makes sure the twins really share the weak checksum and differ in the strong one; otherwise
  // the twin cases below would pass without testing anything.
  ASSERT_EQ(sign(base)[0][0].weak, sign(twin)[0][0].weak);
  ASSERT_NE(sign(base)[0][0].strong, sign(twin)[0][0].strong);
  // One block more than a single reference can count.
  const std::string blocks256 = randomBytes(256 * 700, 7);
  struct Case {
    const char* name;
    // True sends the contents without signatures; `old` then plays no part.
    bool whole;
    std::string old, contents;
    const char* tokens;
  };
  // In a + b + a + c + a the block a stands at 0, 2 and 4, and the highest is taken: B4x1. In a +
  // b + c + b the block b is found at 3 and not at 1, so it can't continue the run from block 0.
  // For twin + base the search meets a false weak match at offset 0, then slides byte by byte to
  // offset 700, which gives S700 B0x1. The 70000 bytes split at 65497, which is 65500 less the
  // three header bytes.
  const Case cases[] = {
      {"an empty file sent whole", true, "", "", "S0 E"},
      {"a small file sent whole", true, "", "hello", "S5 E"},
      {"70000 bytes sent whole", true, "", randomBytes(70000, 6), "S65497 | S4503 E"},
      {"identical: runs of 255, the rest, the short tail", false, identical, identical, "B0x255 B255x45 S123 E"},
      {"256 matching blocks", false, blocks256, blocks256, "B0x255 B255x1 E"},
      {"a repeated block points to the highest index", false, a + b + a + c + a, a, "B4x1 E"},
      {"a run through a repeated pair takes the highest copies", false, a + b + a + b, a + b, "B2x2 E"},
      {"a run breaks where the next block has a later copy", false, a + b + c + b, a + b, "B0x1 B3x1 E"},
      {"a weak match whose MD5 differs moves one byte on", false, base, twin + base, "S700 B0x1 E"},
      {"a weak twin between two matching blocks", false, a + base + c, a + twin + c, "B0x1 S700 B2x1 E"},
      {"the short tail of the old version is never referenced", false, a + "tail", "tail" + a, "S4 B0x1 E"},
      {"literals around blocks merge", false, a + b, "xy" + a + "z" + b + "w", "S2 B0x1 S1 B1x1 S1 E"},
      {"a moved block breaks the run", false, a + b + c, a + c + b, "B0x1 B2x1 B1x1 E"},
      {"nothing in common", false, a, b, "S700 E"},
      {"an empty new version", false, a, "", "E"},
      {"no signed blocks at all", false, "short", "abc", "S3 E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& contents = c.contents;
    Sent sent = c.whole ? sendWhole(contents) : sendDelta(c.old, contents);
    EXPECT_EQ(describe(sent.instructions), c.tokens);
    // The token list shows what was chosen; applying it shows that the literal bytes and the
    // chosen blocks are right as well.
    EXPECT_EQ(c.whole ? applyWhole(sent.instructions) : applyDelta(c.old, sent.instructions), contents);
    // Progress counts the bytes of the new version, whether they travel as literals or as
    // references, so it ends at the full size.
    EXPECT_EQ(sent.progress, static_cast<Uutil::FileSize>(contents.size()));
    for (const std::string& ins : sent.instructions) EXPECT_LE(ins.size(), Transfer::queueLimit);
  }
}

// The sender's table is filled a piece at a time as the pieces arrive, and grows as it
// goes: where the pieces end, and how often the table grew, must change no reference.
// Repeats and weak twins lie in different pieces from the blocks they equal, and the
// table grows past blocks that later copies already displaced.
TEST(Transfer, ATableFilledAPieceAtATimeFindsWhatOneFilledAtOnceFinds) {
  const std::string a = block(11), b = block(12), c = block(13);
  const std::string base = twinBase(14), twin = weakTwin(base);
  std::string many;  // enough distinct blocks for the table to grow several times
  for (unsigned i = 0; i < 300; ++i) many += block(1000 + i);
  struct Case {
    const char* name;
    std::string old, contents;
    const char* tokens;
  };
  // In the second case the old version has a and b at 0 and 1, 300 blocks at 2 to 301, and the
  // copies at 302 and 303, hence B302x2. In the third, base is 0, the 300 blocks are 1 to 300 and
  // c is 301. The fourth matches 301 blocks in one run, split as 255 + 46.
  const Case cases[] = {
      {"the highest copy of a repeated block", a + b + a + c + a, a, "B4x1 E"},
      {"copies displaced before the table grew", a + b + many + a + b + many, a + b, "B302x2 E"},
      {"a weak twin signed in another piece", base + many + c, twin + base + c, "S700 B0x1 B301x1 E"},
      {"a run through the blocks of many pieces", many + a, many + a, "B0x255 B255x46 E"},
  };
  // Joins the pieces into one list in which the position of a signature is its block index, so
  // that they can be cut again elsewhere.
  auto blocksOf = [](const Transfer::BlockSignatures& signatures) {
    std::vector<Transfer::BlockSignature> all;
    for (const auto& piece : signatures) all.insert(all.end(), piece.begin(), piece.end());
    return all;
  };
  // Cuts the signatures from `from` on into pieces of `size`, the last one perhaps shorter. When
  // `from` is already the end, the result holds no pieces.
  auto piecesOf = [](const std::vector<Transfer::BlockSignature>& all, std::size_t from, std::size_t size) {
    Transfer::BlockSignatures pieces;
    for (std::size_t i = from; i < all.size(); i += size)
      pieces.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i),
                          all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + size)));
    return pieces;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference result, from the pieces as signing gives them; the runs below are compared
    // with it byte for byte.
    const Sent atOnce = sendDelta(c.old, c.contents);
    EXPECT_EQ(describe(atOnce.instructions), c.tokens);
    EXPECT_EQ(applyDelta(c.old, atOnce.instructions), c.contents);
    const std::vector<Transfer::BlockSignature> all = blocksOf(sign(c.old));
    // Pieces sent ahead (room made for the next one each time), then the rest with the
    // search, one block a piece so that the table grows with nearly every one.
    for (std::size_t ahead : {std::size_t{0}, std::size_t{1}, std::size_t{3}, all.size()}) {
      // Sizes 2 and 7 don't divide the counts evenly in every case, so short last pieces turn up
      // as well.
      for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        SCOPED_TRACE(testing::Message() << ahead << " ahead, pieces of " << size);
        auto blocks = std::make_shared<Transfer::SignedBlocks>();
        // Covers blocks 0 to ahead - 1: with ahead 3 and size 2 the pieces are blocks 0 to 1 and
        // then block 2 alone. With ahead 0 the table starts empty, and with all.size() nothing is
        // left for the search to add.
        for (std::size_t i = 0; i < ahead; i += size)
          blocks->add(std::vector<Transfer::BlockSignature>(
                          all.begin() + static_cast<std::ptrdiff_t>(i),
                          all.begin() + static_cast<std::ptrdiff_t>(std::min(ahead, i + size))),
                      true);
        Sent sent;
        // This overload takes the table as filled so far and the pieces still to come. The first
        // of those must follow directly on the last block in the table, or the indexes in the
        // references would be off.
        Lwt_unix::run_until_resolved(Transfer::sendDelta(
            blocks, piecesOf(all, ahead, size), std::make_shared<StringInput>(c.contents, 3000),
            static_cast<Uutil::FileSize>(c.contents.size()), [&](Uutil::FileSize n) { sent.progress += n; },
            collectInto(sent)));
        EXPECT_EQ(sent.instructions, atOnce.instructions);
        // The send adds the remaining pieces to the table it was given, so afterwards the caller's
        // pointer sees all the blocks.
        EXPECT_EQ(blocks->size(), static_cast<std::int64_t>(all.size()));
      }
    }
  }
}

TEST(Transfer, ExactBytes) {
  // The length 4 has to be given, since the zero bytes would end a plain C string early. A
  // whole-file send of nothing still carries an empty literal, while a delta to an empty file is a
  // lone E.
  EXPECT_EQ(sendWhole("").instructions, std::vector<std::string>({std::string("S\0\0E", 4)}));
  std::string a = block(1);
  // Block 258 (0x000102) with one block: index and count little-endian.
  std::string old;
  for (int i = 0; i < 258; ++i) old += block(100 + i);
  old += a;
  // The "E" is a literal of its own because E is also a hexadecimal digit: "\x01E" would be read
  // as a single escape.
  EXPECT_EQ(sendDelta(old, a).instructions, std::vector<std::string>({std::string("B\x02\x01\x00\x01" "E", 6)}));
  std::vector<std::string> seventy = sendWhole(randomBytes(70000, 6)).instructions;
  ASSERT_EQ(seventy.size(), 2u);
  EXPECT_EQ(seventy[0].size(), 65500u);
  // Three bytes of literal header and the end token come on top of the 4503 data bytes; the first
  // instruction has the header but no end token.
  EXPECT_EQ(seventy[1].size(), 4503u + 4);
}

// A file shorter than announced is sent to its end; a longer one only up to the length.
TEST(Transfer, LengthAnnouncedAndActualDiffer) {
  // The new contents are 20000 bytes, so the three lengths are shorter than, equal to and longer
  // than what can be read.
  std::string old = randomBytes(7000, 8), contents = randomBytes(20000, 9);
  for (Uutil::FileSize length : {Uutil::FileSize{5000}, Uutil::FileSize{20000}, Uutil::FileSize{90000}}) {
    // 5000 announced gives 5000 bytes; 90000 announced gives the 20000 there are. The send must
    // still finish with an end token, which the apply helpers check.
    std::string expected = contents.substr(0, static_cast<std::size_t>(std::min<Uutil::FileSize>(length, 20000)));
    EXPECT_EQ(applyWhole(sendWhole(contents, length).instructions), expected) << length;
    EXPECT_EQ(applyDelta(old, sendDelta(old, contents, length).instructions), expected) << length;
  }
}

// ---------------------------------------------------------------- signatures

TEST(Transfer, SignaturePieces) {
  struct Case {
    std::size_t blocks, tail;
    // The expected sizes of the pieces in order. Pieces after the first hold 100000 blocks and the
    // first takes the remainder: 100001 gives 1 and 100000, and exactly 100000 gives an empty
    // first piece.
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {0, 0, {0}},
      {0, 699, {0}},
      {3, 699, {3}},
      {100000, 0, {0, 100000}},
      {100001, 5, {1, 100000}},
  };
  for (const Case& c : cases) {
    std::string old = randomBytes(c.blocks * 700 + c.tail, static_cast<unsigned>(c.blocks));
    Transfer::BlockSignatures sigs = sign(old);
    std::vector<std::size_t> sizes;
    for (const auto& piece : sigs) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, c.pieces) << c.blocks << " blocks";
    // Without a full block the single piece is empty, and back() on it would be undefined.
    if (c.blocks == 0) continue;
    // The last block of the concatenation is the last whole block of the file.
    const Transfer::BlockSignature& last = sigs.back().back();
    // The strong checksum is the MD5 of the block's 700 bytes. Starting at (blocks - 1) * 700
    // leaves the tail out, so for 100001 blocks it is the block at offset 70000000.
    Fingerprint::Fingerprint md5 = Fingerprint::ofString(std::string_view(old).substr((c.blocks - 1) * 700, 700));
    EXPECT_EQ(std::string(last.strong.begin(), last.strong.end()), md5);
  }
}

// Large files are signed by several threads, each over its own range: the pieces must
// be those of one reading from the file's current position.
TEST(Transfer, SigningAFileGivesTheSignaturesOfOneSequentialReading) {
  struct Case {
    std::size_t blocks, tail, start;
  };
  const Case cases[] = {
      {16383, 0, 0},       // below the size that pays for threads
      {16384, 0, 0},       // threads, ranges of equal length
      {16387, 699, 0},     // ranges of unequal length, an unsigned tail
      {100001, 5, 0},      // a first piece of one
      {120000, 300, 4321}, // signing starts where the descriptor stands
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocks) + " blocks from " + std::to_string(c.start));
    std::string bytes = randomBytes(c.start + c.blocks * 700 + c.tail, static_cast<unsigned>(c.blocks));
    std::string path = dir / "old";
    TestSupport::writeFile(path, bytes);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Moves the descriptor before signing, so that a range computed from the start of the file
    // instead of from here would give other signatures.
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(c.start), SEEK_SET), static_cast<off_t>(c.start));
    Transfer::FdInput in(fd, path);
    Transfer::BlockSignatures fromFile = Transfer::computeBlockSignatures(in);
    // The reference: the same bytes read in order through a stream that has no descriptor for
    // threads to share.
    Transfer::BlockSignatures sequential = sign(bytes.substr(c.start));
    ASSERT_EQ(fromFile.size(), sequential.size());
    // Compared as a whole piece, so a mismatch names the piece and doesn't print up to 100000
    // signatures.
    for (std::size_t i = 0; i < fromFile.size(); ++i) EXPECT_TRUE(fromFile[i] == sequential[i]) << "piece " << i;
    // A piece at a time, from the file and from a stream that is not one.
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(c.start), SEEK_SET), static_cast<off_t>(c.start));
    for (auto input : {std::shared_ptr<Transfer::InputStream>(std::make_shared<Transfer::FdInput>(fd, path)),
                       std::shared_ptr<Transfer::InputStream>(std::make_shared<StringInput>(bytes.substr(c.start)))}) {
      Transfer::PieceSigner signer(input);
      Transfer::BlockSignatures pieces;
      // next() is called before done() is asked, because even a file without a full block has one
      // piece, an empty one.
      do {
        pieces.push_back(signer.next());
      } while (!signer.done());
      // Called once the last piece has been taken, before the count is compared.
      signer.finish();
      EXPECT_EQ(signer.blockCount(), static_cast<std::int64_t>(c.blocks));
      ASSERT_EQ(pieces.size(), sequential.size());
      for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_TRUE(pieces[i] == sequential[i]) << "piece " << i;
    }
    ::close(fd);
  }
}

// Pieces signed one after the other cannot be taken back: a previous version that
// changes length between two of them fails the file instead of mixing two versions.
TEST(Transfer, APreviousVersionThatShrinksBetweenPiecesFailsWithItsReason) {
  TempDir dir;
  std::string path = dir / "old";
  // 100001 blocks are the smallest number that gives two pieces with blocks in both: one block
  // first, then 100000.
  TestSupport::writeFile(path, randomBytes(100001 * 700, 11));
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Transfer::PieceSigner signer(std::make_shared<Transfer::FdInput>(fd, path));
  EXPECT_EQ(signer.next().size(), 1u);
  ASSERT_FALSE(signer.done());
  // Truncating by path changes the same file that fd has open, so the signer's next read meets the
  // early end: the second piece needs blocks up to 100000 and 50000 are left.
  ASSERT_EQ(::truncate(path.c_str(), 50000 * 700), 0);
  std::string error = TestSupport::errorText<Util::Transient>([&] { signer.next(); });
  EXPECT_NE(error.find("The previous version of the file changed while it was being read"), std::string::npos)
      << error;
  ::close(fd);
}

TEST(Transfer, SignaturesTravelAsPiecesOfPairs) {
  Transfer::BlockSignatures sigs = sign(randomBytes(5 * 700, 10));
  // The same signatures as plain nested vectors of pairs, to compare the encoding of the signature
  // type with the general one. Five blocks make a single piece, so one inner vector is enough.
  std::vector<std::vector<std::pair<int, std::string>>> pairs(1);
  for (const auto& s : sigs[0]) pairs[0].emplace_back(s.weak, std::string(s.strong.begin(), s.strong.end()));
  // Weak checksums of every width the encoding has (one byte up to five), as a piece
  // is written into a buffer sized from its count.
  const std::int32_t weaks[] = {0, 63, 64, -1, 127, -129, 32767, -32769, 0x7fffffff, -0x40000000};
  // Neighbours such as 63 and 64 lie on both sides of a change in encoded width. The value is
  // added to both lists, which must stay equal entry by entry for the comparisons below.
  for (std::int32_t weak : weaks) {
    Transfer::BlockSignature s = sigs[0][0];
    s.weak = weak;
    sigs[0].push_back(s);
    pairs[0].emplace_back(weak, std::string(s.strong.begin(), s.strong.end()));
  }
  std::string encoded = Marshal::encode(sigs);
  // Byte equality matters here: a peer that reads plain pairs must be able to read signatures, and
  // the other way round.
  EXPECT_EQ(encoded, Marshal::encode(pairs));
  EXPECT_EQ(Marshal::decode<Transfer::BlockSignatures>(encoded), sigs);
  // A piece sent ahead is written after the request's own bytes.
  EXPECT_EQ(Marshal::encode(std::make_pair(7, sigs[0]), false, "prefix"),
            Marshal::encode(std::make_pair(7, pairs[0]), false, "prefix"));
  // A peer may send the same pairs with a sharing table: they read the same.
  EXPECT_EQ(Marshal::decode<Transfer::BlockSignatures>(Marshal::encode(pairs, true)), sigs);
  // An MD5 has 16 bytes, so lengths of 5, 40 and 17 must be refused: a strong checksum of fixed
  // size has no place for them.
  for (std::string digest : {std::string("short"), std::string(40, 'x'), std::string(17, 'y')}) {
    // A fresh copy for each length, with one digest in the middle of the piece damaged and its
    // neighbours left correct.
    auto damaged = pairs;
    damaged[0][2].second = digest;
    // The damage must be noticed in both forms of the encoding, with and without the sharing
    // table.
    for (bool sharing : {false, true})
      EXPECT_NE(TestSupport::fatalText(
                    [&] { Marshal::decode<Transfer::BlockSignatures>(Marshal::encode(damaged, sharing)); }),
                "(no error)")
          << digest.size() << " bytes, sharing " << sharing;
  }
}

// ---------------------------------------------------------------- the transmit callback

// A callback that keeps the instruction's bytes instead of copying them must find
// them intact afterwards: the queue takes a fresh buffer rather than overwrite them.
TEST(Transfer, KeptInstructionsAreNotOverwritten) {
  std::string old = randomBytes(100000, 11), contents = randomBytes(300000, 12);
  std::vector<TransferInstruction> kept;
  // Keeps the instruction itself and not a copy of its text; the bytes are looked at after both
  // sends are over, when an overwritten buffer would show.
  auto keep = [&](TransferInstruction i) {
    kept.push_back(i);
    return Lwt::return_();
  };
  Lwt_unix::run_until_resolved(Transfer::sendDelta(sign(old), std::make_shared<StringInput>(contents), 300000,
                                                   [](Uutil::FileSize) {}, keep));
  // Marks where the delta's instructions end and those of the whole-file send begin in the common
  // list.
  std::size_t deltaCount = kept.size();
  Lwt_unix::run_until_resolved(
      Transfer::sendWholeFile(std::make_shared<StringInput>(contents), 300000, [](Uutil::FileSize) {}, keep));
  std::vector<std::string> delta, whole;
  for (std::size_t i = 0; i < kept.size(); ++i) (i < deltaCount ? delta : whole).emplace_back(kept[i].view());
  // With two or fewer instructions the queue would hardly have had to move to another buffer.
  // 300000 new bytes need at least five, as one carries at most 65497.
  ASSERT_GT(delta.size(), 2u);
  EXPECT_EQ(applyDelta(old, delta), contents);
  EXPECT_EQ(applyWhole(whole), contents);
}

// Files one after the other reuse the queue's buffers once nothing holds them, and
// never one whose bytes are still held: here every other file's instruction is kept
// (as a connection keeps it until written), more of them than buffers are reused.
TEST(Transfer, BuffersOfFinishedFilesAreReusedOnlyWhenNobodyHoldsThem) {
  std::vector<std::pair<std::string, TransferInstruction>> kept;
  for (int file = 0; file < 40; ++file) {
    std::string contents = randomBytes(static_cast<std::size_t>(1000 + 37 * file), static_cast<unsigned>(100 + file));
    // Lives for one round, so the instruction of an odd-numbered file is let go at the end of it
    // and its buffer may be taken again.
    std::vector<TransferInstruction> sent;
    auto hold = [&](TransferInstruction i) {
      sent.push_back(i);
      return Lwt::return_();
    };
    Lwt_unix::run_until_resolved(Transfer::sendWholeFile(std::make_shared<StringInput>(contents),
                                                         static_cast<Uutil::FileSize>(contents.size()),
                                                         [](Uutil::FileSize) {}, hold));
    // The largest file has 1000 + 37 * 39 = 2443 bytes, so each fits in one instruction and
    // front() is the whole file.
    ASSERT_EQ(sent.size(), 1u);
    if (file % 2 == 0) kept.emplace_back(contents, sent.front());
  }
  // Checked after the last file, so that the kept instructions have been exposed to the sends that
  // came after them.
  for (const auto& [contents, instruction] : kept)
    EXPECT_EQ(applyWhole({std::string(instruction.view())}), contents);
}

// Instructions handed over later (as a connection does) keep their order, and the
// sender waits for each before going on.
TEST(Transfer, TransmitThatWaits) {
  // The first 40000 bytes come from offset 10000 of the old version, which is inside block 14. The
  // first full block, 15, starts at 10500, so 500 literal bytes come before the first reference.
  std::string old = randomBytes(50000, 13), contents = old.substr(10000) + randomBytes(200000, 14);
  std::vector<std::string> arrived;
  int pending = 0, mostPending = 0;
  auto later = [&](TransferInstruction i) {
    // Copied now, and captured by value below, because the continuation runs after this call has
    // returned.
    std::string copy(i.view());
    ++pending;
    mostPending = std::max(mostPending, pending);
    // A sleep of zero still finishes in the event loop and not within the call, so the sender
    // receives a promise that isn't ready yet.
    return Lwt::bind(Lwt_unix::sleep_for(0), [&, copy] {
      arrived.push_back(copy);
      --pending;
      return Lwt::return_();
    });
  };
  Lwt::Promise<void> done = Transfer::sendDelta(sign(old), std::make_shared<StringInput>(contents),
                                                static_cast<Uutil::FileSize>(contents.size()), [](Uutil::FileSize) {},
                                                later);
  // The send has stopped at the first unfinished promise and returned to its caller; the loop
  // below carries it on.
  EXPECT_TRUE(done.isSleeping());
  Lwt_unix::run_until_resolved(done);
  // A value of 2 would mean that an instruction was handed over before the one ahead of it had
  // been dealt with.
  EXPECT_EQ(mostPending, 1);
  EXPECT_GT(arrived.size(), 2u);
  EXPECT_EQ(applyDelta(old, arrived), contents);
}

TEST(Transfer, FailedTransmitEndsTheSend) {
  int calls = 0;
  // The first call succeeds, so the failure strikes a send that is under way. The return types
  // agree because both branches give a promise of void.
  auto failSecond = [&](TransferInstruction) {
    if (++calls == 2) return Lwt::fail<void>(Util::Transient("connection lost"));
    return Lwt::return_();
  };
  std::string contents = randomBytes(300000, 15);
  EXPECT_EQ(transientText([&] {
              Lwt_unix::run_until_resolved(Transfer::sendWholeFile(std::make_shared<StringInput>(contents), 300000,
                                                                   [](Uutil::FileSize) {}, failSecond));
            }),
            "connection lost");
  // 300000 bytes would take five calls; stopping at two shows that nothing more is handed over
  // after the failure.
  EXPECT_EQ(calls, 2);
  // The counter is captured by reference and shared by both sends, so it must be reset for the
  // second to fail at its own second call.
  calls = 0;
  // The old version has nothing in common with the contents, so the delta is made of literals and
  // also needs more than two instructions.
  EXPECT_EQ(transientText([&] {
              Lwt_unix::run_until_resolved(Transfer::sendDelta(sign(randomBytes(7000, 16)),
                                                               std::make_shared<StringInput>(contents), 300000,
                                                               [](Uutil::FileSize) {}, failSecond));
            }),
            "connection lost");
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------- round trips on real files

struct Edit {
  enum Kind { Insert, Delete, Replace, Append, Truncate } kind;
  std::size_t count;   // how many edits of this kind, at random places
  std::size_t length;  // bytes each
};

// The old version with the edits applied; `literal` gets the new bytes they add.
std::string edited(const std::string& old, const std::vector<Edit>& edits, unsigned seed, std::size_t& literal) {
  // Places and new bytes come from one seeded generator, so a failing case can be repeated
  // exactly.
  std::mt19937_64 rng(seed);
  std::string s = old;
  literal = 0;
  for (const Edit& e : edits) {
    for (std::size_t i = 0; i < e.count; ++i) {
      // An earlier edit may have emptied the string, and a remainder by zero would be undefined.
      std::size_t at = s.empty() ? 0 : rng() % s.size();
      // Keeps Delete and Replace inside the string: 300 bytes from a place 100 before the end
      // become 100.
      std::size_t len = std::min(e.length, s.size() - at);
      switch (e.kind) {
        case Edit::Insert:
          s.insert(at, randomBytes(e.length, static_cast<unsigned>(rng())));
          // A later edit may remove bytes counted here, so the sum is an upper limit for the new
          // bytes in the result, and it is used as one.
          literal += e.length;
          break;
        case Edit::Delete:
          s.erase(at, len);
          break;
        case Edit::Replace:
          s.replace(at, len, randomBytes(len, static_cast<unsigned>(rng())));
          literal += len;
          break;
        case Edit::Append:
          s += randomBytes(e.length, static_cast<unsigned>(rng()));
          literal += e.length;
          break;
        case Edit::Truncate:
          // The smaller of the two keeps the size from wrapping below zero when more is cut than
          // there is.
          s.resize(s.size() - std::min(e.length, s.size()));
          break;
      }
    }
  }
  return s;
}

// wireBytes counts whole instructions with their headers and references; literalBytes counts just
// the data that follows the S headers.
struct Outcome {
  Uutil::FileSize sentProgress = 0, receivedProgress = 0;
  std::size_t wireBytes = 0, literalBytes = 0, instructions = 0;
};

// The receiver's side as a copy between hosts drives it: sign the previous version,
// write into a temporary file, apply each instruction as it arrives.
Outcome transferFile(const std::string& oldPath, const std::string& newPath, const std::string& tempPath) {
  int oldFd = ::open(oldPath.c_str(), O_RDONLY | O_CLOEXEC);
  int newFd = ::open(newPath.c_str(), O_RDONLY | O_CLOEXEC);
  // O_EXCL makes the open fail if the path exists, so the caller has to remove the temporary file
  // before the next transfer.
  int tempFd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_TRUE(oldFd >= 0 && newFd >= 0 && tempFd >= 0);
  auto output = std::make_shared<Transfer::FdOutput>(tempFd, tempPath);
  Transfer::FdInput signing(oldFd, oldPath);
  Transfer::BlockSignatures sigs = Transfer::computeBlockSignatures(signing);
  // The count is taken here, before the signatures are moved into the send further down. The
  // receiver reads the old version through an input of its own on the same descriptor.
  Transfer::Receiver receiver{std::make_shared<Transfer::FdInput>(oldFd, oldPath), Transfer::signatureCount(sigs),
                              output};
  Outcome o;
  bool complete = false;
  auto transmit = [&](TransferInstruction i) {
    EXPECT_FALSE(complete) << "an instruction after the end";
    ++o.instructions;
    o.wireBytes += i.length;
    // Walks the tokens to count the literal data: S takes 3 bytes plus its data, B takes 5 and the
    // end token 1.
    for (std::size_t p = 0; p < i.length;) {
      const auto* b = reinterpret_cast<const unsigned char*>(i.view().data()) + p;
      if (*b == 'S') {
        std::size_t len = b[1] | (b[2] << 8);
        o.literalBytes += len;
        p += 3 + len;
      } else {
        p += *b == 'B' ? 5 : 1;
      }
    }
    // Becomes true with the instruction that holds the end token, so a further call would fail the
    // check at the top of the callback.
    complete = Transfer::applyInstruction(receiver, [&](Uutil::FileSize n) { o.receivedProgress += n; }, i);
    return Lwt::return_();
  };
  // The size of the new file is the length announced to the sender.
  struct stat st;
  ::fstat(newFd, &st);
  Lwt_unix::run_until_resolved(Transfer::sendDelta(std::move(sigs), std::make_shared<Transfer::FdInput>(newFd, newPath),
                                                   st.st_size, [&](Uutil::FileSize n) { o.sentProgress += n; },
                                                   transmit));
  EXPECT_TRUE(complete);
  // What the output may still hold has to reach the file before its descriptor is closed.
  output->flush();
  ::close(tempFd);
  ::close(newFd);
  ::close(oldFd);
  return o;
}

// The search of a file runs a stretch at a time on the worker pool while the last
// stretch's instructions go out; what it sends must be what a search done wholly on
// the loop's thread sends, instruction for instruction, across stretch boundaries.
TEST(Transfer, SearchOnWorkersSendsWhatTheLoopAloneSends) {
  using E = Edit;
  // 3 MiB, so that the search has a long way to go and borders between stretches can fall inside
  // runs and literals.
  const std::string old = randomBytes(3 << 20, 21);
  const std::vector<Edit> cases[] = {
      {{E::Replace, 40, 3000}},
      {{E::Insert, 30, 777}, {E::Delete, 30, 1234}},
      {{E::Replace, 20, 100000}, {E::Append, 1, 70000}},
      {{E::Truncate, 1, 2 << 20}},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(n);
    std::size_t literal = 0;
    std::string contents = edited(old, cases[n], static_cast<unsigned>(n) + 50, literal);
    Sent alone, pooled;
    {
      // Each limit has a block of its own, so that the first has ended before the second is set.
      // With none, the search has to run on the calling thread and gives the reference.
      TestSupport::WorkerLimit none(0);
      alone = sendDelta(old, contents);
    }
    {
      TestSupport::WorkerLimit four(4);
      pooled = sendDelta(old, contents);
    }
    // Equal contents wouldn't be enough here: two different token lists can rebuild the same file,
    // so the instructions themselves are compared.
    EXPECT_EQ(pooled.instructions, alone.instructions);
    EXPECT_EQ(pooled.progress, static_cast<Uutil::FileSize>(contents.size()));
    EXPECT_EQ(applyDelta(old, pooled.instructions), contents);
  }
}

// Once a send has failed, its caller closes the input: a search still reading it on a
// worker would then read a descriptor that may name a file opened since. The failure
// is reported only after the search has let go of the input.
TEST(Transfer, AFailedSendHasLetGoOfItsInput) {
  TestSupport::WorkerLimit four(4);
  // A search of 4 MiB in reads of at most 65536 bytes takes at least 64 reads of 5 ms, some 320
  // ms, which leaves it unfinished when the first transmit fails.
  struct SlowInput : StringInput {
    SlowInput(std::string data, std::atomic<bool>& over, std::atomic<int>& late)
        : StringInput(std::move(data), 65536), over(over), late(late) {}
    std::size_t read(char* buffer, std::size_t count) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The flag is looked at after the pause, so a read that began before the failure was
      // reported and is still going on counts as late too.
      if (over) ++late;
      return StringInput::read(buffer, count);
    }
    // These refer to variables of the test and are atomic because read may run on a worker while
    // the test's thread sets one and checks the other.
    std::atomic<bool>& over;
    std::atomic<int>& late;
  };
  std::atomic<bool> over{false};
  std::atomic<int> late{0};
  const std::string old = randomBytes(1 << 20, 31), contents = randomBytes(4 << 20, 32);
  auto failFirst = [](TransferInstruction) { return Lwt::fail<void>(Util::Transient("connection lost")); };
  EXPECT_EQ(transientText([&] {
              Lwt_unix::run_until_resolved(Transfer::sendDelta(sign(old), std::make_shared<SlowInput>(contents, over, late),
                                                               static_cast<Uutil::FileSize>(contents.size()),
                                                               [](Uutil::FileSize) {}, failFirst));
            }),
            "connection lost");
  // Set after the failure has been reported; from here on no read is allowed.
  over = true;
  // Long enough for about 20 of the slow reads, so a search still running would be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(late, 0);
}

TEST(TransferRoundTrip, RandomEdits) {
  using E = Edit;
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<Edit> edits;
  };
  // The sizes start at one block, where a single changed byte leaves nothing to reuse. 1400 bytes
  // cut to 1000 adds no new bytes, yet the 300 after the first block must travel as a literal. The
  // last case changes 100 places of 10485 bytes each, about 1 % of 100 MiB.
  const Case cases[] = {
      {"700 bytes, one byte replaced", 700, {{E::Replace, 1, 1}}},
      {"700 bytes, appended to", 700, {{E::Append, 1, 100}}},
      {"701 bytes truncated to 700", 701, {{E::Truncate, 1, 1}}},
      {"1400 bytes truncated to 1000", 1400, {{E::Truncate, 1, 400}}},
      {"10 KB, insertions", 10000, {{E::Insert, 3, 50}}},
      {"64 KB, one byte inserted at a random place", 65536, {{E::Insert, 1, 1}}},
      {"1 MB, deletions", 1 << 20, {{E::Delete, 20, 300}}},
      {"1 MB, everything at once", 1 << 20,
       {{E::Insert, 10, 1000}, {E::Delete, 10, 2000}, {E::Replace, 10, 700}, {E::Append, 1, 5000}}},
      {"8 MB, edits longer than the scan buffer", 8 << 20, {{E::Replace, 5, 20000}, {E::Insert, 5, 9000}}},
      {"100 MB, 1 % changed in 100 places", 100 << 20, {{E::Replace, 100, (100 << 20) / 10000}}},
  };
  TempDir dir;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    std::string old = randomBytes(c.size, static_cast<unsigned>(n));
    std::size_t literal = 0;
    std::string contents = edited(old, c.edits, static_cast<unsigned>(n) + 100, literal);
    std::string oldPath = dir / "old", newPath = dir / "new", tempPath = dir / "temp";
    TestSupport::writeFile(oldPath, old);
    TestSupport::writeFile(newPath, contents);
    old.clear();
    Outcome o = transferFile(oldPath, newPath, tempPath);
    // The files are compared by fingerprint, which reads what was really written to disk.
    EXPECT_EQ(Fingerprint::ofFullPath(tempPath), Fingerprint::ofFullPath(newPath));
    EXPECT_EQ(o.sentProgress, static_cast<Uutil::FileSize>(contents.size()));
    EXPECT_EQ(o.receivedProgress, static_cast<Uutil::FileSize>(contents.size()));
    // Only the new bytes travel, give or take the blocks each edit breaks.
    std::size_t edits = 0;
    for (const Edit& e : c.edits) edits += e.count;
    // An edit can spoil the block it starts in and the one it ends in, hence two blocks for each,
    // and one more for a tail. Replacing one byte of 700 sends 700 literal bytes, and the limit is
    // 1 + 1400 + 700 = 2101.
    EXPECT_LE(o.literalBytes, literal + 2 * Transfer::blockSize * edits + Transfer::blockSize);
    // Besides the literals this allows 5 bytes of reference for ten blocks, 3 bytes for each
    // instruction, 20 for each edit and 100 in reserve. For 100 MiB of mostly unchanged data,
    // 149796 blocks, the references may take 74898 bytes.
    EXPECT_LE(o.wireBytes, o.literalBytes + contents.size() / 700 * 5 / 10 + 3 * o.instructions + 5 * 4 * edits + 100);
    ::unlink(tempPath.c_str());
  }
}

// ---------------------------------------------------------------- bad input

class TransferBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three full blocks and 50 bytes: valid indexes are 0 to 2, and the messages below say that
    // the previous version has 3.
    old_ = randomBytes(3 * 700 + 50, 20);
    TestSupport::writeFile(dir_ / "file", old_);
  }

  // Applies the instructions in order as a receiver would, into a temporary file that
  // is removed on failure; the text of the error.
  std::string receive(const std::vector<std::string>& instructions, bool delta = true,
                      std::function<void()> afterSigning = {}) {
    std::string target = dir_ / "file", temp = dir_ / ".tmp.file";
    int oldFd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    Transfer::FdInput signing(oldFd, target);
    std::int64_t blocks = Transfer::signatureCount(Transfer::computeBlockSignatures(signing));
    // Runs between signing and receiving, so that a test can change the file when its block count
    // is already fixed.
    if (afterSigning) afterSigning();
    int tempFd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    auto output = std::make_shared<Transfer::FdOutput>(tempFd, temp);
    // A null previous version makes the receiver treat the transfer as a whole-file one, in which
    // block references are refused.
    Transfer::Receiver r{delta ? std::make_shared<Transfer::FdInput>(oldFd, target) : nullptr, blocks, output};
    std::string text = transientText([&] {
      for (const std::string& i : instructions) {
        // False means that the end hasn't come yet. The rename below is reached just after the end
        // token, and an error leaves the loop before it, so a damaged transfer doesn't touch the
        // target.
        if (!Transfer::applyInstruction(r, [](Uutil::FileSize) {}, instructionOf(i))) continue;
        // The file takes its final name after this, so its bytes have to be written out first.
        output->flush();
        ::rename(temp.c_str(), target.c_str());
      }
    });
    ::close(tempFd);
    ::close(oldFd);
    ::unlink(temp.c_str());
    // By now the temporary name is free again: after success the file was renamed, after an error
    // it was unlinked. The next call can therefore create it with O_EXCL.
    return text;
  }

  TempDir dir_;
  std::string old_;
};

TEST_F(TransferBadInput, DamagedInstructionsLeaveTheTargetAlone) {
  const std::string damaged = "The other host sent a damaged transfer instruction (";
  struct Case {
    const char* name;
    bool delta;
    std::vector<std::string> instructions;
    std::string reason;
  };
  // B 03 00 00 01 asks for block 3 alone, one past the last; B 01 00 00 03 asks for 1 to 1 + 3 - 1
  // = 3. The oversize instruction has 1 + 2 + 65500 = 65503 bytes, and its size is named although
  // its literal length is wrong too, so the size is checked first. X and Q are reported by their
  // codes 88 and 81.
  const Case cases[] = {
      {"block index out of range", true, {std::string("B\x03\0\0\x01" "E", 6)},
       "blocks 3 to 3 referenced, but the previous version has 3"},
      {"a run past the last block", true, {std::string("B\x01\0\0\x03" "E", 6)},
       "blocks 1 to 3 referenced, but the previous version has 3"},
      {"a run of no blocks", true, {std::string("B\0\0\0\0E", 6)}, "a block reference of no blocks"},
      {"a cut block reference", true, {std::string("B\0\0", 3)}, "a block reference is cut short"},
      {"a literal past the end", true, {std::string("S\x10\0abc", 6)}, "a literal of 16 bytes runs past the end"},
      {"a cut literal header", true, {std::string("S\x10", 2)}, "a literal is cut short"},
      {"an oversize instruction", true, {"S" + std::string("\xff\xff", 2) + std::string(65500, 'x')},
       "65503 bytes, more than the largest instruction of 65500"},
      {"an unknown token", true, {"X"}, "unknown token 88"},
      {"data after the end", true, {std::string("E" "S\x01\0z", 5)}, "data after the end of the file"},
      {"a block in a whole-file transfer", false, {std::string("B\0\0\0\x01" "E", 6)},
       "a block reference in a whole-file transfer"},
      {"whole file: data after the end", false, {"EE"}, "data after the end of the file"},
      {"whole file: an oversize instruction", false, {std::string(65501, 'S')},
       "65501 bytes, more than the largest instruction of 65500"},
      {"a good instruction, then a bad one", true, {std::string("B\0\0\0\x01", 5), "Q"}, "unknown token 81"},
  };
  // The cases share one target file, so each must leave it as it was for the next to start from
  // the same three blocks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = receive(c.instructions, c.delta);
    // Only the beginning is compared, as the message goes on after the reason.
    EXPECT_EQ(text.substr(0, damaged.size() + c.reason.size()), damaged + c.reason);
    EXPECT_NE(text.find("the file was not updated"), std::string::npos);
    EXPECT_EQ(TestSupport::readFile(dir_ / "file"), old_);
  }
  // The fixture does replace the file when the instructions are sound.
  EXPECT_EQ(receive({std::string("B\x02\0\0\x01S\x02\0okE", 11)}), "(no error)");
  // Block 2 is bytes 1400 to 2099, followed by the two literal bytes. This comes last because it
  // changes the target the cases above rely on.
  EXPECT_EQ(TestSupport::readFile(dir_ / "file"), old_.substr(1400, 700) + "ok");
}

TEST_F(TransferBadInput, PreviousVersionShrankAfterSigning) {
  // 1500 bytes leave blocks 0 and 1 whole and 100 bytes of block 2. The reference to all three
  // passes the index check, as the count is from before, and fails when the data is read.
  std::string text = receive({std::string("B\0\0\0\x03" "E", 6)}, true,
                             [&] { ASSERT_EQ(::truncate((dir_ / "file").c_str(), 1500), 0); });
  EXPECT_EQ(text,
            "The previous version of the file became shorter while it was being updated, so the blocks of it that "
            "the update reuses are gone; the file was not updated. Synchronize again once the file stops changing.");
  EXPECT_EQ(TestSupport::readFile(dir_ / "file"), old_.substr(0, 1500));
}

// An instruction is refused for any of its tokens before it writes a byte: the
// receiver's writing then never starts on an instruction it would have to refuse
// halfway, whichever thread writes.
TEST(Transfer, AnInstructionRefusedForOneOfItsTokensWritesNoneOfTheOthers) {
  const std::string old = block(1) + block(2) + block(3);
  struct Case {
    const char* name;
    std::string instruction;
    std::string reason;
  };
  // Each instruction begins with a token that is fine by itself, so a receiver that wrote as it
  // read would already have written something. In the second case the literal "ok" is sound, but
  // blocks 2 to 3 go past the last index, 2.
  const Case cases[] = {
      {"blocks, then an unknown token", std::string("B\0\0\0\x02Q", 6), "unknown token 81"},
      {"a literal, then blocks out of range", std::string("S\x02\0okB\x02\0\0\x02", 10),
       "blocks 2 to 3 referenced, but the previous version has 3"},
      {"blocks, then a literal past the end", std::string("B\0\0\0\x01S\x09\0ab", 10),
       "a literal of 9 bytes runs past the end"},
      {"a whole instruction, then data after its end", std::string("B\0\0\0\x03S\x01\0zES\x01\0z", 14),
       "data after the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringInput previous(old);
    StringOutput out;
    Uutil::FileSize reported = 0;
    std::string text = transientText([&] {
      Transfer::applyDeltaInstruction(previous, 3, out, [&](Uutil::FileSize n) { reported += n; },
                                      instructionOf(c.instruction));
    });
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(out.text, "");
    // Progress mustn't be reported for bytes that were never written.
    EXPECT_EQ(reported, 0);
    // The check gives the same verdict without the previous version or an output, so it can be
    // made before the writing starts.
    EXPECT_THROW(Transfer::checkDeltaInstruction(3, instructionOf(c.instruction)), Util::Transient);
  }
  Transfer::DeltaInstructionShape sound = Transfer::checkDeltaInstruction(3, instructionOf(std::string("B\x01\0\0\x02S\x02\0okE", 11)));
  EXPECT_TRUE(sound.complete);
  // Blocks 1 and 2 give 1400 bytes and the literal 2, so the instruction stands for 1402 bytes of
  // the new file though it is just 11 bytes long.
  EXPECT_EQ(sound.bytes, 2 * 700 + 2);
  // Sound but without an end token: it passes the check, and more instructions have to follow.
  EXPECT_FALSE(Transfer::checkDeltaInstruction(3, instructionOf(std::string("B\0\0\0\x01", 5))).complete);
}

// The receiver writes an instruction into the file and into its digest on two threads
// at once, both reading the previous version through one descriptor: neither may move
// the other's reading.
TEST(Transfer, OneInstructionWrittenTwiceAtOnceFromOneDescriptorGivesTheSameBytesTwice) {
  TempDir dir;
  const std::string old = randomBytes(600 * 700 + 300, 31);
  TestSupport::writeFile(dir / "old", old);
  int fd = ::open((dir / "old").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Transfer::FdInput previous(fd, dir / "old");
  // Runs that start far apart, so that a shared position would send one reader into
  // the other's blocks.
  std::string tokens, expected;
  for (std::uint32_t first : {500u, 0u, 250u, 100u, 590u}) {
    // The run from 590 stops after 10 blocks, at the last of the 600; the others take 90.
    const unsigned count = first == 590 ? 10 : 90;
    // Index bytes go low to high: 500 is 0x1f4, so f4 01 00. The zero is added as a char, since a
    // C string would lose it.
    tokens += "B" + std::string(1, static_cast<char>(first & 0xff)) + static_cast<char>(first >> 8) + '\0' +
              static_cast<char>(count);
    // A letter derived from the run's first block, 'g' for 500, separates the runs and moves with
    // them if they get out of order.
    tokens += std::string("S\x01\0", 3) + static_cast<char>('a' + first % 26);
    expected += old.substr(first * 700, count * 700) + static_cast<char>('a' + first % 26);
  }
  tokens += "E";
  const TransferInstruction instruction = instructionOf(tokens);
  // A clash between two readers depends on timing, so the pair is run 20 times.
  for (int round = 0; round < 20; ++round) {
    StringOutput a, b;
    std::thread other([&] { Transfer::writeDeltaInstruction(previous, 600, b, instruction); });
    Transfer::writeDeltaInstruction(previous, 600, a, instruction);
    // The other thread writes into b, so it must be finished before b is read.
    other.join();
    ASSERT_EQ(a.text.size(), expected.size());
    ASSERT_TRUE(a.text == expected) << "round " << round;
    ASSERT_TRUE(b.text == expected) << "round " << round;
  }
  // Asks for the position without moving it. It is still 0 after 40 passes, so the reads gave
  // their own offsets and left the shared one alone.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);
}

// ---------------------------------------------------------------- debug output

TEST(Transfer, DebugLines) {
  TestSupport::PrefGuard debug(Trace::debugPref,
                               Prefs::StringList{"rsync", "rsynclog", "rsynctoken", "generic", "verbose"});
  std::string a = block(1), b = block(2);
  // Captures descriptor 2, standard error, around both the sending and the receiving, since the
  // expected lines come from both sides.
  TestSupport::CaptureFd err(2);
  // The q shifts the blocks by one byte: offset 0 has no match, offset 1 matches block 0, and the
  // new length is 1 + 2 * 700 = 1401. The "xyz" is a tail and isn't signed, which leaves 2 blocks
  // and 64 - 2 = 62 empty table entries.
  Sent delta = sendDelta(a + b + "xyz", "q" + a + b);
  applyDelta(a + b + "xyz", delta.instructions);
  applyWhole(sendWhole("hello").instructions);
  // The capture ends before the checks, so that their own messages aren't caught in it.
  std::string out = err.finish();
  const char* lines[] = {
      "[rsync] preprocessing\n",
      "[rsynclog] block size = 700 bytes\n",
      "[rsynclog] 2 blocks\n",
      "[rsync] compressing\n",
      "[rsynclog] compression buffer size = 131072 bytes\n",
      "[rsynclog] 64 hash table entries\n",
      "[rsynclog] 62 empty, 2 used, 0 collided\n",
      "[verbose] processBlock offset=0 toBeSent=0 length=1401 blockSize = 700\n",
      "[verbose] processBlock offset=1 toBeSent=0 length=1401 blockSize = 700\n",
      "[rsynctoken] updating the compression buffer\n",
      "[rsynctoken] new length = 1401 bytes\n",
      "[rsynctoken] flushing the token queue\n",
      "[rsynctoken] decompressing string (1 bytes)\n",
      "[rsynctoken] decompressing 2 block(s) (sequence 0->1)\n",
      "[generic] sending file\n",
      "[generic] receiving 5 bytes\n",
  };
  // Looks for each line anywhere in the output, so neither the order nor additional lines matter.
  for (const char* line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
  // Debug output must not alter what is sent.
  EXPECT_EQ(describe(delta.instructions), "S1 B0x2 E");
}

}  // namespace
