// The wire protocol over real descriptors: socket pairs inside the test, and a forked
// process on the other end where a peer must die.
#include "remote/Wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "remote/Lwt_unix.h"
#include "remote/Remote.h"
#include "startup/Trace.h"
#include "support/PromiseText.h"
#include "support/TestSupport.h"

namespace {

using Remote::Bytes;
using Remote::WireConnection;

using TestSupport::failureText;

// Lowest byte first, whatever the machine's own order: 258 becomes the bytes 2, 1, 0, 0.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Promises the echo handler has handed out and nobody has answered. With both ends in one process
// a test can wake them directly, and Linked empties the list after each test.
std::vector<Lwt::Promise<std::string>> parkedEchoes;

// The failures take different roads on purpose of coverage: two are thrown from the handler and
// one comes back as a failed promise. All three must reach the caller as error replies, and an
// exception that is neither Transient nor Fatal gets the command's name put in front.
struct WireCommands {
  // Echoes its argument, parks it for the test to answer, or fails as asked.
  Remote::ServerCmd<std::string, std::string> echo = Remote::declareServerCmd<std::string, std::string>(
      "wiretestEcho", [](Remote::Connection&, std::string s) -> Lwt::Promise<std::string> {
        if (s == "park") {
          parkedEchoes.push_back(Lwt::wait<std::string>());
          return parkedEchoes.back();
        }
        if (s == "transient") throw Util::Transient("busy");
        if (s == "fatal") return Lwt::fail<std::string>(Util::Fatal("broken"));
        if (s == "bug") throw std::invalid_argument("Name.fromString(empty string)");
        return Lwt::return_(s);
      });
};

// Declares the command on the first call and keeps it for the whole process. Fixtures call it
// before any request can arrive, and the process test calls it before forking so that the child
// knows it too.
WireCommands& commands() {
  static WireCommands c;
  return c;
}

// Two descriptors joined to each other; both closed at the end.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void closeEnd(int i) {
    close(fd[i]);
    // Marks the end as closed, so the destructor does not close a number that may since belong to
    // another descriptor.
    fd[i] = -1;
  }
};

// Runs the loop until p has finished or nothing is left to do for a few turns.
template <class T>
void runUntilFinished(const Lwt::Promise<T>& p, int maxTurns = 100000) {
  // Stops silently after maxTurns, and leaves a failure inside p instead of throwing it as
  // run_until_resolved does. Callers therefore check p afterwards, often with failureText.
  for (int i = 0; i < maxTurns && p.isSleeping(); ++i) Lwt_unix::detail::turn();
}

