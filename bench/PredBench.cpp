// Path predicates on real data: 50 typical ignore patterns tested against every path
// under /usr/share, with cold automata (states built during the pass) and warm ones,
// plus an ambiguous expression on long subjects to show that matching is linear.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "paths/Pred.h"
#include "paths/Rx.h"
#include "startup/Main.h"

namespace {

// Times path matching at two levels: through Pred::test, and on a single regular expression joined
// from the same patterns. The subject paths and the predicate are each built once, on first use,
// and shared by the benchmarks that need them. The warm benchmarks run one untimed pass before the
// measured loop, while the cold one builds its expression inside the loop. report() turns the
// totals of a pass into rates, and a separate synthetic case varies only the length of the
// subject.
const char* const kTree = "/usr/share";

// The first word of each string selects the kind of pattern. pred() and combined() both read this
// list, so an edit here changes both warm benchmarks and the cold one.
const std::vector<std::string> kPatterns = {
    "Name *.o",
    "Name *.a",
    "Name *.so.[0-9]*",
    "Name *.tmp",
    "Name *~",
    "Name .#*",
    "Name #*#",
    "Name core",
    "Name .DS_Store",
    "Name Thumbs.db",
    "Name *.sw[a-p]",
    "Name *.bak",
    "Name *.orig",
    "Name *.rej",
    "Name *.py[cod]",
    "Name __pycache__",
    "Name .git",
    "Name .svn",
    "Name CVS",
    "Name node_modules",
    "Name *.{aux,log,toc,out,bbl,blg}",
    "Name {.,}cache",
    "Name *.class",
    "Name .*.un~",
    "Name *.{part,crdownload}",
    "Name [Dd]esktop.ini",
    "Name *.duplia.bak",
    "Name .duplia.*.tmp",
    "Name {build,dist,target}",
    "Name *.lock",
    "Path tmp",
    "Path var/cache/*",
    "Path doc/*/changelog.Debian.gz",
    "Path locale/*/LC_MESSAGES/{libc,coreutils}.mo",
    "Path man/man[0-9]/*.[0-9]x.gz",
    "Path icons/hicolor/{16x16,22x22,24x24}/*/*.png",
    "Path fonts/X11/misc/*.pcf.gz",
    "Path zoneinfo/right",
    "Path mime/packages/*.xml",
    "Path {info,man}/dir",
    "Regex .*/\\.cache/.*",
    "Regex (.*/)?[0-9]+\\.log",
    "Regex .*\\.(jpe?g|gif|bmp)",
    "Regex zoneinfo/(posix|right)/.*",
    "Regex .*/[A-Z]{3}[0-9]{2}",
    "Regex (.*/)?#[^/]*#",
    "Regex .*/te?mp/[^/]+\\.[[:digit:]]+",
    "Regex perl5?/.*/\\.packlist",
    "Regex .*\\.(mo|gmo)\\.old",
    "Regex doc/[^/]+/examples/.*\\.(c|h)\\.orig",
};

// bytes is the summed length of the paths, not the size of the files they name; report() needs it
// for bytes per second.
struct Data {
  std::vector<std::string> paths;
  size_t bytes = 0;
};

const Data& data() {
  static const Data d = [] {
    Data d;
    std::error_code ec;
    auto opts = std::filesystem::directory_options::skip_permission_denied;
    // With an error code the iterator does not throw: a failure ends the walk and keeps the paths
    // gathered so far, and a missing tree gives an empty list. Directories that deny access are
    // skipped.
    for (auto it = std::filesystem::recursive_directory_iterator(kTree, opts, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Paths are stored relative to the tree because the Path patterns are written that way:
      // /usr/share/doc/x becomes doc/x. relative() resolves symbolic links first, so a link
      // contributes its target's path.
      std::string p = std::filesystem::relative(it->path(), kTree).string();
      // The length must be taken before the next line moves the string away.
      d.bytes += p.size();
      d.paths.push_back(std::move(p));
    }
    return d;
  }();
  return d;
}

// The static initialiser runs once, which also ensures that initModules comes before the predicate
// is created. Later callers share the same object along with whatever states it has built.
Pred::Pred& pred() {
  static Pred::Pred p = [] {
    Main::initModules();
    Pred::Pred p = Pred::create("benchignore", "");
    // The reverse iterators hand the patterns over last first, so the list starts with the final
    // Regex entry.
    Prefs::StringList list(kPatterns.rbegin(), kPatterns.rend());
    Pred::preference(p).set(list);
    return p;
  }();
  return p;
}

// Compiles each pattern separately and joins the results into one alternation. Nothing is kept
// between calls, which BM_RxMatchCold relies on.
Rx::Regexp combined() {
  std::vector<Rx::Regexp> all;
  for (const auto& p : kPatterns) all.push_back(Pred::compilePattern(p).regexp);
  return Rx::alt(all);
}

void report(benchmark::State& state, size_t matched) {
  const Data& d = data();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.paths.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
  state.counters["paths"] = static_cast<double>(d.paths.size());
  state.counters["matched"] = static_cast<double>(matched);
  // The flags make this the time of one pass divided by the number of paths, in seconds: 200 000
  // paths in 20 ms give 1e-7, which the console prints as 100n.
  state.counters["ns_per_path"] = benchmark::Counter(static_cast<double>(d.paths.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// Pred::test as callers use it, once the states exist.
void BM_PredTestWarm(benchmark::State& state) {
  const Data& d = data();
  Pred::Pred& p = pred();
  size_t matched = 0;
  // This pass is outside the timed loop, so states built on first sight of a path are not charged
  // to the measurement.
  for (const auto& path : d.paths) matched += Pred::test(p, path);
  for (auto _ : state) {
    // Resetting here makes the reported count that of a single pass, however many iterations run.
    matched = 0;
    for (const auto& path : d.paths) matched += Pred::test(p, path);
    benchmark::DoNotOptimize(matched);
  }
  report(state, matched);
  state.counters["automaton_bytes"] = static_cast<double>(Pred::automatonMemory(p));
}

// The combined expression alone, once the states exist.
void BM_RxMatchWarm(benchmark::State& state) {
  const Data& d = data();
  // Built once, outside the loop, so that states survive from one pass to the next.
  Rx::Regexp r = combined();
  size_t matched = 0;
  for (const auto& path : d.paths) matched += Rx::matchString(r, path);
  for (auto _ : state) {
    matched = 0;
    for (const auto& path : d.paths) matched += Rx::matchString(r, path);
    benchmark::DoNotOptimize(matched);
  }
  report(state, matched);
  state.counters["automaton_bytes"] = static_cast<double>(Rx::automatonMemory(r));
  state.counters["states"] = static_cast<double>(Rx::automatonStates(r));
}

// A fresh expression for every pass: compilation and every state built on the way.
void BM_RxMatchCold(benchmark::State& state) {
  const Data& d = data();
  size_t matched = 0;
  for (auto _ : state) {
    // Declared inside the loop so that no pass inherits the states of the one before; destroying
    // the expression is therefore timed too.
    Rx::Regexp r = combined();
    matched = 0;
    for (const auto& path : d.paths) matched += Rx::matchString(r, path);
    benchmark::DoNotOptimize(matched);
  }
  report(state, matched);
}

// (a|aa)*b on n 'a's followed by "b": the time per byte must not grow with n.
void BM_AmbiguousLinear(benchmark::State& state) {
  Rx::Regexp r = Rx::rx("(a|aa)*b");
  // A run of a's can be split in many ways, already five for aaaa, which would make a backtracking
  // matcher explode if the final b were missing. The subject is n + 1 bytes long.
  std::string s(static_cast<size_t>(state.range(0)), 'a');
  s += 'b';
  bool m = false;
  for (auto _ : state) {
    m = Rx::matchString(r, s);
    benchmark::DoNotOptimize(m);
  }
  if (!m) state.SkipWithError("no match");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  // Reported for each length, so any growth of the automaton with n would show.
  state.counters["states"] = static_cast<double>(Rx::automatonStates(r));
}

}  // namespace

BENCHMARK(BM_PredTestWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RxMatchWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RxMatchCold)->Unit(benchmark::kMillisecond);
// Each size is ten times the one before, so linear matching shows as a roughly constant number of
// bytes per second.
BENCHMARK(BM_AmbiguousLinear)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
