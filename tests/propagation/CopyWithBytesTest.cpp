// Small files sent to the other host with their bytes in one request: which files take
// that road, what an older peer that does not know it gets, what the receiving host
// does with hand-made requests, and the directories it keeps held between files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "fs/Dirfd.h"
#include "fs/Fileinfo.h"
#include "fs/Fingerprint.h"
#include "fs/Os.h"
#include "propagation/Copy.h"
#include "propagation/CopyRemote.h"
#include "propagation/PropagationTestSupport.h"
#include "propagation/Xferhint.h"
#include "remote/Marshal.h"
#include "remote/Message.h"
#include "remote/Registry.h"
#include "remote/Remote.h"
#include "support/MemoryConnection.h"
#include "support/TestSupport.h"
#include "support/WorkerLimit.h"

namespace {

using TestSupport::randomBytes;
using namespace PropagationTest;

// Empties a replica between the rounds of a test, leaving its root.
void emptyReplica(const Replica& replica) {
  for (const auto& entry : std::filesystem::directory_iterator(replica.at(""))) std::filesystem::remove_all(entry);
}

// The other host: this process behind a pair of in-memory connections. It records the
// commands this host sends it and, when `older`, answers "receiveWithBytes" as a build
// without that command does.
class Link : public Remote::Connection {
 public:
  Link() {
    std::tie(client, server) = TestSupport::MemoryConnection::makePair();
    Remote::addHostConnection("elsewhere", std::shared_ptr<Remote::Connection>(this, [](Remote::Connection*) {}));
  }
  ~Link() override { Remote::removeHostConnection("elsewhere"); }

  Lwt::Promise<Remote::Bytes> sendRequest(const std::string& command, Remote::Encoded arguments) override {
    commands.push_back(command);
    if (older && command == "receiveWithBytes")
      return Lwt::fail<Remote::Bytes>(
          std::make_exception_ptr(Util::Fatal("Server: " + Remote::unknownCommandText(command))));
    return client->sendRequest(command, std::move(arguments));
  }

  std::shared_ptr<TestSupport::MemoryConnection> client, server;
  std::vector<std::string> commands;
  bool older = false;
};

struct CopyWithBytes : ::testing::Test {
  Replica r;
  Link other;
  TestSupport::PrefGuard<bool> noHints{Xferhint::xferbycopying, false};
  const Common::Root remote{Common::RemoteHost{"elsewhere"}, r.fspath()};
  const Common::Root local{Common::Local{}, r.fspath()};

  void SetUp() override { Remote::registerServedRoot(r.fspath()); }

  // Sends `source` of this host to `temp` on the other host (which replaces `final`).
  void send(const std::string& source, const std::string& temp, const std::string& final,
            Copy::TargetState state = Copy::Copy{}) {
    Props::Props props = Fileinfo::query(false, r.fspath(), P(source)).props;
    run(Copy::copyFile(local, P(source), remote, r.fspath(), P(temp), P(final), state, props, {}, Osx::NoRess{}, 1));
  }
};

TEST_F(CopyWithBytes, SmallWholeFilesTravelInOneRequestAndArriveAsALocalCopyWouldMakeThem) {
  TestSupport::PrefGuard times{Props::times, true};
  const auto limit = static_cast<size_t>(Copy::withBytesLimit);
  struct Row {
    size_t length;
    const char* command;
  };
  const Row rows[] = {{0, "receiveWithBytes"},
                      {1, "receiveWithBytes"},
                      {5000, "receiveWithBytes"},
                      {limit, "receiveWithBytes"},
                      {limit + 1, "transmitFile"}};
  // The receiving host writes on a worker thread when it has one, on its loop otherwise.
  TestSupport::withAndWithoutWorkers([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.length << " bytes");
      other.commands.clear();
      const std::string contents = randomBytes(row.length, static_cast<unsigned>(row.length));
      r.file("source", contents, 1234567890.0);
      r.chmod("source", 0604);
      std::filesystem::remove(r.at(".#t.duplia.tmp"));
      send("source", ".#t.duplia.tmp", "t");
      EXPECT_EQ(other.commands, std::vector<std::string>{row.command});
      EXPECT_EQ(r.read(".#t.duplia.tmp"), contents);
      EXPECT_EQ(r.mode(".#t.duplia.tmp") & 07777, 0604u);
      struct stat st {};
      ASSERT_EQ(::stat(r.at(".#t.duplia.tmp").c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 1234567890);
    }
  });
}