// Reads what the raw end has received so far (without blocking for long).
std::string drain(int fd, size_t atLeast) {
  std::string got;
  while (got.size() < atLeast) {
    // Waits through the event loop, because the connection under test runs on this same thread and
    // needs turns to write its output. One read may return more than atLeast bytes, so surplus
    // output shows up in the caller's comparison; an end of stream returns less.
    Lwt::Promise<void> ready = Lwt_unix::wait_readable(fd);
    Lwt_unix::run_until_resolved(ready);
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    // A non-blocking descriptor reports EAGAIN while its buffer is full. The event loop gets no
    // turns during this wait, so when the reader lives in this process the bytes must fit in the
    // socket's buffer.
    if (n < 0 && errno == EAGAIN) {
      usleep(1000);
      continue;
    }
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// A packet as it travels: length, then tag and value.
std::string packet(const std::string& tag, const std::string& value) {
  // The length counts tag and value but not itself: packet("xyz", "abc") is 6, 0, 0, 0 and then
  // xyzabc.
  return le32(static_cast<uint32_t>(tag.size() + value.size())) + tag + value;
}
// Requests and replies share the tag rsp for their headers; the encoded value tells them apart.
std::string headerPacket(const Remote::Header& h) { return packet("rsp", Marshal::encode(h, false)); }
// The id stands bare in front of the two packets and is in neither length. An id of 0 is the write
// token instead, with nothing after it.
std::string requestBytes(uint32_t id, const std::string& command, const std::string& argsValue) {
  return le32(id) + headerPacket(Remote::Request{command}) + packet(command + "-args", argsValue);
}

// A client and a server connected the way a real connection starts: the server holds
// the write permission, sends the header and hands the permission over.
struct Linked : ::testing::Test {
  SocketPair pair;
  std::shared_ptr<WireConnection> client, server;
  Lwt::Promise<void> clientLoop, serverLoop;

  void SetUp() override {
    commands();
    server = WireConnection::create(pair.fd[1], pair.fd[1], true);
    server->enqueueMessage({Remote::chunkOf("Duplia 2.17\n")});
    serverLoop = server->startReader();
    client = WireConnection::create(pair.fd[0], pair.fd[0], false);
    char header[12];
    // The 12 bytes of the header are not a message, so they must be taken before startReader; the
    // reader would take their first four bytes for an id.
    Lwt::Promise<void> got = client->grab(header, 12);
    Lwt_unix::run_until_resolved(got);
    ASSERT_EQ(std::string(header, 12), "Duplia 2.17\n");
    clientLoop = client->startReader();
  }
  void TearDown() override {
    // Ending the stream lets both loops finish, so nothing is left in the event loop.
    pair.closeEnd(0);
    runUntilFinished(serverLoop);
    EXPECT_EQ(failureText(serverLoop), "Fatal: Lost connection with the server");
    // Handlers still waiting on a parked echo are released with an empty answer. Clearing the list
    // matters as well, since the next test may count its entries.
    for (auto& p : parkedEchoes)
      if (p.isSleeping()) Lwt::wakeup(p, std::string());
    parkedEchoes.clear();
    pair.closeEnd(1);
    runUntilFinished(clientLoop);
    Lwt_unix::run_until_resolved(Lwt_unix::sleep_for(0.0));
  }
  // Suits only requests that should succeed, as a failed one throws here; the tests of error
  // replies hold the promise themselves.
  std::string echo(const std::string& s) {
    Lwt::Promise<std::string> r = commands().echo(*client, s);
    return Lwt_unix::run_until_resolved(r);
  }
};

TEST_F(Linked, RequestsAndRepliesWithFlowControlAndAfterNegotiation) {
  EXPECT_TRUE(client->flowControl());
  EXPECT_EQ(echo("hello"), "hello");
  // Several requests at once; the server answers a parked one last.
  Lwt::Promise<std::string> parked = commands().echo(*client, "park");
  std::vector<Lwt::Promise<std::string>> many;
  for (int i = 0; i < 50; ++i) many.push_back(commands().echo(*client, "n" + std::to_string(i)));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Lwt_unix::run_until_resolved(many[i]), "n" + std::to_string(i));
  // Fifty later requests have been answered while this one still waits, so a slow handler does not
  // hold up the others.
  EXPECT_TRUE(parked.isSleeping());
  ASSERT_EQ(parkedEchoes.size(), 1u);
  Lwt::wakeup(parkedEchoes[0], std::string("late"));
  EXPECT_EQ(Lwt_unix::run_until_resolved(parked), "late");

  Lwt::Promise<void> negotiated = Remote::negotiateFlowControl(client);
  Lwt_unix::run_until_resolved(negotiated);
  EXPECT_FALSE(client->flowControl());
  EXPECT_FALSE(server->flowControl());
  // Under flow control the permission belongs to one end at a time. Both ends being able to write
  // at once shows that the negotiation took effect on each side.
  EXPECT_TRUE(client->canWrite());
  EXPECT_TRUE(server->canWrite());
  EXPECT_EQ(echo("after"), "after");
  // Each reply must remove the entry of its request; one left behind would show here.
  EXPECT_EQ(client->pendingReplies(), 0u);
}

TEST_F(Linked, ErrorRepliesBecomeTheCallersErrors) {
  Lwt::Promise<void> negotiated = Remote::negotiateFlowControl(client);
  Lwt_unix::run_until_resolved(negotiated);
  struct Case {
    std::string arg, error;
  };
  // A transient error keeps its text, a fatal one gains the prefix "Server: ", and any other
  // exception turns fatal with the command named.
  const Case cases[] = {
      {"transient", "Transient: busy"},
      {"fatal", "Fatal: Server: broken"},
      {"bug", "Fatal: Server: Remote command wiretestEcho failed: Name.fromString(empty string)"},
  };
  for (const Case& c : cases) {
    Lwt::Promise<std::string> r = commands().echo(*client, c.arg);
    runUntilFinished(r);
    EXPECT_EQ(failureText(r), c.error) << c.arg;
  }
  // The server went on serving.
  EXPECT_EQ(echo("still there"), "still there");
}

TEST_F(Linked, LargeValuesCrossWholeInBothDirections) {
  std::string big(5 * 1024 * 1024 + 7, '\0');
  // A varying pattern makes a lost, repeated or misplaced piece show in the comparison, which a
  // constant fill would hide. For i = 1 the product shifted by 13 is 324027, whose low byte is
  // 187.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  EXPECT_EQ(echo(big), big);
  Lwt::Promise<void> negotiated = Remote::negotiateFlowControl(client);
  Lwt_unix::run_until_resolved(negotiated);
  // The small request is issued before the big one is answered, so the replies must be kept apart
  // and each reach its own caller.
  std::vector<Lwt::Promise<std::string>> both = {commands().echo(*client, big), commands().echo(*client, "small")};
  EXPECT_EQ(Lwt_unix::run_until_resolved(both[0]), big);
  EXPECT_EQ(Lwt_unix::run_until_resolved(both[1]), "small");
}

TEST_F(Linked, DebugLinesOfOneRoundTrip) {
  Lwt::Promise<void> negotiated = Remote::negotiateFlowControl(client);
  Lwt_unix::run_until_resolved(negotiated);
  // Switched on after the negotiation, so that the captured text belongs to the echo alone.
  TestSupport::PrefGuard debug(Trace::debugPref, Prefs::StringList{"remote"});
  TestSupport::CaptureFd err(2);
  EXPECT_EQ(echo("x"), "x");
  std::string text = err.finish();
  // The ids depend on earlier tests, so only the text before them is compared. The name is shown
  // cut to ten characters: wiretestEc and three dots.
  for (const char* line : {"[remote] Message received (id: ", "[remote] Sending result (id: ",
                           "[remote] receive 'wiretestEc...' ", "[remote] Waiting for next message\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
}

// ---------------------------------------------------------------- one real end, one raw end

struct RawPeer : ::testing::Test {
  SocketPair pair;
  std::shared_ptr<WireConnection> conn;
  Lwt::Promise<void> loop;
  void SetUp() override { commands(); }
  // Separate from SetUp because each test chooses whether its end begins with the permission. A
  // test that never calls this leaves loop unset, which is why TearDown asks valid() first.
  void start(bool canWrite) {
    conn = WireConnection::create(pair.fd[0], pair.fd[0], canWrite);
    loop = conn->startReader();
  }
  void TearDown() override {
    if (pair.fd[1] >= 0) pair.closeEnd(1);
    if (loop.valid()) runUntilFinished(loop);
    Lwt_unix::run_until_resolved(Lwt_unix::sleep_for(0.0));
  }
  std::string receive(size_t n) { return drain(pair.fd[1], n); }
};

TEST_F(RawPeer, RequestsOfOneTurnLeaveTogetherFollowedByOneWriteToken) {
  start(true);
  // The next id is 999999999 and the one after it 2: the counter wraps, and it skips 0 because
  // that value is the write token.
  Remote::setMessageIdCounterForTests(999999998);
  Lwt::Promise<std::string> a = commands().echo(*conn, "a");
  Lwt::Promise<std::string> b = commands().echo(*conn, "b");
  std::string one = requestBytes(999999999, "wiretestEcho", Marshal::encode(std::string("a"), false));
  std::string two = requestBytes(2, "wiretestEcho", Marshal::encode(std::string("b"), false));
  std::string got = receive(one.size() + two.size() + 4);
  // Exact equality proves that one token follows both requests, not one after each. With the token
  // gone, canWrite is false and tokens reads -1.
  EXPECT_EQ(got, one + two + le32(0));
  EXPECT_FALSE(conn->canWrite());
  EXPECT_EQ(conn->tokens(), -1);

  // Replies in the other order, then the permission back.
  writeAll(pair.fd[1], le32(2) + headerPacket(Remote::Result{}) +
                           packet("wiretestEcho-res", Marshal::encode(std::string("B"), false)));
  writeAll(pair.fd[1], le32(999999999) + headerPacket(Remote::TransientError{"no"}) + le32(0));
  EXPECT_EQ(Lwt_unix::run_until_resolved(b), "B");
  runUntilFinished(a);
  EXPECT_EQ(failureText(a), "Transient: no");
  // The token comes after the last reply and resolves no promise of its own, so the loop is given
  // 10 ms to read it.
  runUntilFinished(Lwt_unix::sleep_for(0.01));
  EXPECT_TRUE(conn->canWrite());
  EXPECT_EQ(conn->tokens(), 1);
}

TEST_F(RawPeer, AWriteTokenWithoutFlowControlIsIgnored) {
  start(true);
  conn->disableFlowControl();
  // With flow control on, a token that arrives while the permission is held ends the loop, as the
  // broken stream cases show.
  writeAll(pair.fd[1], le32(0) + le32(0));
  Lwt::Promise<std::string> r = commands().echo(*conn, "q");
  std::string request = receive(1);
  ASSERT_GE(request.size(), 4u);
  // The id depends on how many requests ran before, so it is read from the request, lowest byte
  // first. The top byte is widened to unsigned before the shift, since 128 or more shifted by 24
  // does not fit in an int.
  uint32_t id = static_cast<uint8_t>(request[0]) | static_cast<uint8_t>(request[1]) << 8 |
                static_cast<uint8_t>(request[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(request[3])) << 24;
  writeAll(pair.fd[1], le32(id) + headerPacket(Remote::Result{}) +
                           packet("wiretestEcho-res", Marshal::encode(std::string("Q"), false)));
  EXPECT_EQ(Lwt_unix::run_until_resolved(r), "Q");
  EXPECT_TRUE(conn->canWrite());
  EXPECT_TRUE(loop.isSleeping());
}

TEST_F(RawPeer, HostileRequestsGetErrorRepliesAndTheServerGoesOn) {
  start(true);
  // Without flow control no token follows a reply, so the replies can be compared byte for byte.
  conn->disableFlowControl();
  struct Case {
    std::string request, reply;
  };
  auto fatalReply = [](uint32_t id, const std::string& text) {
    return le32(id) + headerPacket(Remote::FatalError{text});
  };
  // All cases use one connection, so the arguments of a refused request must be consumed too or
  // the next case would start in the middle of them. In the third, the packet has 14 bytes and the
  // expected tag 17, so the message shows the whole packet.
  const Case cases[] = {
      {requestBytes(7, "wiretestNoSuchCommand", Marshal::encode(0, false)),
       fatalReply(7, "Unknown remote command wiretestNoSuchCommand (is the other host running the same version of "
                     "duplia?)")},
      {requestBytes(8, "wiretestEcho", "garbage"),
       fatalReply(8, "input_value: bad header")},
      {le32(9) + headerPacket(Remote::Request{"wiretestEcho"}) + packet("wiretestOther", "x"),
       fatalReply(9, "[safeUnmarshal] expected wiretestEcho-args but got wiretestOtherx")},
      {requestBytes(10, "wiretestEcho", Marshal::encode(std::string("ok"), false)),
       le32(10) + headerPacket(Remote::Result{}) + packet("wiretestEcho-res", Marshal::encode(std::string("ok"), false))},
  };
  for (const Case& c : cases) {
    writeAll(pair.fd[1], c.request);
    std::string got = receive(c.reply.size());
    // The value encoding's message for garbage is its own; only its class matters here.
    if (c.reply.find("bad header") != std::string::npos) {
      EXPECT_EQ(got.substr(0, 4), le32(8));
      EXPECT_NE(got.find("input_value"), std::string::npos) << got;
      continue;
    }
    EXPECT_EQ(got, c.reply);
  }
  EXPECT_TRUE(loop.isSleeping());
}

TEST_F(RawPeer, ABrokenStreamEndsTheLoopWithItsMessage) {
  struct Case {
    std::string name, bytes, error;
  };
  // A bad length is refused before any content arrives: 0xFFFFFFF0 is 4294967280, above the limit
  // of 1 GiB. For the wrong tag, the message shows only as many bytes as rsp has, so xyzabc is
  // reported as xyz.
  const Case cases[] = {
      {"end of stream", "", "Fatal: Lost connection with the server"},
      {"cut inside a message", le32(5) + le32(40) + "rsp", "Fatal: Lost connection with the server"},
      {"oversized length", le32(5) + le32(0xFFFFFFF0u),
       "Fatal: Received a packet of 4294967280 bytes from the other host, more than the 1073741824 allowed: the "
       "connection is corrupt"},
      {"empty packet", le32(5) + le32(0), "Fatal: Received an empty packet from the other host: the connection is corrupt"},
      {"reply to nobody", le32(77) + headerPacket(Remote::TransientError{"x"}),
       "Fatal: Received a reply to an unknown request (id: 77): the connection is corrupt"},
      {"not a header", le32(5) + packet("xyz", "abc"), "Fatal: [safeUnmarshal] expected rsp but got xyz"},
      // The first token hands the permission back, the second comes while it is held.
      {"token while holding the permission", le32(0) + le32(0),
       "Fatal: Received the write permission from the other host while holding it: the connection is corrupt"},
  };
  // The request left pending must not carry the id that a case answers as unknown,
  // whatever number earlier tests in this process brought the counter to.
  TestSupport::GlobalSnapshot snapshot;
  for (const Case& c : cases) {
    // The pending request gets an id just above 1000, well away from 77.
    Remote::setMessageIdCounterForTests(1000);
    SocketPair p;
    auto conn2 = WireConnection::create(p.fd[0], p.fd[0], true);
    Lwt::Promise<void> loop2 = conn2->startReader();
    Lwt::Promise<std::string> waiting = commands().echo(*conn2, "never answered");
    writeAll(p.fd[1], c.bytes);
    // Only the cases about a lost connection end the stream. In the others the loop must stop
    // because of the bytes alone, with the peer still connected.
    if (c.error.find("Lost connection") != std::string::npos) p.closeEnd(1);
    runUntilFinished(loop2);
    EXPECT_EQ(failureText(loop2), c.error) << c.name;
    // The error goes to the loop's promise; a request without a reply is not failed along with it.
    EXPECT_TRUE(waiting.isSleeping()) << c.name;
    Lwt_unix::run_until_resolved(Lwt_unix::sleep_for(0.0));
  }
}

TEST_F(RawPeer, AHugeClaimedLengthAllocatesOnlyWhatArrives) {
  start(true);
  // 1 GiB announced, a few bytes sent: the reader waits for more without having
  // reserved the gigabyte.
  writeAll(pair.fd[1], le32(5) + le32(Remote::maxPacketLength) + "rspabc");
  runUntilFinished(Lwt_unix::sleep_for(0.05));
  EXPECT_TRUE(loop.isSleeping());
  pair.closeEnd(1);
  runUntilFinished(loop);
  EXPECT_EQ(failureText(loop), "Fatal: Lost connection with the server");
}

// A remote shell that writes into a 64 KB pipe faster than this end reads keeps what
// does not fit in a buffer it grows by copying: the wire asks its pipes for a megabyte.
TEST(WirePipes, BothPipesOfAConnectionAreAskedToHoldAMegabyte) {
  int probe[2];
  ASSERT_EQ(pipe(probe), 0);
  // The system may limit how large an ordinary user's pipe can grow. A scratch pipe finds that out
  // first, so such a limit skips the test instead of failing it.
  bool allowed = fcntl(probe[1], F_SETPIPE_SZ, 1 << 20) >= 0;
  close(probe[0]);
  close(probe[1]);
  if (!allowed) GTEST_SKIP() << "this user may not give a pipe a megabyte (fs.pipe-max-size)";
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // The pipe starts out smaller, so the megabyte seen below must come from create.
  ASSERT_LT(fcntl(in[0], F_GETPIPE_SZ), 1 << 20);
  {
    auto conn = WireConnection::create(in[0], out[1], true);
    // Capacity belongs to the pipe as a whole, so it can be set and read from whichever end the
    // connection holds.
    EXPECT_EQ(fcntl(in[0], F_GETPIPE_SZ), 1 << 20);
    EXPECT_EQ(fcntl(out[1], F_GETPIPE_SZ), 1 << 20);
  }
  for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

TEST(WireEscape, BytesAsDebugOutputAndMessagesShowThem) {
  // Bytes without a short escape appear as three decimal digits, not octal: 0xff becomes \255,
  // where octal would give \377.
  EXPECT_EQ(Remote::escapeBytes(std::string("a\\b\"c\n\t\r\b\x01\xff", 11)), "a\\\\b\\\"c\\n\\t\\r\\b\\001\\255");
}

// ---------------------------------------------------------------- a real process on the other end

TEST(WireProcess, APeerKilledMidRequestEndsTheLoop) {
  commands();
  SocketPair pair;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pair.fd[0]);
    auto server = WireConnection::create(pair.fd[1], pair.fd[1], true);
    server->enqueueMessage({Remote::chunkOf("Duplia 2.17\n")});
    Lwt::Promise<void> loop = server->startReader();
    try {
      Lwt_unix::run_until_resolved(loop);
    } catch (...) {
    }
    // Leaves without running the exit handlers and test reporting copied from the parent.
    _exit(0);
  }
  // The parent's copy of the server's end must go, or the stream would stay open after the child's
  // death and the loop would never see its end.
  pair.closeEnd(1);
  auto client = WireConnection::create(pair.fd[0], pair.fd[0], false);
  char header[12];
  Lwt::Promise<void> got = client->grab(header, 12);
  Lwt_unix::run_until_resolved(got);
  Lwt::Promise<void> loop = client->startReader();
  Lwt::Promise<void> negotiated = Remote::negotiateFlowControl(client);
  Lwt_unix::run_until_resolved(negotiated);
  Lwt::Promise<std::string> answered = commands().echo(*client, "from the child");
  EXPECT_EQ(Lwt_unix::run_until_resolved(answered), "from the child");

  // This one parks in the child's copy of parkedEchoes, out of the parent's reach, so nothing can
  // answer it.
  Lwt::Promise<std::string> parked = commands().echo(*client, "park");
  // Gives the request 50 ms to leave before the child is killed.
  runUntilFinished(Lwt_unix::sleep_for(0.05));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  runUntilFinished(loop);
  EXPECT_EQ(failureText(loop), "Fatal: Lost connection with the server");
  EXPECT_TRUE(parked.isSleeping());
}

}  // namespace
