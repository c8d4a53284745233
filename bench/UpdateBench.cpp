// Update-detection and archive benchmarks, each against what a user would run instead,
// on the same data in the same run:
//   1. the first scan of a copy of /usr/share (every file fingerprinted), against
//      find -type f -print0 | xargs -0 md5sum;
//   2. the second scan with nothing changed and fast checking on, archive loading
//      and freeing included, against find -printf '%i %s %T@\n' (the two taking turns,
//      best of 7), in wall-clock time and in processor time (which a loaded machine
//      disturbs less); it must read no file contents (the fingerprint counter stays put);
//      `UpdateBench <tree> --second-scan [N]` measures this one alone (and runs it N
//      more times, for a profile); with --no-copy as well, <tree> itself is scanned
//      (it is only read), which spares the copy when two builds are compared in turn;
//      `UpdateBench <tree> --first-scan [N] [--no-copy]` measures the first scan alone
//      against md5sum, the two taking turns N times (default 7), in wall-clock and
//      processor time;
//   3. the in-memory and on-disk size of that archive per entry;
//   4. checksum, save, load and single-path updates of synthetic archives of 250 000
//      and 1 000 000 entries: the larger must cost about four times the smaller, never
//      sixteen (no quadratic walk).
// Scratch data lives under /tmp and is removed at the end. Timings are the best of a
// few rounds with the page cache warm for both sides.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "archive/Common.h"
#include "archive/Update.h"
#include "fs/Os.h"
#include "paths/Fspath.h"
#include "paths/Name.h"
#include "paths/Path.h"
#include "propagation/Xferhint.h"
#include "startup/Util.h"