TEST_F(CopyWithBytes, AnUpdateThatCanTravelAsDifferencesWaitsForTheTargetsSignatures) {
  const std::string previous = randomBytes(20000, 3);
  std::string changed = previous;
  changed[100] ^= 1;
  struct Row {
    const char* what;
    bool rsync;
    size_t previousLength;
    const char* command;
  };
  const Row rows[] = {
      {"both versions long enough", true, previous.size(), "transmitFile"},
      {"differences turned off", false, previous.size(), "receiveWithBytes"},
      {"a previous version too short to sign", true, 10, "receiveWithBytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::PrefGuard rsync{Copy::rsync, row.rsync};
    other.commands.clear();
    r.file("t", previous.substr(0, row.previousLength));
    r.file("source", changed);
    std::filesystem::remove(r.at(".#t.duplia.tmp"));
    send("source", ".#t.duplia.tmp", "t", Copy::Update{static_cast<Uutil::FileSize>(row.previousLength), 0});
    EXPECT_EQ(other.commands, std::vector<std::string>{row.command});
    EXPECT_EQ(r.read(".#t.duplia.tmp"), changed);
  }
}

TEST_F(CopyWithBytes, APeerThatDoesNotKnowTheCommandGetsEveryFileThroughTransmitFile) {
  other.older = true;
  r.file("a", "first file");
  r.file("b", "second file");
  send("a", ".#a.duplia.tmp", "a2");
  send("b", ".#b.duplia.tmp", "b2");
  // Asked once; the second file goes the older road at once.
  EXPECT_EQ(other.commands, (std::vector<std::string>{"receiveWithBytes", "transmitFile", "transmitFile"}));
  EXPECT_EQ(r.read(".#a.duplia.tmp"), "first file");
  EXPECT_EQ(r.read(".#b.duplia.tmp"), "second file");
}

// Whether a file sent with its bytes landed, or the text of its error.
Lwt::Promise<void> outcomeOf(Lwt::Promise<void> copy, std::string& outcome) {
  try {
    co_await copy;
    outcome = "landed";
  } catch (const Util::Transient& e) {
    outcome = e.text();
  }
}

TEST_F(CopyWithBytes, FilesUnderWayTogetherLandInTurnAndAFailureStaysWithItsFile) {
  // The receiving host writes the files that arrive together one batch after the
  // other on a worker: the results and errors are those of writing them on its loop.
  struct File {
    const char* temp;
    bool lands;
  };
  const File files[] = {{".#a.duplia.tmp", true},     {".#b.duplia.tmp", true},
                        {".#taken.duplia.tmp", false}, {".#c.duplia.tmp", true},
                        {"gone/.#d.duplia.tmp", false}, {".#e.duplia.tmp", true}};
  const size_t count = std::size(files);
  Replica target;
  Remote::registerServedRoot(target.fspath());
  std::vector<std::string> before;
  TestSupport::withAndWithoutWorkers([&] {
    emptyReplica(target);
    target.file(".#taken.duplia.tmp", "someone else's");
    const Common::Root to{Common::RemoteHost{"elsewhere"}, target.fspath()};
    std::vector<std::string> outcomes(count);
    std::vector<Lwt::Promise<void>> copies;
    for (size_t i = 0; i < count; ++i) {
      const std::string source = "source" + std::to_string(i);
      r.file(source, randomBytes(1000 * i, static_cast<unsigned>(i)));
      r.chmod(source, 0640);
      Props::Props props = Fileinfo::query(false, r.fspath(), P(source)).props;
      copies.push_back(outcomeOf(Copy::copyFile(local, P(source), to, target.fspath(), P(files[i].temp),
                                                P("final" + std::to_string(i)), Copy::Copy{}, props, {}, Osx::NoRess{},
                                                static_cast<Uutil::ItemId>(i + 1)),
                                 outcomes[i]));
    }
    run(Lwt_util::join_all(std::move(copies)));
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(files[i].temp);
      if (!files[i].lands) continue;
      EXPECT_EQ(outcomes[i], "landed");
      const std::string contents = r.read("source" + std::to_string(i));
      EXPECT_EQ(target.read(files[i].temp), contents);
      EXPECT_EQ(target.mode(files[i].temp) & 07777, 0640u);
      // The batch's files are digested together: the check of each copy takes its own
      // file's digest, not a neighbour's.
      EXPECT_EQ(Os::fingerprintFile(target.fspath(), P(files[i].temp),
                                    Fileinfo::query(false, target.fspath(), P(files[i].temp))),
                (Fingerprint::FullFingerprint{Fingerprint::ofString(contents), Fingerprint::dummy}));
    }
    // Never written over, never removed: it is not this copy's.
    EXPECT_NE(outcomes[2].find("File exists"), std::string::npos) << outcomes[2];
    EXPECT_EQ(target.read(".#taken.duplia.tmp"), "someone else's");
    EXPECT_NE(outcomes[4], "landed");
    EXPECT_FALSE(target.exists("gone"));
    if (before.empty())
      before = outcomes;
    else
      EXPECT_EQ(outcomes, before);
  });
}

