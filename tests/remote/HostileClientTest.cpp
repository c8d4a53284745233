// A client that sends hand-made requests to a real server process (the duplia binary
// with -server on pipes): nothing it sends may reach files outside the replica the
// server was asked to serve, and nothing it sends may end the server but the end of
// the stream or a broken framing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "paths/PathsCodec.h"
#include "remote/Connect.h"
#include "remote/Lwt_unix.h"
#include "support/PromiseText.h"
#include "support/TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using TestSupport::failureText;

// Starts a fresh server for each test, with its stdin and stdout on pipes and its home inside a
// temporary directory. The client end is a WireConnection over the same pipes, so answers arrive
// only while the Lwt_unix loop is being run.
struct ServerProcess : ::testing::Test {
  TestSupport::TempDir dir;
  std::string replica = dir / "replica", outside = dir / "outside";
  // A positive value means there is a child to reap; a test that waits for the process itself sets
  // this back to -1.
  pid_t pid = -1;
  int toServer = -1, fromServer = -1;
  std::shared_ptr<Remote::WireConnection> client;
  std::string errFile = dir / "server.err";

  void SetUp() override {
    fs::create_directories(replica);
    fs::create_directories(outside);
    fs::create_directories(dir / "home/.duplia");
    TestSupport::writeFile(outside + "/secret", "keep out");
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the test's ends of the pipes; the copies made
    // by dup2 on 0 and 1 do not carry the flag. A server holding its own copy of the write end
    // would not see the end of its input.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Standard error goes to a file, so the message of a server that has exited can still be read.
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {DUPLIA_BINARY, "-server"};
    std::vector<std::string> env = {"HOME=" + (dir / "home"), "DUPLIA=" + (dir / "home/.duplia"), "PATH=/usr/bin:/bin"};
    // These arrays point into the strings of args and env, which must stay unchanged until
    // posix_spawn returns. Both end with a null pointer, as exec requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies by now. Keeping out[1] open here would hide the server's exit
    // from whoever reads fromServer.
    close(in[0]);
    close(out[1]);
    toServer = in[1];
    fromServer = out[0];
    Lwt::Promise<std::shared_ptr<Remote::WireConnection>> connected =
        Remote::initClientConnection(fromServer, toServer);
    client = Lwt_unix::run_until_resolved(connected);
  }
  void TearDown() override {
    // Closing the server's input comes first, since the end of the stream is what makes it exit;
    // waiting before that would block for good.
    if (toServer >= 0) close(toServer);
    if (pid > 0) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
    if (fromServer >= 0) close(fromServer);
    // Gives the loop a turn with the descriptors closed, so that a reader still waiting on one of
    // them can be failed there and not in the next test.
    Lwt_unix::run_until_resolved(Lwt_unix::sleep_for(0.0));
  }

  template <class T>
  Lwt::Promise<Remote::Bytes> request(const std::string& name, const T& value) {
    // Arguments travel behind a tag made from the command name, such as "mkdir-args" for "mkdir".
    return client->sendRequest(name, Remote::taggedEncoding(name + "-args", Remote::defaultCodec<T>().encode(value, {}), {}));
  }
  template <class T>
  std::string refusal(const std::string& name, const T& value) {
    Lwt::Promise<Remote::Bytes> r = request(name, value);
    // Turns the loop by hand and gives up after 100000 turns, so an answer that does not come
    // shows up as a wrong text.
    for (int i = 0; i < 100000 && r.isSleeping(); ++i) Lwt_unix::detail::turn();
    return failureText(r);
  }
  std::string canonize(const std::string& path) {
    Lwt::Promise<Remote::Bytes> r = request("canonizeOnServer", std::optional<std::string>(path));
    Remote::Bytes packet = Lwt_unix::run_until_resolved(r);
    // Decoding starts behind the 20 characters of the answer's tag; only the second half of the
    // pair, the canonical path, is used.
    auto answer =
        Marshal::decode<std::pair<std::string, Fspath::Fspath>>(*packet, std::string("canonizeOnServer-res").size());
    return answer.second.str();
  }
};

using Unit = std::monostate;

