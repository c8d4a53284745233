// Timing and shell helpers shared by the benchmarks that measure against command-line
// peers (md5sum, find, cp, rsync) on scratch copies of real trees.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "startup/Main.h"

namespace BenchSupport {

inline constexpr int rounds = 3;

// Wall-clock seconds that f takes.
inline double seconds(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of n timings: the least disturbed by the rest of the machine.
inline double best(const std::function<void()>& f, int n = rounds) {
  double b = 1e30;
  for (int i = 0; i < n; ++i) b = std::min(b, seconds(f));
  return b;
}

// The best of n timings of each of two rivals taking turns, so that a change in the
// machine's load between them hits both alike.
inline std::pair<double, double> bestAlternating(const std::function<void()>& f, const std::function<void()>& g,
                                                 int n = rounds) {
  double bf = 1e30, bg = 1e30;
  for (int i = 0; i < n; ++i) {
    bf = std::min(bf, seconds(f));
    bg = std::min(bg, seconds(g));
  }
  return {bf, bg};
}

// Runs a shell command; a failing peer makes the whole measurement meaningless.
inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

enum class Better { Lower, Higher };

// One line of a comparison with a command-line peer: both times, their ratio (peer
// over duplia when higher is better, as for throughput) and whether it meets limit.
inline void report(const char* what, double duplia, double peer, const char* peerName, double limit,
                   Better better = Better::Lower) {
  bool higher = better == Better::Higher;
  double ratio = higher ? peer / duplia : duplia / peer;
  bool ok = higher ? ratio >= limit : ratio <= limit;
  std::printf("%-46s duplia %8.3f s  %-8s %8.3f s  ratio %.3f (%s %.2f) %s\n", what, duplia, peerName, peer, ratio,
              higher ? "throughput, need >=" : "time, need <=", limit, ok ? "OK" : "MISSED");
}

// A fresh scratch directory under /tmp that is also HOME, with DUPLIA inside it, and
// every module initialised: a benchmark never touches the real home directory.
inline std::string scratchHome(const std::string& name) {
  std::string scratch = "/tmp/" + name + "-XXXXXX";
  if (!mkdtemp(scratch.data())) throw std::runtime_error("cannot make a scratch directory in /tmp");
  setenv("HOME", scratch.c_str(), 1);
  setenv("DUPLIA", (scratch + "/.duplia").c_str(), 1);
  Main::initModules();
  return scratch;
}

}  // namespace BenchSupport
