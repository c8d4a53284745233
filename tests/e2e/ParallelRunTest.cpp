// A run whose blocking work is spread over worker threads gives exactly what a run on
// one processor gives (no worker thread at all): the same items in the same order,
// the same messages and exit codes, the same replicas and archives, over generated
// trees with changes on both sides, conflicts, links, a directory wider than a copy
// starts ahead, and files large enough to be copied in several steps.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "archive/Update.h"
#include "e2e/SyncSupport.h"
#include "paths/Fspath.h"
#include "remote/Workers.h"

namespace {

namespace fs = std::filesystem;
using SyncSupport::Replicas;

void setTime(const std::string& path, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string contents(std::mt19937& rng, size_t length) {
  std::string s(length, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// A tree of about `entries` entries below root, the same for the same seed, with
// fixed modification times.
void generate(const std::string& root, unsigned seed, int entries) {
  std::mt19937 rng(seed);
  std::vector<std::string> dirs = {""};
  for (int i = 0; i < entries; ++i) {
    const std::string parent = dirs[rng() % dirs.size()];
    const std::string rel = parent + (parent.empty() ? "" : "/");
    const unsigned kind = rng() % 100;
    if (kind < 12 && parent.size() < 40) {
      std::string d = rel + "d" + std::to_string(i);
      fs::create_directory(root + "/" + d);
      dirs.push_back(d);
    } else if (kind < 16) {
      ASSERT_EQ(symlink(("t" + std::to_string(rng() % 50)).c_str(), (root + "/" + rel + "l" + std::to_string(i)).c_str()), 0);
    } else {
      size_t length = kind < 18 ? 100000 + rng() % 300000 : rng() % 20000;
      std::string f = root + "/" + rel + "f" + std::to_string(i);
      TestSupport::writeFile(f, contents(rng, length));
      if (kind % 7 == 0) chmod(f.c_str(), 0600);
      setTime(f, 1600000000 + static_cast<long>(rng() % 1000000));
    }
  }
  // More children than a directory copy starts ahead, most of them copied on workers.
  fs::create_directory(root + "/wide");
  for (int i = 0; i < 260; ++i) {
    std::string f = root + "/wide/w" + std::to_string(i);
    TestSupport::writeFile(f, contents(rng, rng() % 40000));
    setTime(f, 1600000000 + static_cast<long>(rng() % 1000000));
  }
  // Copied in several steps by a worker.
  TestSupport::writeFile(root + "/big", contents(rng, (9 << 20) + 12345));
  setTime(root + "/big", 1600000000);
}

std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_symlink() && it->is_regular_file())
      out.push_back(it->path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Edits (share per thousand files), deletions, new files and permission changes on
// one side; the same seed on both sides edits the same files differently: conflicts.
void change(const std::string& root, unsigned seed, unsigned share) {
  std::mt19937 rng(seed);
  std::vector<std::string> files = filesBelow(root);
  for (const std::string& f : files) {
    const unsigned r = rng() % 1000;
    const std::string p = root + "/" + f;
    if (r < share) {
      TestSupport::writeFile(p, contents(rng, rng() % 30000));
      setTime(p, 1700000000 + static_cast<long>(rng() % 1000));
    } else if (r < share + 10) {
      fs::remove(p);
    } else if (r < share + 15) {
      chmod(p.c_str(), 0640);
    } else if (r < share + 20) {
      TestSupport::writeFile(p + ".new", contents(rng, rng() % 5000));
      setTime(p + ".new", 1700000000);
    }
  }
}

struct Outcome {
  std::vector<int> exitCodes;
  std::vector<std::string> outputs;
  SyncSupport::Tree a, b;
  std::map<std::string, std::string> archives;
};

// The roots' own paths and the clock's readings are what two runs may differ in, and
// what is shown only when enough time has passed: the progress line (overwritten with
// carriage returns) and the paths shown while looking for changes.
std::string normalized(std::string text, const Replicas& r) {
  for (const auto& [root, shown] : {std::pair{&r.a, "<a>"}, std::pair{&r.b, "<b>"}, std::pair{&r.home, "<home>"}})
    for (size_t at; (at = text.find(*root)) != std::string::npos;) text.replace(at, root->size(), shown);
  // Hours before ten are shown as one digit after a space.
  static const std::regex clock("[0-9]{1,2}:[0-9]{2}:[0-9]{2}"), duration("[0-9]+(\\.[0-9]+)? ?(s|seconds|ms)\\b");
  std::string out;
  bool looking = false;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (size_t cr = line.rfind('\r'); cr != std::string::npos) line.erase(0, cr + 1);
    if (looking && line.rfind("  ", 0) == 0) continue;
    looking = line == "Looking for changes";
    out += std::regex_replace(std::regex_replace(line, clock, "<time>"), duration, "<duration>") + "\n";
  }
  return out;
}

// Items run side by side, and when one ends depends on how long its copy took: the
// lines of an item's end are compared as a sorted list, apart from the rest, which
// keeps its order (items still begin in order, and every line must be there).
std::string endsApart(const std::string& text) {
  std::string rest;
  std::vector<std::string> ends;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("[END] ", 0) == 0)
      ends.push_back(line);
    else
      rest += line + "\n";
  }
  std::sort(ends.begin(), ends.end());
  for (const std::string& e : ends) rest += "(ended) " + e + "\n";
  return rest;
}

// The archives of the pair, decoded, by the root they belong to.
std::map<std::string, std::string> archiveTexts(const Replicas& r) {
  std::map<std::string, std::string> out;
  const std::string rootPrefix = "Archive for root ", pairPrefix = " synchronizing roots ";
  for (const auto& e : fs::directory_iterator(r.prog)) {
    if (e.path().filename().string().rfind("ar", 0) != 0) continue;
    std::string text = TestSupport::readFile(e.path().string());
    size_t l1 = text.find('\n'), l2 = text.find('\n', l1 + 1);
    std::string second = text.substr(l1 + 1, l2 - l1 - 1);
    size_t pair = second.find(pairPrefix);
    if (second.rfind(rootPrefix, 0) != 0 || pair == std::string::npos) {
      out[e.path().filename().string()] = "(not an archive: " + second + ")";
      continue;
    }
    std::string thisRoot = second.substr(rootPrefix.size(), pair - rootPrefix.size());
    TestSupport::PrefGuard<std::string> roots(Update::rootsName, second.substr(pair + pairPrefix.size()));
    std::optional<Update::ArchiveContents> contents =
        Update::readArchiveFile(Fspath::canonicalize(e.path().string()), thisRoot);
    // A directory's modification time is not synchronized: the clock's when it was written.
    static const std::regex directoryTime("Directory, modified on [0-9-]+ at +[0-9:]+");
    out[normalized(thisRoot, r)] =
        contents ? std::regex_replace(Update::describeArchive(contents->archive), directoryTime, "Directory")
                 : "(unreadable)";
  }
  return out;
}

// Runs the binary on this thread's processors (posix_spawn hands them down).
class Processors {
 public:
  explicit Processors(bool one) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    if (!one) return;
    cpu_set_t single;
    CPU_ZERO(&single);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &single);
        break;
      }
    sched_setaffinity(0, sizeof single, &single);
  }
  ~Processors() { sched_setaffinity(0, sizeof saved_, &saved_); }
  Processors(const Processors&) = delete;
  Processors& operator=(const Processors&) = delete;

 private:
  cpu_set_t saved_;
};

