// Files changed in part between runs with the other replica on another host (a socket
// server, and a real sshd on loopback): random insertions, deletions, appends,
// truncations and scattered edits on files of 700 bytes to 100 MB, in both
// directions. The copies must be byte-exact, both archives must agree afterwards, and
// the bytes on the connection must be those of differences, not of whole files.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "e2e/RemoteSupport.h"
#include "fs/Fingerprint.h"

namespace {

using RemoteSupport::Hosts;
using SyncSupport::contains;
namespace fs = std::filesystem;

std::string randomBytes(size_t n, std::mt19937_64& rng) {
  std::string s(n + 8, '\0');
  for (size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  s.resize(n);
  return s;
}

// One random edit of each kind the delta must survive; returns the bytes it added.
size_t edit(std::string& s, int kind, std::mt19937_64& rng) {
  auto at = [&] { return static_cast<size_t>(rng() % (s.size() + 1)); };
  size_t span = 1 + rng() % 300;
  switch (kind) {
    case 0: {  // insertion
      std::string added = randomBytes(span, rng);
      s.insert(at(), added);
      return span;
    }
    case 1:  // deletion
      s.erase(std::min(at(), s.size()), span);
      return 0;
    case 2:  // append
      s += randomBytes(span, rng);
      return span;
    case 3:  // truncation, keeping one block
      if (s.size() > 700) s.resize(s.size() - std::min(s.size() - 700, span));
      return 0;
    default: {  // a changed byte
      if (!s.empty()) s[rng() % s.size()] ^= 0x5a;
      return 1;
    }
  }
}

struct Sized {
  std::string name;
  size_t length;
  int edits;
};
const Sized files[] = {
    {"tiny.bin", 700, 1}, {"small.bin", 5000, 3}, {"mega.bin", 1 << 20, 20}, {"big.bin", 100 << 20, 100}};

// Writes the files into one replica, then edits them in place after a first run.
struct Workload {
  std::mt19937_64 rng{14};
  std::map<std::string, std::string> contents;
  size_t newBytes = 0, oldBytes = 0;

  void create(const Hosts& h, const std::string& dir) {
    for (const Sized& f : files) {
      contents[f.name] = randomBytes(f.length, rng);
      h.write(dir + "/" + f.name, contents[f.name]);
    }
  }
  void change(const Hosts& h, const std::string& dir) {
    newBytes = oldBytes = 0;
    for (const Sized& f : files) {
      std::string& s = contents[f.name];
      oldBytes += s.size();
      for (int i = 0; i < f.edits; ++i) newBytes += edit(s, i % 5, rng);
      h.write(dir + "/" + f.name, s);
    }
  }
  void expectIn(const std::string& dir) const {
    for (const auto& [name, bytes] : contents) {
      std::string there = TestSupport::readFile(dir + "/" + name);
      EXPECT_EQ(there.size(), bytes.size()) << name;
      EXPECT_TRUE(there == bytes) << name << " differs";
    }
  }
};

// A run of the client against a root; the exit code and its output.
using Sync = std::function<TestSupport::RunResult(std::vector<std::string> extra)>;

// Both directions: the client's replica changes and then the server's. `wire` gives
// the bytes the connection carried since the last call (0 when not measured).
void roundTrips(const Hosts& h, const Sync& sync, const std::function<size_t()>& wire) {
  Workload w;
  w.create(h, h.a);
  auto r = sync({});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  w.expectIn(h.b);
  wire();
  for (const std::string& changed : {h.a, h.b}) {
    SCOPED_TRACE("changed in " + changed);
    w.change(h, changed);
    r = sync({"-debug", "rsync"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The client's half: it scans for differences as the source, signs as the target.
    EXPECT_TRUE(contains(r.err, changed == h.a ? "[rsync] compressing" : "[rsync] preprocessing")) << r.err;
    w.expectIn(h.a);
    w.expectIn(h.b);
    // Signatures are about 3 % of the old files; what changed adds a block or two
    // per edit.
    if (size_t bytes = wire()) {
      EXPECT_LT(bytes, w.oldBytes / 25 + w.newBytes + 300 * 1400) << bytes;
      EXPECT_GT(bytes, w.oldBytes / 40) << bytes;  // the signatures did travel
    }
    // The fingerprints recorded on both sides agree with the files: nothing to do.
    r = sync({});
    EXPECT_TRUE(contains(r.err, "Nothing to do")) << r.err;
  }
}

TEST(RemoteDelta, ChangedFilesTravelAsDifferencesThroughTheSocketServer) {
  Hosts h;
  RemoteSupport::SocketServer server(h);
  // The relay counts what crosses it; one per run, since it serves one client.
  std::unique_ptr<RemoteSupport::CuttableRelay> relay;
  size_t total = 0;
  auto sync = [&](std::vector<std::string> extra) {
    relay = std::make_unique<RemoteSupport::CuttableRelay>(server.port);
    std::vector<std::string> args = {h.a, "socket://127.0.0.1:" + std::to_string(relay->port) + "/" + h.b, "-batch"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = h.client(args);
    total += relay->bytes();
    return r;
  };
  roundTrips(h, sync, [&] { return std::exchange(total, 0); });
}

TEST(RemoteDelta, ChangedFilesTravelAsDifferencesThroughARealSshServer) {
  Hosts h;
  RemoteSupport::Sshd sshd(h.dir.path());
  if (!sshd.why.empty()) GTEST_SKIP() << sshd.why;
  std::string servercmd = "env";
  for (const std::string& e : h.serverEnv()) servercmd += " " + e;
  servercmd += std::string(" ") + DUPLIA_BINARY;
  auto sync = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {h.a, "ssh://127.0.0.1/" + h.b, "-batch", "-sshargs", sshd.sshargs,
                                     "-servercmd", servercmd};
    args.insert(args.end(), extra.begin(), extra.end());
    return h.client(args);
  };
  roundTrips(h, sync, [] { return size_t{0}; });
}

}  // namespace
