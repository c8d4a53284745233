// Digesting the local replica's changed large files while the connection to a real
// sshd starts changes nothing a run gives: the same history played on two pairs of
// hosts, with it and without, gives the same exit codes, messages, log, archives and
// replicas, and the digests taken ahead are the ones the scan used.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/RemoteSupport.h"
#include "support/TestSupport.h"

namespace {

using RemoteSupport::Hosts;
using SyncSupport::contains;
namespace fs = std::filesystem;

void setTime(const std::string& path, long seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimes(path.c_str(), tv) != 0) throw std::runtime_error("utimes " + path);
}

// What a history left, with the scratch directory and the clock taken out.
struct Outcome {
  std::vector<int> exitCodes;
  std::vector<std::string> texts;
  std::string warmupLines;
};

// The progress lines of a scan show a path when enough time has passed since the last
// one: how many there are depends on the speed of the scan, which is what changes.
std::string withoutProgress(const std::string& text) {
  static const std::regex progress("  (big|small|dir|dir/other|touched|new|Waiting for changes from server)\n?");
  std::string kept;
  for (size_t begin = 0, end; begin < text.size(); begin = end) {
    end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(begin, end - begin);
    if (!std::regex_match(line, progress)) kept += line;
  }
  return kept;
}

std::string normalized(std::string text, const std::string& dir) {
  text = withoutProgress(text);
  // The transfer's progress display, each state overwritten by the next.
  text = std::regex_replace(text, std::regex("[^\n\r]*\r"), "");
  for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "DIR");
  text = std::regex_replace(text, std::regex("[0-9]{1,2}:[0-9]{2}:[0-9]{2}"), "TIME");
  text = std::regex_replace(text, std::regex("on [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4}"), "on DATE");
  return text;
}

// Lines of the warm-up's own debug category, taken out of `text`.
std::string takeWarmupLines(std::string& text) {
  std::string kept, taken;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(begin, end - begin);
    (line.rfind("[warmup]", 0) == 0 ? taken : kept) += line;
    begin = end;
  }
  text = kept;
  return taken;
}

Outcome play(bool warmup, std::string& skipped) {
  Hosts h;
  RemoteSupport::Sshd sshd(h.dir.path());
  if (!sshd.why.empty()) {
    skipped = sshd.why;
    return {};
  }
  // One item at a time, so that the items end in the same order in both plays.
  auto sync = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {h.a, "ssh://127.0.0.1/" + h.b, "-batch", "-maxthreads", "1", "-sshargs", sshd.sshargs,
                                     "-servercmd", h.serverCommand(),
                                     warmup ? "-digestwhileconnecting=true" : "-digestwhileconnecting=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    return h.client(args);
  };
  auto put = [&](const std::string& name, const std::string& contents, long time) {
    h.write(h.a + "/" + name, contents);
    setTime(h.a + "/" + name, time);
  };
  std::string big = TestSupport::randomBytes(3 << 20, 1), other = TestSupport::randomBytes(2 << 20, 2);
  const std::string touched = TestSupport::randomBytes(2 << 20, 3);
  put("big", big, 1000000000);
  put("small", "small", 1000000000);
  put("dir/other", other, 1000000000);
  put("touched", touched, 1000000000);

  Outcome o;
  auto keep = [&](TestSupport::RunResult r) {
    o.exitCodes.push_back(r.exitCode);
    o.warmupLines += takeWarmupLines(r.err);
    o.texts.push_back(normalized(r.out, h.dir.path()));
    o.texts.push_back(normalized(r.err, h.dir.path()));
  };
  keep(sync({}));

  // Changed in place, appended to, only touched, and new; the small file is left to
  // the scan.
  big[big.size() / 2] ^= 0x5a;
  put("big", big, 1000000100);
  other += "more";
  put("dir/other", other, 1000000100);
  setTime(h.a + "/touched", 1000000100);
  put("new", TestSupport::randomBytes(2 << 20, 4), 1000000100);
  put("small", "SMALL", 1000000100);
  // A change stamped within the clock's last tick is left to the scan.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  keep(sync({"-debug", "warmup"}));
  // The archives of both hosts as the next run loads them.
  keep(sync({"-dumparchives"}));
  for (const std::string& file : {h.home + "/duplia.dump", h.serverHome + "/duplia.dump", h.home + "/duplia.log"})
    o.texts.push_back(fs::exists(file) ? normalized(TestSupport::readFile(file), h.dir.path()) : "(no file)");
  for (const char* name : {"big", "small", "dir/other", "touched", "new"})
    o.texts.push_back(TestSupport::readFile(h.a + "/" + name) == TestSupport::readFile(h.b + "/" + name)
                          ? std::string(name) + " copied"
                          : std::string(name) + " differs");
  return o;
}

TEST(RemoteWarmup, ARunWithChangedLargeFilesDigestedWhileConnectingEqualsOneWithout) {
  std::string skipped;
  Outcome with = play(true, skipped);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  Outcome without = play(false, skipped);

  EXPECT_EQ(with.exitCodes, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(with.exitCodes, without.exitCodes);
  ASSERT_EQ(with.texts.size(), without.texts.size());
  for (size_t i = 0; i < with.texts.size(); ++i) EXPECT_EQ(with.texts[i], without.texts[i]) << "text " << i;
  EXPECT_TRUE(contains(with.texts[2] + with.texts[3], "changed  ---->            big")) << with.texts[2] << with.texts[3];

  // The four large files changed since the first run, digested ahead and all used.
  EXPECT_TRUE(contains(with.warmupLines, "4 files (9437188 bytes read) digested while connecting, 4 of them noted"))
      << with.warmupLines;
  EXPECT_TRUE(contains(with.warmupLines, "4 of them used by the scan")) << with.warmupLines;
  EXPECT_EQ(without.warmupLines, "");
}

}  // namespace