Outcome runScenario(unsigned seed, bool sequential) {
  Replicas r;
  Outcome o;
  generate(r.a, seed, 700);
  std::vector<std::string> options = {"-batch", "-fsync=false", "-times=true"};
  auto run = [&] {
    Processors p(sequential);
    TestSupport::RunResult res = r.sync(options);
    o.exitCodes.push_back(res.exitCode);
    o.outputs.push_back(endsApart(normalized(res.out, r)));
    o.outputs.push_back(endsApart(normalized(res.err, r)));
  };
  run();
  change(r.a, seed + 1000, 40);
  change(r.b, seed + 2000, 40);
  // The same choices on both sides: the same files edited differently, conflicts.
  change(r.a, seed + 3000, 5);
  change(r.b, seed + 3000, 5);
  run();
  o.outputs.push_back(endsApart(normalized(r.log(), r)));
  o.a = SyncSupport::treeOf(r.a);
  o.b = SyncSupport::treeOf(r.b);
  o.archives = archiveTexts(r);
  return o;
}

class ParallelRun : public ::testing::TestWithParam<unsigned> {};

TEST_P(ParallelRun, EqualsASequentialRun) {
  if (Workers::processors() < 2) GTEST_SKIP() << "one processor: no parallel run to compare";
  const unsigned seed = GetParam();
  Outcome sequential = runScenario(seed, true);
  Outcome parallel = runScenario(seed, false);
  EXPECT_EQ(sequential.exitCodes, parallel.exitCodes);
  ASSERT_EQ(sequential.outputs.size(), parallel.outputs.size());
  for (size_t i = 0; i < sequential.outputs.size(); ++i)
    EXPECT_EQ(sequential.outputs[i], parallel.outputs[i]) << "output " << i;
  EXPECT_TRUE(sequential.a == parallel.a) << "replica a differs";
  EXPECT_TRUE(sequential.b == parallel.b) << "replica b differs";
  EXPECT_EQ(sequential.archives.size(), 2u) << "one archive per root";
  EXPECT_EQ(sequential.archives, parallel.archives);
  // The scenario does something: both runs propagated and saw conflicts.
  EXPECT_FALSE(sequential.a == sequential.b) << "the conflicts should have left the replicas apart";
  EXPECT_NE(sequential.exitCodes, std::vector<int>({0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ParallelRun, ::testing::Values(1u, 7u, 42u));

}  // namespace
