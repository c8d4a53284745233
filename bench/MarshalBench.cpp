// The value encoding on an archive of 1 000 000 files (100 x 100 directories of 100
// files): bytes per second each way, and the allocations decoding makes compared with
// what the decoded value holds. Copying the encoded bytes once is the baseline. The
// same tree as the program's own archive type (compact entries, the persistent map)
// shows the decoding and freeing that loading an archive costs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "ArchiveShape.h"
#include "archive/Common.h"
#include "startup/Main.h"
#include "startup/Util.h"

// The replaced operators pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counts every allocation so that decoding can be compared with what it keeps.
size_t allocations = 0, frees = 0, allocatedBytes = 0;

}  // namespace

void* operator new(size_t n) {
  ++allocations;
  allocatedBytes += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) ++frees;
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  if (p) ++frees;
  std::free(p);
}

namespace {

using ArchiveShape::Archive;

const Archive& archive() {
  static const Archive a = [] {
    int counter = 0;
    return ArchiveShape::makeTree(100, 3, counter);
  }();
  return a;
}

const std::string& encoded() {
  static const std::string e = Marshal::encode(archive());
  return e;
}

void BM_EncodeArchive(benchmark::State& state) {
  const Archive& a = archive();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string e = Marshal::encode(a);
    bytes = e.size();
    benchmark::DoNotOptimize(e.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_EncodeArchive)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_DecodeArchive(benchmark::State& state) {
  const std::string& e = encoded();
  size_t allocs = 0, freed = 0, bytes = 0;
  for (auto _ : state) {
    size_t a0 = allocations, f0 = frees, b0 = allocatedBytes;
    auto* value = new Archive(Marshal::decode<Archive>(e));
    allocs = allocations - a0 - 1;
    freed = frees - f0;
    bytes = allocatedBytes - b0 - sizeof(Archive);
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    delete value;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(e.size()) * state.iterations());
  // What the value holds on the heap: one node per map entry (1 010 100) and one
  // buffer per fingerprint (16 bytes do not fit in a short string).
  const double mapNodes = 1e6 + 1e4 + 1e2, heapStrings = 1e6;
  state.counters["allocs_per_needed"] = static_cast<double>(allocs) / (mapNodes + heapStrings);
  state.counters["frees_during_decode"] = static_cast<double>(freed);
  state.counters["alloc_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_DecodeArchive)->Unit(benchmark::kMillisecond)->MinTime(3);

// 100 x 100 directories of 100 files, each with a real digest's 16 bytes.
Common::Archive programTree(int fanout, int depth, int& counter) {
  std::vector<Common::ArchiveChildren::Entry> children;
  for (int i = 0; i < fanout; ++i) {
    if (depth == 1) {
      int n = counter++;
      std::string digest(16, '\0');
      for (int b = 0; b < 16; ++b) digest[b] = static_cast<char>((n * 131 + b * 17) & 0xFF);
      Props::Props p = Props::dummy;
      p.permissions = {0644, 0777};
      p.modTime = Props::Synchronized{1.7e9 + n};
      p.length = 1000 + n;
      children.emplace_back(Name::fromString(Util::format("file%05d.txt", i)),
                            Common::ArchiveFile{p, {digest, ""}, Fileinfo::ByInode{n}, Osx::NoRess{}});
    } else {
      children.emplace_back(Name::fromString(Util::format("dir%05d", i)), programTree(fanout, depth - 1, counter));
    }
  }
  Props::Props p = Props::dummy;
  p.permissions = {0755, 0777};
  p.modTime = Props::Synchronized{1.7e9};
  return Common::ArchiveDir{p, Common::ArchiveChildren::fromSorted(std::move(children))};
}

const std::string& programEncoded() {
  static const std::string e = [] {
    Main::initModules();
    int counter = 0;
    return Marshal::encode(programTree(100, 3, counter));
  }();
  return e;
}

void BM_DecodeProgramArchive(benchmark::State& state) {
  const std::string& e = programEncoded();
  size_t allocs = 0;
  for (auto _ : state) {
    size_t a0 = allocations;
    auto* value = new Common::Archive(Marshal::decode<Common::Archive>(e));
    allocs = allocations - a0 - 1;
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    delete value;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(e.size()) * state.iterations());
  state.counters["allocs_per_entry"] = static_cast<double>(allocs) / (1e6 + 1e4 + 1e2);
}
BENCHMARK(BM_DecodeProgramArchive)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_FreeProgramArchive(benchmark::State& state) {
  const std::string& e = programEncoded();
  for (auto _ : state) {
    state.PauseTiming();
    auto* value = new Common::Archive(Marshal::decode<Common::Archive>(e));
    state.ResumeTiming();
    delete value;
  }
  state.counters["entries"] = 1e6 + 1e4 + 1e2;
}
BENCHMARK(BM_FreeProgramArchive)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_CopyEncodedBytes(benchmark::State& state) {
  const std::string& e = encoded();
  std::string copy(e.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), e.data(), e.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(e.size()) * state.iterations());
}
BENCHMARK(BM_CopyEncodedBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
