// Propagation benchmarks, on scratch data under /tmp, each run as a synchronization
// does it (update detection, reconciliation, propagation of every item, the commit):
//   1. propagating small changed files, at two sizes: the time per item must not grow
//      with the number of items. These replicas live on a memory file system, so that
//      what is measured is the program's own cost and not the disk's write-back (which
//      on ext4 forces the data of every file renamed over another one out at once);
//   2. propagating a copy of /usr/share into an empty local replica, archive commit
//      included, against cp -a and rsync -a of the same tree in the same run.
// Usage: TransportBench [source tree] [small size] [large size]
#include <sys/resource.h>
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
#include "archive/Update.h"
#include "archive/UpdateMaintenance.h"
#include "fs/Fileinfo.h"
#include "paths/Fspath.h"
#include "propagation/Files.h"
#include "propagation/Transport.h"
#include "recon/Recon.h"
#include "remote/Lwt_unix.h"
#include "remote/Lwt_util.h"
#include "startup/Globals.h"
#include "startup/Main.h"
#include "startup/Trace.h"

namespace {

using namespace BenchSupport;

bool haveCommand(const std::string& name) { return std::system(("command -v " + name + " >/dev/null").c_str()) == 0; }

void writeSmall(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Files changed "in the past", so that fingerprinting never waits for them to settle.
void age(const std::string& tree) { run("find " + quote(tree) + " -exec touch -h -d '2 hours ago' {} +"); }

double cpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Times {
  double detect = 0, reconcile = 0, propagate = 0, propagateCpu = 0, commit = 0;
  size_t items = 0;
  double total() const { return detect + reconcile + propagate + commit; }
};

// One synchronization of the two installed roots, timed phase by phase.
Times synchronize() {
  Times t;
  std::vector<Path::Path> paths{Path::empty()};
  std::vector<Recon::UpdatePair> updates;
  t.detect = seconds([&] { updates = Update::findUpdates(paths); });
  Recon::Result result;
  t.reconcile = seconds([&] { result = Recon::reconcileAll(paths, updates); });
  t.items = result.items.size();
  size_t failed = 0;
  double cpu0 = cpuSeconds();
  t.propagate = seconds([&] {
    Transport::startPropagation();
    std::vector<Lwt::Promise<void>> all;
    all.reserve(result.items.size());
    int id = 0;
    for (const auto& item : result.items)
      all.push_back(Lwt::catch_(
          [&] { return Transport::propagateItemOfRun(std::make_shared<const Common::ReconItem>(item), ++id, nullptr); },
          [&](std::exception_ptr) {
            ++failed;
            return Lwt::return_();
          }));
    Lwt_unix::run_until_resolved(Lwt_util::join_all(std::move(all)));
    Transport::finishPropagation();
  });
  t.propagateCpu = cpuSeconds() - cpu0;
  if (failed) {
    std::fprintf(stderr, "%zu items failed\n", failed);
    std::exit(1);
  }
  t.commit = seconds([] { Update::commitUpdates(); });
  return t;
}

void install(const std::string& a, const std::string& b) {
  Globals::setInstalledRoots({Common::Root{Common::Local{}, Fspath::localString2fspath(a)},
                              Common::Root{Common::Local{}, Fspath::localString2fspath(b)}});
  Update::setRootsName();
}

void sameTrees(const std::string& a, const std::string& b) {
  if (std::system(("diff -r --no-dereference " + quote(a) + " " + quote(b) + " >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "the replicas %s and %s differ after propagation\n", a.c_str(), b.c_str());
    std::exit(1);
  }
}

// 1. n small files, all changed in replica 1 since the last synchronization.
double smallChangedFiles(const std::string& scratch, int n) {
  std::string a = scratch + "/small-" + std::to_string(n) + "-a", b = scratch + "/small-" + std::to_string(n) + "-b";
  const int perDir = 1000;
  for (const std::string& r : {a, b}) {
    std::filesystem::create_directories(r);
    for (int i = 0; i < n; ++i) {
      std::string d = r + "/d" + std::to_string(i / perDir);
      if (i % perDir == 0) std::filesystem::create_directory(d);
      writeSmall(d + "/f" + std::to_string(i), "version 1 of file " + std::to_string(i) + "\n");
    }
    age(r);
  }
  install(a, b);
  Times first = synchronize();  // records both replicas as they are
  if (first.items != 0) {
    std::fprintf(stderr, "identical replicas gave %zu items\n", first.items);
    std::exit(1);
  }
  for (int i = 0; i < n; ++i)
    writeSmall(a + "/d" + std::to_string(i / perDir) + "/f" + std::to_string(i),
               "version 2 of file " + std::to_string(i) + ", longer\n");
  age(a);
  Times t = synchronize();
  if (t.items != static_cast<size_t>(n)) {
    std::fprintf(stderr, "%d changed files gave %zu items\n", n, t.items);
    std::exit(1);
  }
  sameTrees(a, b);
  double perItem = t.propagate / n * 1e6;
  std::printf("%7d changed files: detection %.2f s, reconciliation %.2f s, propagation %.2f s (%.1f us/item, "
              "cpu %.1f us/item), commit %.2f s\n",
              n, t.detect, t.reconcile, t.propagate, perItem, t.propagateCpu / n * 1e6, t.commit);
  std::fflush(stdout);
  run("rm -rf " + quote(a) + " " + quote(b));
  return perItem;
}

// 2. A copy of a real tree into an empty replica.
void realTree(const std::string& scratch, const std::string& source) {
  std::string src = scratch + "/share";
  run("cp -a " + quote(source) + " " + quote(src));
  run("chmod -R u+rwX " + quote(src));
  age(src);
  run("find " + quote(src) + " -type f -exec cat {} + >/dev/null");  // warm the cache for everyone

  std::string dst = scratch + "/share-duplia";
  std::filesystem::create_directory(dst);
  install(src, dst);
  Times t = synchronize();
  sameTrees(src, dst);

  std::string cpDst = scratch + "/share-cp";
  double cp = seconds([&] { run("cp -a " + quote(src) + " " + quote(cpDst)); });
  double rs = -1;
  if (haveCommand("rsync")) {
    std::string rsDst = scratch + "/share-rsync";
    rs = seconds([&] { run("rsync -a " + quote(src + "/") + " " + quote(rsDst + "/")); });
  }
  std::printf("copy of %s into an empty replica (%zu items): detection %.2f s, reconciliation %.2f s, "
              "propagation %.2f s, commit %.2f s\n",
              source.c_str(), t.items, t.detect, t.reconcile, t.propagate, t.commit);
  double ours = t.propagate + t.commit;
  std::printf("  propagation + commit %.2f s; whole run %.2f s; cp -a %.2f s", ours, t.total(), cp);
  if (rs > 0)
    std::printf("; rsync -a %.2f s\n  ratio propagation+commit / rsync -a = %.2f (need <= 1.5: %s); whole run / rsync "
                "-a = %.2f; propagation+commit / cp -a = %.2f\n",
                rs, ours / rs, ours / rs <= 1.5 ? "OK" : "MISSED", t.total() / rs, ours / cp);
  else
    std::printf("\n  rsync not installed; propagation+commit / cp -a = %.2f\n", ours / cp);
}

}  // namespace

int main(int argc, char** argv) {
  std::string scratch = BenchSupport::scratchHome("duplia-transport-bench");
  std::filesystem::create_directories(scratch + "/.duplia");
  Main::installProgramDirectory();
  Prefs::setPref(Trace::logPref, false);
  Trace::sendLogMsgsToStderr = false;
  Trace::messageForwarder = [](const Trace::TraceMessage&) {};  // progress lines would only slow the runs
  Files::setTransactionRunner(Update::transaction);
  std::string source = argc > 1 ? argv[1] : "/usr/share";
  int small = argc > 2 ? std::atoi(argv[2]) : 10000;
  int large = argc > 3 ? std::atoi(argv[3]) : 100000;

  std::string memory = "/dev/shm/duplia-transport-bench-XXXXXX";
  if (!mkdtemp(memory.data())) memory = scratch;
  double perSmall = smallChangedFiles(memory, small);
  double perLarge = smallChangedFiles(memory, large);
  if (memory != scratch) run("rm -rf " + quote(memory));
  std::printf("  time per item at %d / at %d = %.2f (need about 1: per-item cost must not grow)\n", large, small,
              perLarge / perSmall);
  realTree(scratch, source);
  run("rm -rf " + quote(scratch));
  return 0;
}
