/*
 * Checks the MD5 code that digests several messages of equal length at once. Results are compared
 * as hex text, with the published digests and with what Fingerprint::ofString gives for the same
 * bytes. One Md5 object serves many calls in a row, so state left over from an earlier call would
 * show up as a wrong digest.
 */
#include "propagation/TransferMd5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/Fingerprint.h"
#include "support/TestSupport.h"

namespace {

// The high half of each byte comes first and zeros are kept, so 0x0c becomes "0c".
std::string hex(const TransferMd5::Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Gives the reference digest, copied byte for byte into the type under test so that both print the
// same way.
std::string digestOf(std::string_view bytes) {
  Fingerprint::Fingerprint f = Fingerprint::ofString(bytes);
  TransferMd5::Digest d;
  std::copy(f.begin(), f.end(), reinterpret_cast<char*>(d.data()));
  return hex(d);
}

// The pointer is borrowed: the string must outlive it and stay unchanged.
const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The RFC 1321 test suite, every message in a batch of its own length with a
// different message in each lane.
TEST(TransferMd5, KnownDigests) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  TransferMd5::Md5 md5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(hex(md5.of(bytesOf(c.message), c.message.size())), c.digest);
    std::vector<std::string> lanes(TransferMd5::lanes, c.message);
    // Lane 0 keeps the message for the published digest; the others get one bit flipped, so
    // results put in the wrong lane are noticed. The empty message has no byte to flip, and the
    // modulo would divide by zero.
    for (std::size_t i = 1; i < lanes.size() && !c.message.empty(); ++i) lanes[i][i % c.message.size()] ^= 1;
    std::vector<const unsigned char*> messages;
    for (const std::string& s : lanes) messages.push_back(bytesOf(s));
    std::vector<TransferMd5::Digest> out(lanes.size());
    md5.ofMany(messages.data(), messages.size(), c.message.size(), out.data());
    EXPECT_EQ(hex(out[0]), c.digest);
    for (std::size_t i = 0; i < lanes.size(); ++i) EXPECT_EQ(hex(out[i]), digestOf(lanes[i])) << "lane " << i;
  }
}

// Every length around the padding boundaries and the block size, batches of every
// size up to two full ones, messages at unaligned places in one buffer: each digest
// equals the digest of its message alone.
TEST(TransferMd5, BatchesEqualSingleDigests) {
  const std::string buffer = TestSupport::randomBytes(20 * 1024, 3);
  TransferMd5::Md5 md5;
  // Padding takes at least 9 bytes, so 55 still fits one 64-byte block and 56 needs a second; 119
  // and 120 are the same step one block later.
  for (std::size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 699, 700, 701, 1024}) {
    for (std::size_t count = 1; count <= 2 * TransferMd5::lanes + 1; ++count) {
      SCOPED_TRACE(std::to_string(count) + " messages of " + std::to_string(length) + " bytes");
      std::vector<const unsigned char*> messages;
      // The offset is at most 9000, so even 1024 bytes end well inside the buffer. Messages may
      // overlap, as they are only read.
      for (std::size_t i = 0; i < count; ++i) messages.push_back(bytesOf(buffer) + 1 + i * (length + 3) % 9000);
      std::vector<TransferMd5::Digest> out(count);
      md5.ofMany(messages.data(), count, length, out.data());
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(hex(out[i]), digestOf(std::string_view(reinterpret_cast<const char*>(messages[i]), length)))
            << "message " << i;
    }
  }
}

}  // namespace