TEST_F(ServerProcess, RequestsOutsideTheServedReplicaAreRefusedAndTheServerGoesOn) {
  // Before any root is canonized nothing is served at all.
  EXPECT_EQ(refusal("dumpArchive", std::pair<std::string, Unit>(replica, {})),
            "Fatal: Server: The other host asked for " + replica + ", which is not inside a replica of this host");
  // From here on the server serves this root, and the expected messages below are built from its
  // canonical form.
  std::string root = canonize(replica);
  ASSERT_EQ(root, fs::canonical(replica).string());
  // Two refusals are told apart: the root of the request is not served at all, or the root is fine
  // but the directory to work in lies outside it.
  const std::string notServed = ", which is not inside a replica of this host";
  const std::string notInRoot = ", which is not inside the replica " + root;

  struct Case {
    std::string name, got, expected;
  };
  using Mkdir = std::pair<std::string, std::pair<std::string, Path::Path>>;
  using Symlink = std::pair<std::string, std::tuple<std::string, Path::Path, std::string>>;
  using Delete = std::pair<std::string, std::pair<std::optional<std::string>, Path::Path>>;
  const Path::Path name = Path::fromString("x");
  const Case cases[] = {
      {"another root", refusal("dumpArchive", std::pair<std::string, Unit>(outside, {})),
       "Fatal: Server: The other host asked for " + outside + notServed},
      // A path travels typed: an empty one does not even decode.
      {"an empty root", refusal("dumpArchive", std::pair<std::string, Unit>("", {})),
       "Fatal: Server: input_value: bad path: empty"},
      {"a root climbing out", refusal("dumpArchive", std::pair<std::string, Unit>(root + "/../outside", {})),
       "Fatal: Server: The other host asked for " + root + "/../outside" + notServed},
      {"mkdir elsewhere", refusal("mkdir", Mkdir(root, {outside, name})),
       "Fatal: Server: The other host asked for " + outside + notInRoot},
      {"symlink elsewhere", refusal("makeSymlink", Symlink(root, {outside, name, "/etc/passwd"})),
       "Fatal: Server: The other host asked for " + outside + notInRoot},
      {"delete elsewhere", refusal("delete", Delete(root, {outside, Path::fromString("secret")})),
       "Fatal: Server: The other host asked for " + outside + notInRoot},
      {"working dir climbing out", refusal("mkdir", Mkdir(root, {root + "/..", name})),
       "Fatal: Server: The other host asked for " + root + "/.." + notInRoot},
  };
  // The requests were already sent and answered, one after another, while the table was being
  // built; this loop only compares.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  // Names and paths that could leave the replica do not even decode.
  for (std::string bad : {std::string("../outside/secret"), std::string("a/../../outside"), std::string("/etc/passwd"),
                          std::string("a\0b", 3), std::string("")}) {
    // The path is sent as a plain std::string, so it reaches the server as it stands. The explicit
    // length of 3 in the table keeps the zero byte inside "a\0b".
    std::string got = refusal("translatePath", std::pair<std::string, std::string>(root, bad));
    EXPECT_EQ(got.rfind("Fatal: Server: ", 0), 0u) << bad << ": " << got;
  }
  EXPECT_EQ(refusal("noSuchCommand", 0),
            "Fatal: Server: Unknown remote command noSuchCommand (is the other host running the same version of "
            "duplia?)");
  EXPECT_EQ(refusal("mkdir", std::string("not the argument type")).rfind("Fatal: Server: input_value", 0), 0u);

  // The file still has its text and is still the only entry, so the refused mkdir, symlink and
  // delete left no trace outside.
  EXPECT_EQ(TestSupport::readFile(outside + "/secret"), "keep out");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  // Still serving.
  EXPECT_EQ(canonize(replica), root);
}

TEST_F(ServerProcess, ABrokenFramingEndsTheServerWithItsMessage) {
  // An oversized length: the server stops without trying to allocate it.
  std::string bytes = std::string("\x05\0\0\0", 4) + std::string("\xF0\xFF\xFF\xFF", 4);
  // Written straight to the pipe, past the client's own framing. The last four bytes, read as
  // little-endian, are 0xFFFFFFF0, the 4294967280 of the expected message.
  ASSERT_EQ(write(toServer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  int status = 0;
  // The test's end of the input is still open, so the server has to stop of its own accord for
  // this to return.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child is reaped; TearDown must not wait for it again.
  pid = -1;
  // An ordinary exit is wanted, not death by a signal, and with a non-zero status.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(TestSupport::readFile(errFile).find("Received a packet of 4294967280 bytes"), std::string::npos)
      << TestSupport::readFile(errFile);
}

}  // namespace
