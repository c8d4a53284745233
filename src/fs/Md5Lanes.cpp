#include "fs/Md5Lanes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>

#include "fs/Md5Steps.h"

namespace Md5Lanes {

namespace detail {
// Advances eight messages by one block each (Md5LanesAvx2.cpp): state[w][lane] is
// word w of the lane's state, blocks[lane] its next 64 bytes.
void compress8(std::uint32_t state[4][8], const unsigned char* const blocks[8]);
}  // namespace detail

namespace {

constexpr int lanes = 8;
// Below this many messages in flight, the lanes cost more than one message at a time.
constexpr int fewestLanes = 3;

std::uint32_t loadLittle(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t rotateLeft(std::uint32_t x, int s) { return x << s | x >> (32 - s); }

void compress1(std::uint32_t s[4], const unsigned char* block) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = loadLittle(block + 4 * i);
  std::uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    // What does not wait for b, the last word computed, is added first, so that each
    // step's chain of dependent operations stays short. The two halves of the second
    // round's function share no bit: adding them is or-ing them.
    std::uint32_t f = a + Md5Steps::sine[i] + m[Md5Steps::word[i]];
    if (i < 16)
      f += d ^ (b & (c ^ d));
    else if (i < 32)
      f = f + (c & ~d) + (b & d);
    else if (i < 48)
      f += b ^ (c ^ d);
    else
      f += c ^ (b | ~d);
    a = d;
    d = c;
    c = b;
    b += rotateLeft(f, Md5Steps::shift[i]);
  }
  s[0] += a;
  s[1] += b;
  s[2] += c;
  s[3] += d;
}

bool haveLanes() {
#if defined(__x86_64__)
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
#else
  return false;
#endif
}

// One message on its way through the blocks: the whole blocks of the buffer, then the
// one or two blocks of its padding, built here.
struct Message {
  const unsigned char* data = nullptr;
  size_t wholeBlocks = 0, next = 0, total = 0;
  unsigned char tail[128];

  explicit Message(std::string_view buffer) {
    data = reinterpret_cast<const unsigned char*>(buffer.data());
    wholeBlocks = buffer.size() / 64;
    size_t rest = buffer.size() % 64;
    size_t tailBlocks = rest < 56 ? 1 : 2;
    total = wholeBlocks + tailBlocks;
    std::memset(tail, 0, sizeof tail);
    if (rest) std::memcpy(tail, data + 64 * wholeBlocks, rest);
    tail[rest] = 0x80;
    std::uint64_t bits = std::uint64_t(buffer.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[64 * tailBlocks - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  bool done() const { return next == total; }
  const unsigned char* block() const {
    return next < wholeBlocks ? data + 64 * next : tail + 64 * (next - wholeBlocks);
  }
};

std::string digestOf(const std::uint32_t s[4]) {
  std::string out(16, '\0');
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) out[4 * w + i] = static_cast<char>(s[w] >> (8 * i));
  return out;
}

std::string digestOne(std::string_view buffer) {
  std::uint32_t s[4];
  std::copy(std::begin(Md5Steps::initial), std::end(Md5Steps::initial), s);
  Message msg(buffer);
  for (; !msg.done(); ++msg.next) compress1(s, msg.block());
  return digestOf(s);
}

}  // namespace

std::vector<std::string> digestsOneByOne(std::span<const std::string_view> buffers) {
  std::vector<std::string> out;
  out.reserve(buffers.size());
  for (std::string_view b : buffers) out.push_back(digestOne(b));
  return out;
}

std::vector<std::string> digests(std::span<const std::string_view> buffers) {
  if (!haveLanes() || buffers.size() < static_cast<size_t>(fewestLanes)) return digestsOneByOne(buffers);
  std::vector<std::string> out(buffers.size());
  // Longest first, so that the lanes run out together rather than one long message
  // finishing alone.
  std::vector<size_t> order(buffers.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return buffers[x].size() > buffers[y].size(); });
  size_t queued = 0;

  struct Lane {
    std::optional<Message> msg;
    size_t index = 0;
  };
  Lane lane[lanes];
  std::uint32_t state[4][lanes];
  static const unsigned char idle[64] = {};
  const unsigned char* blocks[lanes];
  for (;;) {
    int busy = 0;
    for (int l = 0; l < lanes; ++l) {
      if (!lane[l].msg && queued < order.size()) {
        lane[l].index = order[queued++];
        lane[l].msg.emplace(buffers[lane[l].index]);
        for (int w = 0; w < 4; ++w) state[w][l] = Md5Steps::initial[w];
      }
      busy += lane[l].msg.has_value();
    }
    if (busy < fewestLanes) break;
    for (int l = 0; l < lanes; ++l) blocks[l] = lane[l].msg ? lane[l].msg->block() : idle;
#if defined(__x86_64__)
    detail::compress8(state, blocks);
#endif
    for (int l = 0; l < lanes; ++l) {
      if (!lane[l].msg) continue;
      if (++lane[l].msg->next < lane[l].msg->total) continue;
      std::uint32_t s[4] = {state[0][l], state[1][l], state[2][l], state[3][l]};
      out[lane[l].index] = digestOf(s);
      lane[l].msg.reset();
    }
  }
  // The last few go on alone from where their lanes left them.
  for (int l = 0; l < lanes; ++l) {
    if (!lane[l].msg) continue;
    std::uint32_t s[4] = {state[0][l], state[1][l], state[2][l], state[3][l]};
    for (Message& msg = *lane[l].msg; !msg.done(); ++msg.next) compress1(s, msg.block());
    out[lane[l].index] = digestOf(s);
  }
  return out;
}

}  // namespace Md5Lanes
