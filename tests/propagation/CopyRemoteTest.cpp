// Copies between hosts with the other host in this process behind an in-memory
// connection: which mode a copy takes, what it costs on the wire, and what the target
// does with a peer that sends what no correct sender sends.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fs/Fileinfo.h"
#include "fs/Fingerprint.h"
#include "fs/Os.h"
#include "propagation/Copy.h"
#include "propagation/CopyRemote.h"
#include "propagation/PropagationTestSupport.h"
#include "propagation/Transfer.h"
#include "propagation/Xferhint.h"
#include "remote/Marshal.h"
#include "remote/Remote.h"
#include "startup/Trace.h"
#include "support/MemoryConnection.h"
#include "support/TestSupport.h"
#include "support/WorkerLimit.h"

namespace {

using TestSupport::randomBytes;

using namespace PropagationTest;

std::string le(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

size_t totalSize(const std::vector<std::string>& messages) {
  size_t n = 0;
  for (const std::string& m : messages) n += m.size();
  return n;
}

// The other host: this process behind a pair of in-memory connections, registered
// under a host name for the test's duration. `intercept`, when set, answers the
// "compress" request instead of the real source (given the transfer id and the
// honest connection to forward to).
class OtherHost : public Remote::Connection {
 public:
  using Intercept = std::function<Lwt::Promise<Remote::Bytes>(int id, Remote::Connection& self, Remote::Encoded args)>;
  OtherHost() {
    std::tie(client, server) = TestSupport::MemoryConnection::makePair();
    Remote::addHostConnection("elsewhere", std::shared_ptr<Remote::Connection>(this, [](Remote::Connection*) {}));
  }
  ~OtherHost() override { Remote::removeHostConnection("elsewhere"); }

  Lwt::Promise<Remote::Bytes> sendRequest(const std::string& command, Remote::Encoded arguments) override {
    if (command == "receiveRemBi" && !pieceRefusal.empty()) return Lwt::fail<Remote::Bytes>(Util::Transient(pieceRefusal));
    if (command != "compress" || !intercept) return client->sendRequest(command, std::move(arguments));
    std::string packet = Remote::flatten(arguments.buffers);
    const std::string tag = "compress-args";
    using CompressArg = std::tuple<std::optional<Transfer::BlockSignatures>, std::string, Path::Path, Copy::ForkKind,
                                   Uutil::FileSize, Uutil::ItemId, int>;
    int id = std::get<6>(Marshal::decode<CompressArg>(packet, 4 + tag.size()));
    return intercept(id, *this, std::move(arguments));
  }

  // Delivers instruction bytes for transfer id to this process's receiving side, as
  // the source host would; the answer is "ok" or the text of the error reply.
  std::string deliver(int id, const std::string& bytes) {
    auto packet = std::make_shared<const std::string>("processTransferInstruction-args" + le(id, 4) + bytes);
    Remote::Reply reply = run(Remote::dispatch(*this, "processTransferInstruction", packet));
    if (auto* t = std::get_if<Remote::TransientError>(&reply.header)) return t->text;
    if (auto* f = std::get_if<Remote::FatalError>(&reply.header)) return "fatal: " + f->text;
    return "ok";
  }
  static Lwt::Promise<Remote::Bytes> compressDone() {
    return Lwt::return_(std::make_shared<const std::string>("compress-res" + Marshal::encode(std::monostate{}, false)));
  }

  std::shared_ptr<TestSupport::MemoryConnection> client, server;
  Intercept intercept;
  std::string pieceRefusal;  // when set, every signature piece sent ahead fails with it
};

// Files limited to a megabyte while it lives, where a write past the limit fails with
// EFBIG instead of raising SIGXFSZ; the limit and the signal's handling come back after.
struct MegabyteFileLimit {
  struct rlimit saved {};
  void (*previousHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  MegabyteFileLimit() {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 1 << 20;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~MegabyteFileLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);
  }
};

struct CopyBetweenHosts : ::testing::Test {
  Replica r;
  OtherHost other;
  TestSupport::PrefGuard<bool> noHints{Xferhint::xferbycopying, false};
  const Common::Root remote{Common::RemoteHost{"elsewhere"}, r.fspath()};
  const Common::Root local{Common::Local{}, r.fspath()};
  static inline const Path::Path temp = P(".#target.duplia.tmp");

  void SetUp() override { Remote::registerServedRoot(r.fspath()); }
  void TearDown() override { ::unlink(r.at(".#target.duplia.tmp").c_str()); }

  // Copies "source" over "target" (an update when target exists) through the other host.
  void copy(bool update) {
    Props::Props props = Fileinfo::query(false, r.fspath(), P("source")).props;
    Copy::TargetState state = Copy::Copy{};
    if (update) state = Copy::Update{static_cast<Uutil::FileSize>(r.read("target").size()), 0};
    run(Copy::copyFile(remote, P("source"), local, r.fspath(), temp, P("target"), state, props, {}, Osx::NoRess{}, 1));
  }
  // The fingerprint of a file of the replica as its scan would take it.
  Fingerprint::FullFingerprint digestOf(const Path::Path& path) {
    return Os::fingerprintFile(r.fspath(), path, Fileinfo::query(false, r.fspath(), path));
  }
  size_t wireBytes() const { return totalSize(other.client->sent()) + totalSize(other.server->sent()); }
};

TEST_F(CopyBetweenHosts, ChangedFilesTravelAsDifferencesOnlyWhenBothVersionsAreLongEnough) {
  struct Case {
    std::string name;
    size_t oldLength, newLength;
    bool update, rsync, delta;
  };
  const Case cases[] = {
      {"a large update", 300000, 300000, true, true, true},
      {"both versions exactly one block", 700, 700, true, true, true},
      {"a previous version one byte short of a block", 699, 300000, true, true, false},
      {"a new version one byte short of a block", 300000, 699, true, true, false},
      {"a new file", 0, 300000, false, true, false},
      {"rsync turned off", 300000, 300000, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::PrefGuard<bool> mode(Copy::rsync, c.rsync);
    std::string old = randomBytes(c.oldLength, 1);
    std::string now = old.substr(0, std::min(c.oldLength, c.newLength));
    if (now.size() > 100) now[now.size() / 2] ^= 1;
    now += randomBytes(c.newLength - now.size(), 2);
    r.file("source", now);
    if (c.update) r.file("target", old);
    size_t before = wireBytes();
    copy(c.update);
    EXPECT_EQ(r.read(".#target.duplia.tmp"), now);
    if (c.update) {
      EXPECT_EQ(r.read("target"), old);
    }
    size_t wire = wireBytes() - before;
    if (c.delta)
      EXPECT_LT(wire, 2000 + now.size() / 10) << wire;  // signatures (~3 %) and one changed block
    else
      EXPECT_GT(wire, now.size()) << wire;
    ::unlink(r.at(".#target.duplia.tmp").c_str());
    ::unlink(r.at("target").c_str());
  }
}

// The target digests what it writes, and the archive's check of the copy takes that
// digest instead of reading the file again, once and only while the file is as it was
// written: the same bytes rewritten with the same length and time are read again.
TEST_F(CopyBetweenHosts, TheCheckOfTheCopyTakesTheDigestOfWhatWasWrittenUntilTheFileChanges) {
  struct Case {
    std::string name;
    size_t oldLength, newLength;
    bool update;
  };
  const Case cases[] = {
      {"a whole new file", 0, 200000, false},
      {"an update sent as differences", 300000, 300000, true},
      {"an empty file", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string old = randomBytes(c.oldLength, 7);
    size_t kept = std::min(c.oldLength, c.newLength);
    std::string now = old.substr(0, kept) + randomBytes(c.newLength - kept, 8);
    if (now.size() > 1000) now[now.size() / 3] ^= 1;
    r.file("source", now);
    if (c.update) r.file("target", old);
    copy(c.update);
    ASSERT_EQ(r.read(".#target.duplia.tmp"), now);
    EXPECT_EQ(digestOf(temp), (Fingerprint::FullFingerprint{Fingerprint::ofString(now), Fingerprint::dummy}));

    ::unlink(r.at(".#target.duplia.tmp").c_str());
    copy(c.update);
    std::string changed = now.empty() ? std::string("x") : now;
    if (!now.empty()) changed[changed.size() / 2] ^= 0x20;
    r.file(".#target.duplia.tmp", changed);
    EXPECT_EQ(digestOf(temp).data, Fingerprint::ofString(changed));
    ::unlink(r.at(".#target.duplia.tmp").c_str());
    ::unlink(r.at("target").c_str());
  }
}

// A whole file's bytes are written and digested by a worker, an instruction at a time,
// while the loop goes on receiving: the instructions land in the order they came, the
// digest the check takes is that of the bytes written, and a write that fails (here past
// the process's file size limit) fails the file with the system's reason, answered to
// the source on the instruction it failed.
TEST_F(CopyBetweenHosts, AWholeFileWrittenByWorkersLandsInOrderAndAFailedWriteFailsIt) {
  const std::string now = randomBytes(40 * 65000 + 123, 12);
  r.file("source", now);
  TestSupport::withAndWithoutWorkers([&] {
    copy(false);
    ASSERT_EQ(r.read(".#target.duplia.tmp"), now);
    EXPECT_EQ(digestOf(temp), (Fingerprint::FullFingerprint{Fingerprint::ofString(now), Fingerprint::dummy}));
    ::unlink(r.at(".#target.duplia.tmp").c_str());

    // A write past a megabyte fails; the pieces come by hand, so that each answer is seen.
    const std::string piece = "S" + le(60000, 2) + randomBytes(60000, 13);
    std::vector<std::string> answers;
    other.intercept = [&](int id, Remote::Connection&, Remote::Encoded) {
      for (int i = 0; i < 30; ++i) answers.push_back(other.deliver(id, piece));
      answers.push_back(other.deliver(id, "E"));
      return OtherHost::compressDone();
    };
    std::string error;
    {
      MegabyteFileLimit limit;
      error = TestSupport::errorText<Util::Transient>([&] { copy(false); });
    }
    other.intercept = nullptr;
    EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
    EXPECT_NE(error.find(".#target.duplia.tmp"), std::string::npos) << error;
    ASSERT_EQ(answers.size(), 31u);
    // The limit lies in the eighteenth piece: those well before it are written, the
    // source hears of the failure from the ones after it, and every one that follows
    // is refused with it.
    EXPECT_EQ(answers[10], "ok");
    for (size_t i = 20; i < answers.size(); ++i)
      EXPECT_NE(answers[i].find(std::strerror(EFBIG)), std::string::npos) << i << ": " << answers[i];
    ::unlink(r.at(".#target.duplia.tmp").c_str());
  });
}

// Differences are written and digested by workers too, each in its lane: the copy and
// the digest the check takes are those of the new version, and a write that fails
// fails the file with the system's reason, answered to the source on the instruction
// it failed, while the version being replaced stays as it was.
TEST_F(CopyBetweenHosts, DifferencesWrittenByWorkersLandInOrderAndAFailedWriteFailsThem) {
  const std::string old = randomBytes(3000 * 700 + 77, 21);
  std::string now = old;
  for (std::size_t at = 5; at < now.size(); at += 150000) now[at] = static_cast<char>(now[at] ^ 1);
  now += "a tail the old version never had";
  r.file("source", now);
  TestSupport::withAndWithoutWorkers([&] {
    r.file("target", old);
    copy(true);
    ASSERT_TRUE(r.read(".#target.duplia.tmp") == now);
    EXPECT_EQ(digestOf(temp), (Fingerprint::FullFingerprint{Fingerprint::ofString(now), Fingerprint::dummy}));
    ::unlink(r.at(".#target.duplia.tmp").c_str());

    // Runs of 255 blocks, 178 500 bytes each, by hand: the limit lies in the sixth.
    std::vector<std::string> answers;
    other.intercept = [&](int id, Remote::Connection&, Remote::Encoded) {
      for (std::uint32_t first = 0; first + 255 <= 3000; first += 255)
        answers.push_back(other.deliver(id, "B" + le(first, 3) + "\xff"));
      answers.push_back(other.deliver(id, "E"));
      return OtherHost::compressDone();
    };
    std::string error;
    {
      MegabyteFileLimit limit;
      error = TestSupport::errorText<Util::Transient>([&] { copy(true); });
    }
    other.intercept = nullptr;
    EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
    EXPECT_NE(error.find(".#target.duplia.tmp"), std::string::npos) << error;
    EXPECT_TRUE(r.read("target") == old);
    ASSERT_EQ(answers.size(), 12u);
    EXPECT_EQ(answers[1], "ok");
    for (size_t i = 8; i < answers.size(); ++i)
      EXPECT_NE(answers[i].find(std::strerror(EFBIG)), std::string::npos) << i << ": " << answers[i];
    ::unlink(r.at(".#target.duplia.tmp").c_str());
  });
}

TEST_F(CopyBetweenHosts, SignaturesOfManyBlocksTravelAheadInPieces) {
  // 100 001 blocks: the first piece holds one, the second 100 000; the first goes
  // ahead with "receiveRemBi", the last with "compress".
  std::string old = randomBytes(100001 * 700 + 123, 3);
  std::string now = old;
  for (size_t at : {size_t{5}, old.size() / 3, old.size() - 10}) now[at] ^= 0x55;
  now.insert(old.size() / 2, "inserted");
  r.file("target", old);
  r.file("source", now);
  size_t before = other.client->sent().size();
  copy(true);
  EXPECT_EQ(digestOf(temp), digestOf(P("source")));
  int ahead = 0;
  for (size_t i = before; i < other.client->sent().size(); ++i)
    if (other.client->sent()[i].find("receiveRemBi-args") != std::string::npos) ++ahead;
  EXPECT_EQ(ahead, 1);
}

// "compress" goes without waiting for the answers to the pieces sent ahead, so the
// source may compute instructions without a piece it refused: the file fails with the
// refusal, and nothing computed from the incomplete signatures is kept.
TEST_F(CopyBetweenHosts, ARefusedSignaturePieceFailsTheFileWithItsReason) {
  std::string old = randomBytes(100001 * 700, 7), now = old;
  now[old.size() / 2] ^= 0x55;
  r.file("target", old);
  r.file("source", now);
  other.pieceRefusal = "The other host refused a piece of signatures";
  std::string error = TestSupport::errorText<Util::Transient>([&] { copy(true); });
  EXPECT_NE(error.find(other.pieceRefusal), std::string::npos) << error;
  EXPECT_EQ(r.read("target"), old);
}

// Transfer ids are each target's own numbering, so two clients of one server use the
// same ones: pieces that another connection sent ahead (and never followed with its
// "compress", as a target that failed does) must not join this transfer's signatures.
TEST_F(CopyBetweenHosts, PiecesLeftByAnotherConnectionStayOutOfThisTransfer) {
  auto [elsewhereClient, elsewhereServer] = TestSupport::MemoryConnection::makePair();
  std::vector<Transfer::BlockSignature> foreign(10);
  for (std::size_t i = 0; i < foreign.size(); ++i) foreign[i].weak = static_cast<std::int32_t>(i);
  int next = Remote::newMessageId();
  for (int id = next; id < next + 100; ++id) {
    auto packet = std::make_shared<const std::string>("receiveRemBi-args" + Marshal::encode(std::pair(id, foreign), false));
    ASSERT_TRUE(std::holds_alternative<Remote::Result>(run(Remote::dispatch(*elsewhereServer, "receiveRemBi", packet)).header));
  }
  std::string old = randomBytes(300000, 4), now = old;
  now[1000] ^= 1;
  r.file("target", old);
  r.file("source", now);
  copy(true);
  EXPECT_EQ(r.read(".#target.duplia.tmp"), now);
}

TEST_F(CopyBetweenHosts, APeerSendingWhatNoSenderSendsFailsTheFileAndTheOldVersionStays) {
  struct Case {
    std::string name;
    bool update;
    std::vector<std::string> instructions;
    std::string error;
  };
  const std::string oversized = "S" + le(65498, 2) + std::string(65498, 'x');
  const Case cases[] = {
      {"a block index out of range", true, {"B" + le(50, 3) + "\x01" + "E"},
       "blocks 50 to 50 referenced, but the previous version has 3"},
      {"a run past the last block", true, {"B" + le(2, 3) + "\x02" + "E"},
       "blocks 2 to 3 referenced, but the previous version has 3"},
      {"a literal longer than the instruction", true, {"S" + le(500, 2) + "short"},
       "a literal of 500 bytes runs past the end"},
      {"an instruction larger than the largest", true, {oversized + "E"},
       "65502 bytes, more than the largest instruction of 65500"},
      {"a block reference in a whole transfer", false, {"B" + le(0, 3) + "\x01" + "E"},
       "a block reference in a whole-file transfer"},
      {"an unknown token", true, {"Z"}, "unknown token 90"},
      {"data after the end", true, {"E", "S" + le(1, 2) + "x"}, "data after the end of the file"},
      {"no end at all", true, {"S" + le(3, 2) + "abc"}, "before the end of the file; the file was not updated."},
  };
  const std::string old = randomBytes(3 * 700 + 50, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.file("source", randomBytes(3000, 5));
    if (c.update) r.file("target", old);
    std::vector<std::string> answers;
    other.intercept = [&](int id, Remote::Connection&, Remote::Encoded) {
      for (const std::string& i : c.instructions) answers.push_back(other.deliver(id, i));
      return OtherHost::compressDone();
    };
    std::string error = TestSupport::errorText<Util::Transient>([&] { copy(c.update); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find("the file was not updated"), std::string::npos) << error;
    if (c.update) {
      EXPECT_EQ(r.read("target"), old);
    }
    // The source hears of the damage in the answer to the damaged instruction.
    ASSERT_FALSE(answers.empty());
    if (c.name == "no end at all")
      EXPECT_EQ(answers.back(), "ok");
    else
      EXPECT_NE(answers.back().find(c.error), std::string::npos) << answers.back();
    ::unlink(r.at(".#target.duplia.tmp").c_str());
    ::unlink(r.at("target").c_str());
  }
}

TEST_F(CopyBetweenHosts, APreviousVersionThatShrankAfterSigningFailsTheFileWithItsReason) {
  const std::string old = randomBytes(10 * 700, 6);
  std::string now = old;
  now[9 * 700 + 3] ^= 1;  // every block but the last is reused
  r.file("source", now);
  r.file("target", old);
  other.intercept = [&](int, Remote::Connection&, Remote::Encoded args) {
    // Signed already; now the old version loses its second half.
    EXPECT_EQ(::truncate(r.at("target").c_str(), 5 * 700), 0);
    return other.client->sendRequest("compress", std::move(args));
  };
  std::string error = TestSupport::errorText<Util::Transient>([&] { copy(true); });
  EXPECT_NE(error.find("The previous version of the file became shorter while it was being updated"),
            std::string::npos)
      << error;
  EXPECT_EQ(r.read("target"), old.substr(0, 5 * 700));
}

// The version being replaced is read whole while the new one arrives, and the check
// that it is still as the archive has it takes that reading instead of reading it
// again, but only while the file is as it was read: a rewrite after the transfer with
// the same length and time is read again.
TEST_F(CopyBetweenHosts, TheCheckOfTheReplacedVersionTakesTheTransfersReadingUntilTheFileChanges) {
  const std::string old = randomBytes(300000, 9);
  std::string now = old, rewritten = old;
  now[1000] ^= 1;
  rewritten[200000] ^= 1;
  r.file("source", now);
  r.file("target", old);
  std::this_thread::sleep_for(std::chrono::duration<double>(Transfer::PreviousDigest::settledAge + 0.2));
  auto digestOfTarget = [&] {
    Fileinfo::Fileinfo info = Fileinfo::query(true, r.fspath(), P("target"));
    return Fingerprint::toHex(Os::fingerprintStable(r.fspath(), P("target"), info, std::nullopt).second.data);
  };
  copy(true);
  EXPECT_EQ(r.read(".#target.duplia.tmp"), now);
  EXPECT_EQ(digestOfTarget(), Fingerprint::toHex(Fingerprint::ofString(old)));

  ::unlink(r.at(".#target.duplia.tmp").c_str());
  copy(true);
  r.file("target", rewritten);
  EXPECT_EQ(digestOfTarget(), Fingerprint::toHex(Fingerprint::ofString(rewritten)));
}

// The receiving side keeps the target directory open across a file's steps: a link
// planted in the directory's place, before the file arrives or while it does, or in
// the temporary's place, never leads a step out of the replica. Once the temporary is
// created, its remaining steps follow the directory that holds it.
TEST_F(CopyBetweenHosts, ALinkPlantedWhereTheFileIsReceivedIsNeverFollowed) {
  TestSupport::TempDir outside;
  TestSupport::writeFile(outside / "victim", "outside data");
  ::chmod((outside / "victim").c_str(), 0640);
  auto outsideState = [&] {
    std::string state;
    for (const char* name : {"", "victim", ".#f.duplia.tmp"}) {
      struct stat st {};
      if (::lstat((outside / name).c_str(), &st) != 0) {
        state += std::string(name) + " absent\n";
        continue;
      }
      state += Util::format("%s %o %ld %ld\n", name, st.st_mode, static_cast<long>(st.st_mtime),
                            static_cast<long>(st.st_size));
    }
    return state + TestSupport::readFile(outside / "victim");
  };
  const std::string before = outsideState();
  auto plantDirectoryLink = [&] {
    ASSERT_EQ(::rename(r.at("d").c_str(), r.at("d.moved").c_str()), 0);
    r.link("d", outside.path());
  };
  enum class When { BeforeTheFile, WhileItArrives, AtTheTemporary };
  struct Row {
    const char* what;
    When when;
    const char* refusal;  // null: the file lands in the directory it was created in, now moved
  };
  const Row rows[] = {
      {"the directory is a link before the file arrives", When::BeforeTheFile, "is a symbolic link"},
      {"the directory becomes a link while the file arrives", When::WhileItArrives, nullptr},
      {"the temporary's name is a link to a file outside", When::AtTheTemporary, "File exists"},
  };
  const std::string contents = randomBytes(5000, 11);
  r.file("source", contents);
  r.chmod("source", 0604);
  Props::Props props = Fileinfo::query(false, r.fspath(), P("source")).props;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(r.at("d"));
    std::filesystem::remove_all(r.at("d.moved"));
    r.dir("d");
    other.intercept = nullptr;
    if (row.when == When::BeforeTheFile) plantDirectoryLink();
    if (row.when == When::AtTheTemporary) r.link("d/.#f.duplia.tmp", outside / "victim");
    if (row.when == When::WhileItArrives) {
      other.intercept = [&](int, Remote::Connection&, Remote::Encoded args) {
        return Lwt::bind(other.client->sendRequest("compress", std::move(args)), [&](Remote::Bytes answer) {
          plantDirectoryLink();
          return Lwt::return_(answer);
        });
      };
    }
    std::string error = TestSupport::errorText<Util::Transient>([&] {
      run(Copy::copyFile(remote, P("source"), local, r.fspath(), P("d/.#f.duplia.tmp"), P("d/f"), Copy::Copy{}, props,
                         {}, Osx::NoRess{}, 1));
    });
    EXPECT_EQ(outsideState(), before);
    if (row.refusal) {
      EXPECT_NE(error.find(row.refusal), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "(no error)");
      EXPECT_EQ(r.read("d.moved/.#f.duplia.tmp"), contents);
      EXPECT_EQ(r.mode("d.moved/.#f.duplia.tmp") & 07777, 0604u);
    }
  }
  other.intercept = nullptr;
}

}  // namespace

namespace {

// Files with resource forks in AppleDouble companions ("._" + name) on both sides.
struct CopyForksBetweenHosts : CopyBetweenHosts {
  const bool savedRsrc = Osx::rsrcEnabled();
  static inline const std::string tempCompanion = "._.#target.duplia.tmp";
  void SetUp() override {
    CopyBetweenHosts::SetUp();
    Osx::setRsrcEnabled(true);
  }
  void TearDown() override {
    Osx::setRsrcEnabled(savedRsrc);
    for (const char* f : {"._.#target.duplia.tmp", "._source", "._target", "target"}) ::unlink(r.at(f).c_str());
    CopyBetweenHosts::TearDown();
  }
  // Copies "source" with its fork over "target" (an update when target exists).
  void copyWithForks(bool update) {
    Fileinfo::Fileinfo source = Fileinfo::query(false, r.fspath(), P("source"));
    Copy::TargetState state = Copy::Copy{};
    if (update) {
      Fileinfo::Fileinfo target = Fileinfo::query(false, r.fspath(), P("target"));
      state = Copy::Update{target.props.length, Osx::resourceLength(target.osxInfo.resource)};
    }
    run(Copy::copyFile(remote, P("source"), local, r.fspath(), temp, P("target"), state, source.props, {},
                       Osx::resourceStamp(source.osxInfo), 1));
  }
  // The fork of the copy as a reader of its companion finds it.
  std::string copiedFork() const {
    Fileinfo::Fileinfo copy = Fileinfo::query(false, r.fspath(), temp);
    Uutil::FileSize length = Osx::resourceLength(copy.osxInfo.resource);
    Osx::Channel in = Osx::openResourceIn(r.fspath(), temp);
    std::string bytes(static_cast<size_t>(length), '\0');
    EXPECT_EQ(::read(in.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return bytes;
  }
};

// The fork follows the data fork, whole for a new file and as differences against the
// old fork for an update, wherever the fork lies in either companion.
TEST_F(CopyForksBetweenHosts, TheForkTravelsWholeOrAsDifferencesWhereverItLiesInTheCompanion) {
  struct Case {
    std::string name;
    bool update, rsync, delta;
    size_t sourceGap = 0, targetGap = 0;
    std::string sourceTrailer, targetTrailer;
  };
  const Case cases[] = {
      {"a new file", false, true, false, 0, 0, "", ""},
      {"a fork changed in one block", true, true, true, 0, 0, "", ""},
      {"forks at other offsets, other entries after them", true, true, true, 300, 1000, "after the source fork",
       "after the old fork"},
      {"a new file whose fork has bytes after it", false, true, false, 40, 0, std::string(5000, 't'), ""},
      {"rsync turned off", true, false, false, 0, 0, "", ""},
  };
  const std::string data = randomBytes(2000, 7);
  const std::string oldFork = randomBytes(200 * 700, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::PrefGuard<bool> mode(Copy::rsync, c.rsync);
    std::string fork = oldFork;
    fork[100 * 700 + 5] ^= 1;
    r.file("source", data);
    r.file("._source", TestSupport::appleDoubleWithFork(fork, std::string(32, '\0'), c.sourceGap, c.sourceTrailer));
    if (c.update) {
      r.file("target", data);
      r.file("._target", TestSupport::appleDoubleWithFork(oldFork, std::string(32, '\0'), c.targetGap, c.targetTrailer));
    }
    size_t before = wireBytes();
    copyWithForks(c.update);
    size_t wire = wireBytes() - before;
    EXPECT_TRUE(r.read(".#target.duplia.tmp") == data);
    EXPECT_TRUE(copiedFork() == fork);  // (not printed: 140 000 bytes)
    if (c.delta)
      EXPECT_LT(wire, data.size() + fork.size() / 10) << wire;  // the data, the fork's signatures, one block
    else
      EXPECT_GT(wire, data.size() + fork.size()) << wire;
    ::unlink(r.at(tempCompanion).c_str());
    ::unlink(r.at(".#target.duplia.tmp").c_str());
  }
}

// The companion announces the fork's length before its bytes come: a fork that comes
// longer or shorter fails the file instead of leaving a companion that lies.
TEST_F(CopyForksBetweenHosts, AForkOfAnotherLengthThanAnnouncedFailsTheFile) {
  using CompressArg = std::tuple<std::optional<Transfer::BlockSignatures>, std::string, Path::Path, Copy::ForkKind,
                                 Uutil::FileSize, Uutil::ItemId, int>;
  struct Case {
    std::string name;
    std::vector<std::string> instructions;
    size_t refused;  // the first instruction answered with the error
  };
  const std::string fork = "the fork";
  const Case cases[] = {
      {"one byte longer", {"S" + le(9, 2) + fork + "!", "E"}, 0},
      {"one byte shorter", {"S" + le(7, 2) + fork.substr(0, 7), "E"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.file("source", "data");
    r.file("._source", TestSupport::appleDoubleWithFork(fork));
    std::vector<std::string> answers;
    other.intercept = [&](int id, Remote::Connection&, Remote::Encoded args) {
      std::string packet = Remote::flatten(args.buffers);
      auto fork = std::get<3>(Marshal::decode<CompressArg>(packet, 4 + std::string("compress-args").size()));
      if (fork == Copy::ForkKind::DATA) return other.client->sendRequest("compress", std::move(args));
      for (const std::string& i : c.instructions) answers.push_back(other.deliver(id, i));
      return OtherHost::compressDone();
    };
    std::string error = TestSupport::errorText<Util::Transient>([&] { copyWithForks(false); });
    EXPECT_NE(error.find("The resource fork of the file changed while it was sent"), std::string::npos) << error;
    ASSERT_EQ(answers.size(), c.instructions.size());
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i] == "ok", i < c.refused) << i << answers[i];
    ::unlink(r.at(tempCompanion).c_str());
    ::unlink(r.at(".#target.duplia.tmp").c_str());
  }
}

}  // namespace