namespace {

using namespace BenchSupport;

size_t heapInUse() { return mallinfo2().uordblks; }

// Processor seconds (user and system) used so far by this process, or by the children
// it has waited for.
double cpuSeconds(int who) {
  struct rusage u {};
  getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The least processor time of n runs of f; on a loaded machine it moves much less than
// the wall-clock time, which also counts the waits for a processor.
double bestCpu(const std::function<void()>& f, int who, int n) {
  double b = 1e30;
  for (int i = 0; i < n; ++i) {
    double before = cpuSeconds(who);
    f();
    b = std::min(b, cpuSeconds(who) - before);
  }
  return b;
}

size_t countEntries(const Common::Archive& a) {
  size_t n = 1;
  if (auto* d = std::get_if<Common::ArchiveDir>(&a))
    for (const auto& [name, child] : d->children) n += countEntries(child);
  return n;
}

// A synthetic archive of dirs x files entries, shaped like a real tree.
Common::Archive synthetic(int dirs, int files) {
  Props::Props p = Props::dummy;
  std::vector<Common::ArchiveChildren::Entry> top;
  std::vector<std::string> dirNames, fileNames;
  for (int d = 0; d < dirs; ++d) dirNames.push_back(Util::format("dir%06d", d));
  for (int f = 0; f < files; ++f) fileNames.push_back(Util::format("file%06d.txt", f));
  std::sort(dirNames.begin(), dirNames.end());
  std::sort(fileNames.begin(), fileNames.end());
  for (const std::string& dn : dirNames) {
    std::vector<Common::ArchiveChildren::Entry> entries;
    entries.reserve(fileNames.size());
    for (size_t f = 0; f < fileNames.size(); ++f) {
      p.length = static_cast<Uutil::FileSize>(f);
      entries.emplace_back(Name::fromString(fileNames[f]),
                           Common::ArchiveFile{p, {Fingerprint::ofString(dn + fileNames[f]), ""},
                                               Fileinfo::ByInode{static_cast<std::int64_t>(f)}, Osx::NoRess{}});
    }
    top.emplace_back(Name::fromString(dn), Common::ArchiveDir{p, Common::ArchiveChildren::fromSorted(std::move(entries))});
  }
  return Common::ArchiveDir{p, Common::ArchiveChildren::fromSorted(std::move(top))};
}

struct Costs {
  double checksum, save, load, updates;
};

Costs archiveCosts(const std::string& scratch, int dirs, int files) {
  Common::Archive a = synthetic(dirs, files);
  Fspath::Fspath file = Fspath::localString2fspath(scratch + "/synthetic");
  Costs c{};
  c.checksum = best([&] { (void)Common::checksum(a); }, 1);
  c.save = best([&] { Update::writeArchiveFile(file, "//bench//root", {a, 0, "m"}); }, 1);
  c.load = best([&] { (void)Update::readArchiveFile(file, "//bench//root"); }, 1);
  // What propagation does item after item: replace one file deep in the tree.
  c.updates = best(
      [&] {
        for (int i = 0; i < 10000; ++i) {
          auto& top = std::get<Common::ArchiveDir>(a);
          Name::Name dn = Name::fromString(Util::format("dir%06d", i % dirs));
          Common::Archive* d = top.children.findMutable(dn);
          auto& dir = std::get<Common::ArchiveDir>(*d);
          dir.children.set(Name::fromString(Util::format("file%06d.txt", (i * 7919) % files)),
                           Common::ArchiveSymlink{"x"});
        }
      },
      1);
  unlink(file.str().c_str());
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scratch = BenchSupport::scratchHome("duplia-update-bench");
  Os::createProgramDir();
  std::string source = argc > 1 ? argv[1] : "/usr/share";
  // With --second-scan, only what the second scan needs is done (for profiling it).
  // A count after it repeats that scan as often again, so that a profile shows it alone.
  const bool secondOnly = argc > 2 && std::string(argv[2]) == "--second-scan";
  const bool firstOnly = argc > 2 && std::string(argv[2]) == "--first-scan";
  const bool noCopy = (secondOnly || firstOnly) && std::string(argv[argc - 1]) == "--no-copy";
  const int profileRounds = secondOnly && argc > 3 + noCopy ? std::atoi(argv[3]) : 0;

  std::string copy = noCopy ? source : scratch + "/share";
  if (!noCopy) run("cp -a " + quote(source) + " " + quote(copy));
  Fspath::Fspath root = Fspath::localString2fspath(copy);
  std::string md5all = "find " + quote(copy) + " -type f -print0 | xargs -0 md5sum >/dev/null";
  std::string findAll = "find " + quote(copy) + " -printf '%i %s %T@\\n' >/dev/null";
  run(md5all);  // warm the cache for both sides

  if (firstOnly) {
    const int turns = argc > 3 + noCopy ? std::max(1, std::atoi(argv[3])) : 7;
    long fpBefore = Update::fingerprintCount(), handedBefore = Update::handedOverCount();
    auto scanOnce = [&] { (void)Update::buildUpdate(Common::NoArchive{}, root, Path::empty(), true); };
    auto [dScan, dMd5] = bestAlternating(scanOnce, [&] { run(md5all); }, turns);
    long fingerprinted = (Update::fingerprintCount() - fpBefore) / turns;
    long handed = (Update::handedOverCount() - handedBefore) / turns;
    double cpuScan = 1e30, cpuMd5 = 1e30, cpuScanning = 1e30;
    for (int i = 0; i < turns; ++i) {
      cpuScan = std::min(cpuScan, bestCpu(scanOnce, RUSAGE_SELF, 1));
      cpuScanning = std::min(cpuScanning, bestCpu(scanOnce, RUSAGE_THREAD, 1));
      cpuMd5 = std::min(cpuMd5, bestCpu([&] { run(md5all); }, RUSAGE_CHILDREN, 1));
    }
    std::printf("first scan fingerprinted %ld files, %ld of them digested on the workers\n", fingerprinted, handed);
    report("first scan (everything fingerprinted)", dScan, dMd5, "md5sum", 1.2);
    std::printf("%-46s duplia %8.3f s  %-8s %8.3f s  ratio %.3f (processor time)\n", "first scan, processor time",
                cpuScan, "md5sum", cpuMd5, cpuScan / cpuMd5);
    // What the workers cannot take off the scanning thread.
    std::printf("%-46s %8.3f s\n", "first scan, the scanning thread's processor time", cpuScanning);
    if (!noCopy) run("rm -rf " + quote(copy));
    run("rm -rf " + quote(scratch));
    return 0;
  }

  // 1. First scan.
  Common::UpdateItem firstItem;
  long fpBefore = Update::fingerprintCount();
  double dFirst = best([&] { firstItem = Update::buildUpdate(Common::NoArchive{}, root, Path::empty(), true).item; },
                       secondOnly ? 1 : rounds);
  long fingerprinted = (Update::fingerprintCount() - fpBefore) / (secondOnly ? 1 : rounds);
  if (!secondOnly) {
    double mFirst = best([&] { run(md5all); });
    std::printf("first scan fingerprinted %ld files\n", fingerprinted);
    report("first scan (everything fingerprinted)", dFirst, mFirst, "md5sum", 1.2);
  }

  // 3. Sizes of the resulting archive.
  size_t heapBefore = heapInUse();
  Common::Archive archive = Common::apply(firstItem, Common::NoArchive{});
  size_t heapAfter = heapInUse();
  firstItem = Common::UpdateItem{};
  size_t entries = countEntries(archive);
  Fspath::Fspath file = Fspath::localString2fspath(scratch + "/archive");
  Update::writeArchiveFile(file, "//bench//root", {archive, Common::checksum(archive), "m"});
  struct stat st;
  if (stat(file.str().c_str(), &st) != 0) return 1;
  double memPer = static_cast<double>(heapAfter - heapBefore) / static_cast<double>(entries);
  double filePer = static_cast<double>(st.st_size) / static_cast<double>(entries);
  std::printf("%zu archive entries: in memory %.1f bytes per entry (need <= 300) %s; file %.1f bytes per entry "
              "(need <= 150) %s\n",
              entries, memPer, memPer <= 300 ? "OK" : "MISSED", filePer, filePer <= 150 ? "OK" : "MISSED");
  archive = Common::NoArchive{};

  // 2. Second scan, loading the archive from its file first.
  run(findAll);
  fpBefore = Update::fingerprintCount();
  bool unchanged = true;
  auto [dSecond, fSecond] = bestAlternating(
      [&] {
        auto loaded = Update::readArchiveFile(file, "//bench//root");
        Update::BuildResult r = Update::buildUpdate(loaded->archive, root, Path::empty(), true);
        unchanged = unchanged && std::holds_alternative<Common::NoChange>(r.item) && !r.refreshed;
      },
      [&] { run(findAll); }, 7);
  long reread = Update::fingerprintCount() - fpBefore;
  double cpuSecond = 1e30, cpuFind = 1e30;
  for (int i = 0; i < 7; ++i) {
    cpuSecond = std::min(cpuSecond, bestCpu(
                                        [&] {
                                          auto loaded = Update::readArchiveFile(file, "//bench//root");
                                          (void)Update::buildUpdate(loaded->archive, root, Path::empty(), true);
                                        },
                                        RUSAGE_SELF, 1));
    cpuFind = std::min(cpuFind, bestCpu([&] { run(findAll); }, RUSAGE_CHILDREN, 1));
  }
  {
    std::optional<Update::ArchiveContents> loaded;
    double load = best([&] { loaded = Update::readArchiveFile(file, "//bench//root"); });
    double scanOnly = best([&] { (void)Update::buildUpdate(loaded->archive, root, Path::empty(), true); });
    // The hint table is fed for every trusted file; how much of the scan that takes.
    Xferhint::xferbycopying.set(false);
    double scanNoHints = best([&] { (void)Update::buildUpdate(loaded->archive, root, Path::empty(), true); });
    Xferhint::xferbycopying.set(true);
    for (int i = 0; i < profileRounds; ++i) (void)Update::buildUpdate(loaded->archive, root, Path::empty(), true);
    std::printf("second scan parts: loading %.3f s, scanning %.3f s (%.3f s without feeding the hint table)\n", load,
                scanOnly, scanNoHints);
  }
  std::printf("second scan: %s, files fingerprinted: %ld (need 0) %s\n", unchanged ? "no change" : "CHANGES REPORTED",
              reread, reread == 0 ? "OK" : "MISSED");
  report("second scan, archive loading included", dSecond, fSecond, "find", 1.3);
  std::printf("%-46s duplia %8.3f s  %-8s %8.3f s  ratio %.3f (processor time, for comparing builds)\n",
              "second scan, processor time", cpuSecond, "find", cpuFind, cpuSecond / cpuFind);
  if (!noCopy) run("rm -rf " + quote(copy));
  if (secondOnly) {
    run("rm -rf " + quote(scratch));
    return 0;
  }

  // 4. Large synthetic archives.
  Costs small = archiveCosts(scratch, 250, 1000);
  Costs large = archiveCosts(scratch, 1000, 1000);
  auto growth = [](const char* what, double s, double l) {
    double g = l / s;
    std::printf("%-46s 250k %7.3f s  1M %7.3f s  growth %.2f (linear 4, quadratic 16; need <= 8) %s\n", what, s, l, g,
                g <= 8 ? "OK" : "MISSED");
  };
  growth("archive checksum", small.checksum, large.checksum);
  growth("archive save", small.save, large.save);
  growth("archive load", small.load, large.load);
  std::printf("%-46s 250k %7.3f s  1M %7.3f s  (10 000 updates; need growth <= 2) %s\n",
              "single-path archive updates", small.updates, large.updates,
              large.updates / small.updates <= 2 ? "OK" : "MISSED");

  run("rm -rf " + quote(scratch));
  return 0;
}
