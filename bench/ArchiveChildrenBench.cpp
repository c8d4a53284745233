// The in-memory archive: what one entry costs, what changing one entry costs as a
// directory grows (it must stay logarithmic while an older version is still held),
// and checksum / encoding / decoding of an archive of 1 000 000 files.
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "archive/Common.h"
#include "remote/Marshal.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double seconds(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

size_t heapInUse() { return mallinfo2().uordblks; }

Common::Archive fileEntry(int i) {
  Props::Props p = Props::withLength(Props::dummy, 1000 + i);
  p.modTime = Props::Synchronized{1.7e9 + i};
  p.permissions = {0644, 07777};
  p.owner = Props::ByNumber{1000};
  p.group = Props::ByNumber{1000};
  std::string digest(16, '\0');
  for (int k = 0; k < 16; ++k) digest[k] = static_cast<char>((i * 131 + k * 7) & 0xFF);
  return Common::ArchiveFile{p, {digest, ""}, Fileinfo::ByInode{1000000 + i}, Osx::NoRess{}};
}

std::string nameOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "file-%07d.txt", i);
  return buf;
}

Common::ArchiveChildren flatDirectory(int n, int offset = 0) {
  std::vector<Common::ArchiveChildren::Entry> entries;
  entries.reserve(n);
  for (int i = 0; i < n; ++i) entries.emplace_back(Name::fromString(nameOf(i)), fileEntry(offset + i));
  return Common::ArchiveChildren::fromSorted(std::move(entries));
}

// Seconds per update of one entry while the previous version stays alive.
double updateCost(int n) {
  Common::ArchiveChildren dir = flatDirectory(n);
  const int rounds = 20000;
  std::vector<Name::Name> names;
  for (int i = 0; i < rounds; ++i) names.push_back(Name::fromString(nameOf((i * 7919) % n)));
  double t = seconds([&] {
    for (int i = 0; i < rounds; ++i) {
      Common::ArchiveChildren before = dir;  // an older version someone still holds
      dir.set(names[i], fileEntry(i));
    }
  });
  return t / rounds;
}

// The same updates on a std::map of the same entries, which changes in place and
// keeps no older version: its growth is what cache misses alone cost.
double mapUpdateCost(int n) {
  std::map<std::string, Common::Archive> dir;
  for (int i = 0; i < n; ++i) dir.emplace_hint(dir.end(), nameOf(i), fileEntry(i));
  const int rounds = 20000;
  std::vector<std::string> names;
  for (int i = 0; i < rounds; ++i) names.push_back(nameOf((i * 7919) % n));
  double t = seconds([&] {
    for (int i = 0; i < rounds; ++i) dir[names[i]] = fileEntry(i);
  });
  return t / rounds;
}

}  // namespace

int main() {
  std::string scratch = BenchSupport::scratchHome("duplia-archive-bench");

  // 1. One million files: 1000 directories of 1000 files.
  const int dirs = 1000, perDir = 1000;
  size_t heapBefore = heapInUse();
  Common::Archive archive;
  double build = seconds([&] {
    std::vector<Common::ArchiveChildren::Entry> top;
    for (int d = 0; d < dirs; ++d) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "dir-%04d", d);
      top.emplace_back(Name::fromString(buf), Common::ArchiveDir{Props::dummy, flatDirectory(perDir, d * perDir)});
    }
    archive = Common::ArchiveDir{Props::dummy, Common::ArchiveChildren::fromSorted(std::move(top))};
  });
  double entries = static_cast<double>(dirs) * perDir + dirs;
  double perEntry = (heapInUse() - heapBefore) / entries;
  std::printf("build 1 000 000 files            %8.3f s   heap %.0f bytes per entry (target <= 300: %s)\n", build,
              perEntry, perEntry <= 300 ? "OK" : "MISSED");
  std::printf("  node %zu bytes, archive value %zu bytes, name %zu bytes\n", sizeof(Common::detail::ChildNode),
              sizeof(Common::Archive), sizeof(Name::Name));

  int sum = 0;
  double check = seconds([&] { sum = Common::checksum(archive); });
  std::printf("checksum                         %8.3f s   (%.0f ns per entry, value %d)\n", check, check / entries * 1e9,
              sum);

  std::string bytes;
  double enc = seconds([&] { bytes = Marshal::encode(archive); });
  Common::Archive back;
  double dec = seconds([&] { back = Marshal::decode<Common::Archive>(bytes); });
  std::printf("encode                           %8.3f s   %.0f bytes per entry\n", enc, bytes.size() / entries);
  std::printf("decode                           %8.3f s   same checksum: %s\n", dec,
              Common::checksum(back) == sum ? "yes" : "NO");

  // 2. Changing one entry in a deep archive: O(depth x log(width)), not a copy.
  Common::Archive snapshot = archive;
  const Name::Name d = Name::fromString("dir-0500"), f = Name::fromString(nameOf(500123 % perDir));
  const int deepRounds = 20000;
  double deep = seconds([&] {
    for (int i = 0; i < deepRounds; ++i) {
      Common::Archive before = archive;
      auto& top = std::get<Common::ArchiveDir>(archive);
      Common::Archive* sub = top.children.findMutable(d);
      std::get<Common::ArchiveDir>(*sub).children.set(f, fileEntry(i));
    }
  });
  std::printf("update one file of 1 000 000     %8.3f us per update (older version kept)\n", deep / deepRounds * 1e6);

  // 3. Growth of the cost of one update with the width of a directory.
  // From 10^3 to 10^6 entries a logarithmic update grows like an in-place std::map
  // update (depth doubles, cache misses set in); a copy of the children would grow
  // 1000 times.
  double small = updateCost(1000), large = updateCost(1000000);
  double mapSmall = mapUpdateCost(1000), mapLarge = mapUpdateCost(1000000);
  double growth = large / small, mapGrowth = mapLarge / mapSmall;
  std::printf("update in 10^3 / 10^6 entries    %8.3f / %.3f us, growth %.2f\n", small * 1e6, large * 1e6, growth);
  std::printf("std::map in place, same sizes    %8.3f / %.3f us, growth %.2f\n", mapSmall * 1e6, mapLarge * 1e6,
              mapGrowth);
  std::printf("growth ratio to std::map         %8.2f (need <= 2: %s)\n", growth / mapGrowth,
              growth / mapGrowth <= 2 ? "OK" : "MISSED");
  (void)snapshot;
  return 0;
}
