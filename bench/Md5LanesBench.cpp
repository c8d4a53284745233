// The digest of batches of small buffers, eight lanes side by side against the
// library's MD5 one buffer after the other, on the batch shapes the copies and the scan
// hand to a worker (many small files; a few medium ones). Throughput in MB/s of one
// thread; the lanes must beat the library by the ratio given.
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "BenchSupport.h"
#include "fs/Fingerprint.h"
#include "fs/Md5Lanes.h"

namespace {

using namespace BenchSupport;

void shape(const char* what, size_t count, size_t size, double need, bool oneByOne = false) {
  std::mt19937 rng(1);
  std::vector<std::string> buffers(count, std::string(size, '\0'));
  for (std::string& b : buffers)
    for (char& c : b) c = static_cast<char>(rng());
  std::vector<std::string_view> views(buffers.begin(), buffers.end());
  // Enough batches for a tenth of a second or so at the library's speed.
  size_t repeat = std::max<size_t>(1, (64u << 20) / (count * size));
  volatile size_t sink = 0;
  auto [lanes, library] = bestAlternating(
      [&] {
        for (size_t r = 0; r < repeat; ++r) sink = sink + (oneByOne ? Md5Lanes::digestsOneByOne(views) : Md5Lanes::digests(views))[0][0];
      },
      [&] {
        for (size_t r = 0; r < repeat; ++r)
          for (std::string_view v : views) sink = sink + Fingerprint::ofString(v)[0];
      },
      5);
  double mb = double(repeat * count * size) / 1e6;
  std::printf("%-34s lanes %7.0f MB/s  library %7.0f MB/s  ratio %.2f (need >= %.1f) %s\n", what, mb / lanes,
              mb / library, library / lanes, need, library / lanes >= need ? "OK" : "MISSED");
}

}  // namespace

int main() {
  shape("16 buffers of 16 KB", 16, 16 << 10, 2.0);
  shape("32 buffers of 2 KB", 32, 2 << 10, 2.0);
  shape("4 buffers of 256 KB", 4, 256 << 10, 1.2);
  shape("3 buffers of 300 KB", 3, 300 << 10, 1.0);
  shape("2 buffers of 256 KB, interleaved", 2, 256 << 10, 1.1);
  shape("one lane: 4 buffers of 256 KB", 4, 256 << 10, 0.9, true);
  return 0;
}
