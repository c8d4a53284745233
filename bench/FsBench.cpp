// File-access benchmarks, each against what a user would run instead, on the same data
// in the same run:
//   1. digesting a 1 GiB file, against md5sum;
//   2. digesting every file of a copy of /usr/share, against md5sum over the same list;
//   3. listing and querying every entry of that copy, against find -printf;
//   4. account-database lookups while querying trees of 5 000 and 50 000 files with
//      owner and group synchronized (the count must not grow with the tree).
// Scratch data lives under /tmp and is removed at the end. Timings are the best of a
// few rounds, with the page cache warm for both sides.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "fs/Fileinfo.h"
#include "fs/Fingerprint.h"
#include "fs/Os.h"
#include "fs/Props.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "startup/Util.h"

namespace {

using namespace BenchSupport;

void makeBigFile(const std::string& path, size_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<unsigned char> block(1 << 20);
  std::uint64_t x = 88172645463325252ull;
  for (size_t done = 0; done < bytes; done += block.size()) {
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<unsigned char>(x);
    }
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::exit(1);
  }
  close(fd);
}

size_t walk(const Fspath::Fspath& root, const Path::Path& path) {
  size_t n = 0;
  for (const Name::Name& name : Os::listChildren(root, path)) {
    Path::Path child = Path::child(path, name);
    Fileinfo::Fileinfo info = Fileinfo::query(false, root, child);
    ++n;
    if (info.kind == Fileinfo::FileKind::DIRECTORY) n += walk(root, child);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scratch = BenchSupport::scratchHome("duplia-fs-bench");
  std::string source = argc > 1 ? argv[1] : "/usr/share";

  // 1. One large file.
  std::string big = scratch + "/big";
  makeBigFile(big, size_t{1} << 30);
  run("md5sum " + quote(big) + " >/dev/null");  // warm the cache
  Fingerprint::Fingerprint fp;
  double dBig = best([&] { fp = Fingerprint::ofFullPath(big); });
  double mBig = best([&] { run("md5sum " + quote(big) + " >/dev/null"); });
  {
    FILE* pipe = popen(("md5sum " + quote(big)).c_str(), "r");
    char hex[33] = {0};
    if (!pipe || std::fread(hex, 1, 32, pipe) != 32) return 1;
    pclose(pipe);
    bool same = Fingerprint::toHex(fp) == hex;
    std::printf("1 GiB digest %s (%s md5sum)\n", Fingerprint::toHex(fp).c_str(), same ? "same as" : "DIFFERS FROM");
    if (!same) return 1;
  }
  report("fingerprint 1 GiB file", dBig, mBig, "md5sum", 0.95, Better::Higher);
  unlink(big.c_str());

  // 2. Every file of a copy of the tree.
  std::string copy = scratch + "/share";
  run("cp -a " + quote(source) + " " + quote(copy));
  std::string list = scratch + "/files";
  run("find " + quote(copy) + " -type f -print0 > " + quote(list));
  std::vector<std::string> files;
  {
    std::string all = [&] {
      FILE* f = std::fopen(list.c_str(), "rb");
      std::string s;
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
      return s;
    }();
    for (size_t i = 0, j; i < all.size(); i = j + 1) {
      j = all.find('\0', i);
      files.push_back(all.substr(i, j - i));
    }
  }
  std::string md5all = "xargs -0 -a " + quote(list) + " md5sum >/dev/null";
  run(md5all);  // warm
  double dAll = best([&] {
    for (const auto& f : files) Fingerprint::ofFullPath(f);
  });
  double mAll = best([&] { run(md5all); });
  std::printf("%zu files\n", files.size());
  report("fingerprint every file of the tree", dAll, mAll, "md5sum", 0.95, Better::Higher);

  // 3. Listing and querying every entry.
  Fspath::Fspath root = Fspath::localString2fspath(copy);
  size_t entries = 0;
  std::string findCmd = "find " + quote(copy) + " -printf '%i %s %T@\\n' >/dev/null";
  run(findCmd);
  double dWalk = best([&] { entries = walk(root, Path::empty()); });
  double fWalk = best([&] { run(findCmd); });
  std::printf("%zu entries\n", entries);
  report("list and query every entry", dWalk, fWalk, "find", 1.3);
  run("rm -rf " + quote(copy));

  // 4. Account lookups do not grow with the number of files.
  Props::owner.set(true);
  Props::group.set(true);
  for (int count : {5000, 50000}) {
    std::string tree = scratch + "/owners" + std::to_string(count);
    mkdir(tree.c_str(), 0755);
    for (int d = 0; d < count / 1000; ++d) {
      std::string sub = tree + "/d" + std::to_string(d);
      mkdir(sub.c_str(), 0755);
      for (int i = 0; i < 1000; ++i) {
        std::string f = sub + "/f" + std::to_string(i);
        int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
        close(fd);
        // Owners 1..5 and groups 1..3 all exist in the account database.
        if (chown(f.c_str(), 1 + i % 5, 1 + i % 3) != 0) return 1;
      }
    }
    Props::clearAccountCaches();
    long before = Props::accountLookups();
    size_t n = walk(Fspath::localString2fspath(tree), Path::empty());
    std::printf("account lookups while querying %zu entries: %ld\n", n, Props::accountLookups() - before);
    run("rm -rf " + quote(tree));
  }

  run("rm -rf " + quote(scratch));
  return 0;
}