TEST_F(CopyWithBytes, SourcesReadTogetherKeepTheirOwnFailuresAndTheLengthTheScanSaw) {
  // The sending host reads the files admitted together in batches on its workers: each
  // file's bytes and error are those of reading it on the loop, and a file that failed
  // to read is never sent.
  enum class After { Kept, Removed, MadeADirectory, Grown, Shrunk };
  struct Row {
    const char* name;
    After after;  // what happens to the source between the scan and the copy
    const char* error;  // part of the copy's error; null: it lands
  };
  const Row rows[] = {{"kept", After::Kept, nullptr},
                      {"removed", After::Removed, "Error in rsync sender:\nNo such file or directory"},
                      {"directory", After::MadeADirectory, "is not a regular file"},
                      {"grown", After::Grown, nullptr},
                      {"shrunk", After::Shrunk, nullptr}};
  // Enough files for more than one batch, the odd ones among them.
  std::vector<Row> files;
  for (int i = 0; i < 24; ++i) files.push_back(i % 6 < 5 ? rows[i % 6] : rows[0]);
  Replica target;
  Remote::registerServedRoot(target.fspath());
  std::vector<std::string> before;
  TestSupport::withAndWithoutWorkers([&] {
    emptyReplica(target);
    emptyReplica(r);
    other.commands.clear();
    const Common::Root to{Common::RemoteHost{"elsewhere"}, target.fspath()};
    std::vector<std::string> outcomes(files.size()), expected(files.size());
    std::vector<Lwt::Promise<void>> copies;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string source = std::string(files[i].name) + std::to_string(i);
      const std::string contents = randomBytes(3000 + 500 * i, static_cast<unsigned>(i));
      r.file(source, contents);
      Props::Props props = Fileinfo::query(false, r.fspath(), P(source)).props;
      expected[i] = contents;
      switch (files[i].after) {
        case After::Kept: break;
        case After::Removed: std::filesystem::remove(r.at(source)); break;
        case After::MadeADirectory:
          std::filesystem::remove(r.at(source));
          r.dir(source);
          break;
        case After::Grown: r.file(source, contents + "more"); break;
        case After::Shrunk:
          expected[i] = contents.substr(0, contents.size() / 2);
          r.file(source, expected[i]);
          break;
      }
      copies.push_back(outcomeOf(Copy::copyFile(local, P(source), to, target.fspath(), P(".#" + source + ".tmp"),
                                                P(source), Copy::Copy{}, props, {}, Osx::NoRess{},
                                                static_cast<Uutil::ItemId>(i + 1)),
                                 outcomes[i]));
    }
    run(Lwt_util::join_all(std::move(copies)));
    size_t sent = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string temp = std::string(".#") + files[i].name + std::to_string(i) + ".tmp";
      SCOPED_TRACE(temp);
      if (files[i].error) {
        EXPECT_NE(outcomes[i].find(files[i].error), std::string::npos) << outcomes[i];
        EXPECT_FALSE(target.exists(temp));
        continue;
      }
      ++sent;
      EXPECT_EQ(outcomes[i], "landed");
      EXPECT_EQ(target.read(temp), expected[i]);
    }
    EXPECT_EQ(other.commands, std::vector<std::string>(sent, "receiveWithBytes"));
    if (before.empty())
      before = outcomes;
    else
      EXPECT_EQ(outcomes, before);
  });
}

// Requests made by hand, as a hostile or broken peer would send them.
struct HandMadeRequests : CopyWithBytes {
  // The description as the command encodes it, with paths as plain text so that a
  // path the program would refuse to build can be sent.
  using Description = std::tuple<std::string, std::string, std::string, Copy::TargetState, Props::Props, Uutil::ItemId>;

