// A writer that hands its bytes on in pieces gives, once its header is put in the space
// the first piece leaves for it, exactly the bytes of the one-buffer encoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "remote/Marshal.h"

namespace {

using Value = std::tuple<std::vector<std::string>, std::vector<int64_t>, double, std::string>;

Value sample() {
  Value v;
  auto& [texts, numbers, x, tail] = v;
  for (int i = 0; i < 3000; ++i) texts.push_back(std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)));
  texts.push_back(std::string(200000, 'L'));  // longer than every piece
  for (int64_t i = -2000; i < 2000; ++i) numbers.push_back(i * 1000003);
  x = 2.5;
  tail = "end";
  return v;
}

struct Spilled {
  std::string bytes;
  int pieces = 0;
};

Spilled spill(const Value& v, size_t chunk) {
  Spilled out;
  Marshal::Writer w(false);
  w.spillTo(
      [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        out.bytes.append(piece);
        ++out.pieces;
      },
      chunk);
  Marshal::writeValue(w, v);
  std::string header = w.finishSpilled();
  EXPECT_EQ(header.size(), Marshal::headerSize);
  EXPECT_GE(out.bytes.size(), Marshal::headerSize);
  out.bytes.replace(0, header.size(), header);
  return out;
}

TEST(MarshalSpill, PiecesWithTheirHeaderAreTheOneBufferEncoding) {
  const Value v = sample();
  const std::string whole = Marshal::encode(v);
  // From a piece per few bytes (values split across pieces) to one piece for everything.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}, size_t{1} << 16, whole.size() * 2}) {
    Spilled s = spill(v, chunk);
    EXPECT_TRUE(s.bytes == whole) << "chunk " << chunk << ": " << s.bytes.size() << " bytes, " << whole.size()
                                  << " expected";
    if (chunk < whole.size() / 4) {
      EXPECT_GT(s.pieces, 2) << chunk;
    }
    EXPECT_EQ(Marshal::decode<Value>(s.bytes), v) << chunk;
  }
}

TEST(MarshalSpill, AWriterEndsTheWayItWasUsed) {
  Marshal::Writer spilling(false);
  spilling.spillTo([](std::string_view) {}, 64);
  Marshal::writeValue(spilling, std::string("x"));
  EXPECT_THROW(spilling.finish(), std::logic_error);

  Marshal::Writer plain(false);
  Marshal::writeValue(plain, std::string("x"));
  EXPECT_THROW(plain.finishSpilled(), std::logic_error);
}

}  // namespace
