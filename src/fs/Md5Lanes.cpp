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
static_assert(fewestLanes <= 3, "what the lanes leave is finished two at a time");

std::uint32_t loadLittle(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t rotateLeft(std::uint32_t x, int s) { return x << s | x >> (32 - s); }

// Advances N messages by one block each. Two chains interleaved keep a processor's
// arithmetic busy where one alone waits on each step's result.
template <int N>
void compressScalar(std::uint32_t* const s[N], const unsigned char* const block[N]) {
  std::uint32_t m[N][16], a[N], b[N], c[N], d[N];
  for (int k = 0; k < N; ++k) {
    for (int i = 0; i < 16; ++i) m[k][i] = loadLittle(block[k] + 4 * i);
    a[k] = s[k][0], b[k] = s[k][1], c[k] = s[k][2], d[k] = s[k][3];
  }
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    for (int k = 0; k < N; ++k) {
      // What does not wait for b, the last word computed, is added first, so that each
      // step's chain of dependent operations stays short. The two halves of the second
      // round's function share no bit: adding them is or-ing them.
      std::uint32_t f = a[k] + Md5Steps::sine[i] + m[k][Md5Steps::word[i]];
      if (i < 16)
        f += d[k] ^ (b[k] & (c[k] ^ d[k]));
      else if (i < 32)
        f = f + (c[k] & ~d[k]) + (b[k] & d[k]);
      else if (i < 48)
        f += b[k] ^ (c[k] ^ d[k]);
      else
        f += c[k] ^ (b[k] | ~d[k]);
      a[k] = d[k];
      d[k] = c[k];
      c[k] = b[k];
      b[k] += rotateLeft(f, Md5Steps::shift[i]);
    }
  }
  for (int k = 0; k < N; ++k) {
    s[k][0] += a[k];
    s[k][1] += b[k];
    s[k][2] += c[k];
    s[k][3] += d[k];
  }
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

// Up to two messages to their ends from the states given, the two side by side while
// both last.
void finishScalar(Message* msg[2], std::uint32_t* s[2]) {
  while (msg[0] && msg[1] && !msg[0]->done() && !msg[1]->done()) {
    const unsigned char* blocks[2] = {msg[0]->block(), msg[1]->block()};
    compressScalar<2>(s, blocks);
    ++msg[0]->next;
    ++msg[1]->next;
  }
  for (int k = 0; k < 2; ++k)
    for (; msg[k] && !msg[k]->done(); ++msg[k]->next) {
      const unsigned char* block = msg[k]->block();
      compressScalar<1>(&s[k], &block);
    }
}

std::string digestOne(std::string_view buffer) {
  std::uint32_t s[4];
  std::copy(std::begin(Md5Steps::initial), std::end(Md5Steps::initial), s);
  Message msg(buffer);
  Message* msgs[2] = {&msg, nullptr};
  std::uint32_t* states[2] = {s, nullptr};
  finishScalar(msgs, states);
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
  std::vector<std::string> out(buffers.size());
  if (!haveLanes() || buffers.size() < static_cast<size_t>(fewestLanes)) {
    for (size_t i = 0; i < buffers.size(); i += 2) {
      std::optional<Message> pair[2];
      std::uint32_t s[2][4];
      Message* msgs[2] = {nullptr, nullptr};
      std::uint32_t* states[2] = {s[0], s[1]};
      for (size_t k = 0; k < 2 && i + k < buffers.size(); ++k) {
        msgs[k] = &pair[k].emplace(buffers[i + k]);
        std::copy(std::begin(Md5Steps::initial), std::end(Md5Steps::initial), s[k]);
      }
      finishScalar(msgs, states);
      for (size_t k = 0; k < 2 && i + k < buffers.size(); ++k) out[i + k] = digestOf(s[k]);
    }
    return out;
  }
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
  // The last two at most go on without the vector lanes, from where their lanes left them.
  Message* msgs[2] = {nullptr, nullptr};
  std::uint32_t s[2][4];
  std::uint32_t* states[2] = {s[0], s[1]};
  size_t index[2] = {0, 0};
  int left = 0;
  for (int l = 0; l < lanes; ++l) {
    if (!lane[l].msg) continue;
    msgs[left] = &*lane[l].msg;
    index[left] = lane[l].index;
    for (int w = 0; w < 4; ++w) s[left][w] = state[w][l];
    ++left;
  }
  finishScalar(msgs, states);
  for (int k = 0; k < left; ++k) out[index[k]] = digestOf(s[k]);
  return out;
}

}  // namespace Md5Lanes