  // Properties of a file of mode 0600, as a sender reads them.
  std::string describe(const std::string& workingDir, const std::string& temp) {
    r.file("model", "");
    r.chmod("model", 0600);
    Props::Props props = Fileinfo::query(false, r.fspath(), P("model")).props;
    return Marshal::encode(Description{workingDir, temp, temp + ".final", Copy::Copy{}, props, 1}, false);
  }
  static std::string le32(std::uint32_t v) { return Remote::littleEndian32(v); }

  // The answer of the receiving host: "ok", or the text of the error reply.
  std::string deliver(const std::string& value) {
    auto packet = std::make_shared<const std::string>("receiveWithBytes-args" + value);
    Remote::Reply reply = run(Remote::dispatch(*other.server, "receiveWithBytes", packet));
    if (auto* t = std::get_if<Remote::TransientError>(&reply.header)) return t->text;
    if (auto* f = std::get_if<Remote::FatalError>(&reply.header)) return "fatal: " + f->text;
    return "ok";
  }
};

TEST_F(HandMadeRequests, WhatLiesOutsideTheReplicaOrDoesNotDecodeIsAFatalReplyAndNothingIsWritten) {
  TestSupport::TempDir outside;
  const std::string inside = r.fspath().str();
  struct Row {
    const char* what;
    std::string value;
    const char* answer;  // a part of the reply
  };
  auto request = [](const std::string& description, const std::string& data) {
    return le32(static_cast<std::uint32_t>(description.size())) + description + data;
  };
  const std::string good = describe(inside, ".#in.duplia.tmp");
  const Row rows[] = {
      {"a working directory outside the served roots", request(describe(outside.path(), "x"), "data"), "not inside a replica"},
      {"a temporary that climbs out", request(describe(inside, "../escaped"), "data"), "bad path"},
      {"an absolute temporary", request(describe(inside, outside.path() + "/abs"), "data"), "bad path"},
      {"a NUL byte in the temporary's name", request(describe(inside, std::string("n\0ul", 4)), "data"), "NUL byte"},
      {"no description at all", "ab", "without its description"},
      {"a description longer than the packet", le32(1000) + good, "cut short"},
      {"a description cut in the middle", request(good.substr(0, good.size() / 2), ""), "truncated"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string answer = deliver(row.value);
    EXPECT_NE(answer.find(row.answer), std::string::npos) << answer;
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(inside).parent_path() / "escaped"));
  }
  // The same encoding with a sound description writes the file: the rows above fail
  // for what they change, not for the encoding.
  EXPECT_EQ(deliver(request(good, "the bytes")), "ok");
  EXPECT_EQ(r.read(".#in.duplia.tmp"), "the bytes");
  EXPECT_EQ(r.mode(".#in.duplia.tmp") & 07777, 0600u);
}

TEST_F(CopyWithBytes, ADirectoryHeldBetweenFilesIsNeverFollowedOutOfTheReplicaOnceALinkTakesItsPlace) {
  TestSupport::TempDir outside;
  r.dir("d");
  r.file("source", "contents");
  send("source", "d/.#f.duplia.tmp", "d/f");
  ASSERT_EQ(r.read("d/.#f.duplia.tmp"), "contents");
  // Another process moves the directory away and leaves a link to outside in its place.
  ASSERT_EQ(::rename(r.at("d").c_str(), r.at("d.moved").c_str()), 0);
  r.link("d", outside.path());
  std::string error = TestSupport::errorText<Util::Transient>([&] { send("source", "d/.#g.duplia.tmp", "d/g"); });
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  // Held, the directory is reached where it went: the file lands in the moved directory.
  EXPECT_EQ(error, "(no error)");
  EXPECT_EQ(r.read("d.moved/.#g.duplia.tmp"), "contents");
}

TEST_F(CopyWithBytes, TheDirectoriesHeldBetweenFilesAreLetGoWithTheLink) {
  const size_t before = Dirfd::heldOpen();
  r.dir("d");
  r.file("source", "contents");
  send("source", "d/.#f.duplia.tmp", "d/f");
  EXPECT_EQ(Dirfd::heldOpen(), before + 1);
  other.server.reset();
  other.client.reset();
  EXPECT_EQ(Dirfd::heldOpen(), before);
}

}  // namespace
