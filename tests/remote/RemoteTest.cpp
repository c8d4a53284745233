/*
 * Checks remote commands from the byte level up to whole calls. A call encodes its argument behind
 * a tag, sends it with a message id, and the receiving side dispatches it by command name; the
 * reply carries the same id and either a tagged result or an error. Both ends live in this
 * process, joined by an in-memory pair, so client and server share one command table and a
 * handler's records show local and remote runs alike. The byte tests fix the id counter first,
 * because ids are part of what they compare. The last tests cover the cleanup helper, which works
 * on promises alone.
 */
#include "remote/Remote.h"
#include "remote/Message.h"
#include "remote/Thread.h"

#include <gtest/gtest.h>

#include "support/PromiseText.h"
#include "support/MemoryConnection.h"
#include "support/TestSupport.h"

namespace {

using Remote::Bytes;

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += Util::format("%02X ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Packets are shared and immutable, which lets decoded values point into them instead of copying.
Bytes bytesOf(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

Common::Root localRoot(const std::string& path) { return {Common::Local{}, Fspath::localString2fspath(path)}; }
Common::Root remoteRoot(const std::string& host, const std::string& path) {
  return {Common::RemoteHost{host}, Fspath::localString2fspath(path)};
}

using TestSupport::failureText;

// Turns the outcome into text whose prefix names the error class, so one comparison checks both
// class and message. The two specific classes are caught before std::exception, or they could be
// reported as "other". Finishing without an exception has its own text, so a missing error fails
// the comparison.
template <class F>
std::string thrownText(F&& f) {
  try {
    f();
  } catch (const Util::Fatal& e) {
    return "Fatal: " + e.text();
  } catch (const Util::Transient& e) {
    return "Transient: " + e.text();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "(nothing thrown)";
}

// ---- commands used by the tests, declared as modules do

struct Failure {
  // The probe handler also accepts "park", which leaves the reply pending. A kind it does not
  // recognise is answered with the text's length, as "" is.
  std::string kind;  // "", "transient", "fatal", "other"
  std::string text;
  auto fields() { return std::tie(kind, text); }
  auto fields() const { return std::tie(kind, text); }
};

// The handlers capture this, so the object must stay at its address for as long as they can be
// called. Declaring a name twice is an error, so a test can hold one instance at a time.
struct Commands {
  std::vector<Lwt::Promise<int>> parked;  // replies the test resolves later
  // Answers the length of the text, or fails as asked.
  Remote::ServerCmd<Failure, int> probe = Remote::declareServerCmd<Failure, int>(
      "remotetestProbe", [this](Remote::Connection&, Failure f) -> Lwt::Promise<int> {
        // The transient error is thrown directly while the fatal one comes back as a failed
        // promise, so the two ways a handler can fail are both exercised.
        if (f.kind == "transient") throw Util::Transient(f.text);
        if (f.kind == "fatal") return Lwt::fail<int>(Util::Fatal(f.text));
        if (f.kind == "other") throw std::runtime_error(f.text);
        if (f.kind == "park") {
          // The stored promise and the returned one share their state: waking the stored one later
          // sends the reply.
          parked.push_back(Lwt::wait<int>());
          return parked.back();
        }
        return Lwt::return_(static_cast<int>(f.text.size()));
      });
  std::vector<std::string> hostCalls;
  Remote::HostCmd<std::string, std::string> shout = Remote::declareHostCmd<std::string, std::string>(
      "remotetestShout", [this](std::string s) {
        // Records the text before it is changed, so the log shows what arrived rather than what
        // was answered.
        hostCalls.push_back(s);
        for (char& c : s) c = static_cast<char>(toupper(c));
        return Lwt::return_(s);
      });
  std::vector<std::pair<std::string, int>> rootCalls;
  Remote::RootCmd<int, void> touch =
      Remote::declareRootCmd<int, void>("remotetestTouch", [this](Fspath::Fspath fspath, int n) {
        // The handler sees the path without its host, so a local and a remote run look the same to
        // it.
        rootCalls.emplace_back(fspath.str(), n);
        return Lwt::return_();
      });
  std::vector<Remote::Connection*> twoRootConnections;
  Remote::TwoRootCmd<int, int> relay = Remote::declareRootCmdWithConnection<int, int>(
      "remotetestRelay", [this](Remote::Connection& conn, int n) {
        // Records which end of the pair the handler was given; the two-root test compares these
        // pointers.
        twoRootConnections.push_back(&conn);
        return Lwt::return_(n + 1);
      });
};

// Tests declare commands and tags, add connections and set the id counter; the
// snapshot takes all of it back.
struct RemoteTest : ::testing::Test {
  TestSupport::GlobalSnapshot snapshot;
};
using RemoteCodec = RemoteTest;
using RemoteMessages = RemoteTest;

struct RemoteDispatch : RemoteTest {
  // The snapshot in the base class is built before these commands register and destroyed after
  // they are gone.
  Commands commands;
  std::shared_ptr<TestSupport::MemoryConnection> client, server;
  void SetUp() override {
    std::tie(client, server) = TestSupport::MemoryConnection::makePair();
    // Ids are counted up before use, so the first request of each test has id 2.
    Remote::setMessageIdCounterForTests(1);
  }
};

// ---------------------------------------------------------------- codecs and tags

TEST_F(RemoteCodec, TaggedEncodingIsLengthTagValue) {
  auto codec = Remote::makeTaggedCodec("remotetestTagged", Remote::defaultCodec<std::string>());
  // The second argument holds chunks that follow the value. They stay in the buffer list behind it
  // but are not counted in the encoding's own length: 43 bytes here, against 48 in the flattened
  // text.
  Remote::Encoded e = codec.encode("ab", {Remote::chunkOf("after")});
  std::string flat = Remote::flatten(e.buffers);
  ASSERT_EQ(flat.size(), 4 + 16 + 20 + 3 + 5u);
  EXPECT_EQ(e.length, 4 + 16 + 20 + 3u);
  // The length is little-endian and leaves out its own four bytes: 16 for the tag plus 20 of value
  // header and 3 of value make 39, or hex 27.
  EXPECT_EQ(hex(flat.substr(0, 4)), "27 00 00 00");  // 16 + 23
  EXPECT_EQ(flat.substr(4, 16), "remotetestTagged");
  // The value starts at 4 + 16 + 20 = 40; 22 is hex 20 plus the two letters that follow.
  EXPECT_EQ(hex(flat.substr(20 + 20, 3)), "22 61 62");
  EXPECT_EQ(flat.substr(43), "after");
  // Decoding takes the packet without its length field, hence 39 bytes from offset 4.
  EXPECT_EQ(codec.decode(bytesOf(flat.substr(4, 39))), "ab");
}

TEST_F(RemoteCodec, TagsAreUniqueAndCheckedOnDecoding) {
  // Needed for the last declaration below, which repeats the name of the probe command registered
  // here.
  Commands commands;
  Remote::registerTag("remotetestOnce");
  EXPECT_EQ(thrownText([] { Remote::registerTag("remotetestOnce"); }),
            "Fatal: tag remotetestOnce is already registered");
  // A command whose tag is already taken by someone else.
  Remote::registerTag("remotetestClash-res");
  EXPECT_EQ(thrownText([] {
              Remote::declareServerCmd<int, int>("remotetestClash",
                                                 [](Remote::Connection&, int n) { return Lwt::return_(n); });
            }),
            "Fatal: tag remotetestClash-res is already registered");
  // The repeated name is noticed before its tags are registered; otherwise the error would be
  // about the tag remotetestProbe-args.
  EXPECT_EQ(thrownText([] {
              Remote::declareServerCmd<Failure, int>("remotetestProbe",
                                                     [](Remote::Connection&, Failure) { return Lwt::return_(0); });
            }),
            "other: remote command remotetestProbe is declared twice");

  auto codec = Remote::defaultCodec<int>();
  struct Case {
    std::string packet, error;
  };
  // The message quotes no more of the packet than the expected tag is long. With the five letters
  // of "x-res", a packet starting "x-args" is shown as "x-arg", and a shorter packet is shown
  // whole.
  const Case cases[] = {
      {"x-args" + Marshal::encode(1), "Fatal: [safeUnmarshal] expected x-res but got x-arg"},
      {"x-", "Fatal: [safeUnmarshal] expected x-res but got x-"},
      {"", "Fatal: [safeUnmarshal] expected x-res but got "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thrownText([&] { Remote::safeUnmarshal(codec, "x-res", bytesOf(c.packet)); }), c.error) << c.packet;
  EXPECT_EQ(Remote::safeUnmarshal(codec, "x-res", bytesOf("x-res" + Marshal::encode(7))), 7);
  // The right tag over a damaged value is the value encoding's error.
  EXPECT_EQ(thrownText([&] { Remote::safeUnmarshal(codec, "x-res", bytesOf("x-res" + Marshal::encode(7).substr(0, 10))); }),
            "Fatal: input_value: truncated object");
}

// The unnamed namespace closes after this type because a specialization of Marshal::Traits must be
// declared in a namespace that encloses Marshal.
struct Unsendable {};
}  // namespace

template <>
struct Marshal::Traits<Unsendable> {
  // Stands in for an allocation failure without having to exhaust memory.
  static void write(Writer&, const Unsendable&) { throw std::bad_alloc(); }
  static void read(Reader&, Unsendable&) {}
};

namespace {

TEST_F(RemoteCodec, RunningOutOfMemoryWhileEncodingIsFatal) {
  // The codec has to turn std::bad_alloc into a Fatal; left alone it would show up here as
  // "other".
  EXPECT_EQ(thrownText([] { Remote::defaultCodec<Unsendable>().encode(Unsendable{}, {}); }),
            std::string("Fatal: ") + Remote::tooMuchDataMessage);
  EXPECT_EQ(std::string(Remote::tooMuchDataMessage),
            "Trying to transfer too much data in one go.\nIf this happens during update detection, try to\n"
            "synchronize smaller pieces of the replica first\nusing the \"path\" directive.");
}

TEST_F(RemoteCodec, TransferInstructionsTravelRawAndDecodeWithoutCopying) {
  auto codec = Remote::transferInstructionCodec();
  Bytes file = bytesOf("..abcdef..");
  // The chunk is a window on the file: offset 2 and length 6 select "abcdef" and skip the dots on
  // both sides.
  Remote::Encoded e = codec.encode(Remote::TransferInstruction{0x01020304, Remote::Chunk{file, 2, 6}}, {});
  // No value header here: the id goes out as four raw little-endian bytes, followed directly by
  // the data, 4 + 6 = 10 bytes.
  EXPECT_EQ(hex(Remote::flatten(e.buffers)), "04 03 02 01 61 62 63 64 65 66");
  EXPECT_EQ(e.length, 10u);
  EXPECT_EQ(e.buffers.back().bytes.get(), file.get());  // the file's bytes are not copied either

  Bytes packet = bytesOf("processTransferInstruction-args" + Remote::flatten(e.buffers));
  auto back = Remote::safeUnmarshal(codec, "processTransferInstruction-args", packet);
  EXPECT_EQ(back.id, 0x01020304);
  EXPECT_EQ(back.data.view(), "abcdef");
  // The decoded data shares ownership of the packet, so the view stays valid after the caller
  // drops its own pointer.
  EXPECT_EQ(back.data.bytes.get(), packet.get());
  // An empty chunk is legal; a packet without its id is not.
  EXPECT_EQ(codec.decode(bytesOf(std::string("\x05\0\0\0", 4)), 0).data.length, 0u);
  // The second argument of decode is where the value starts. Skipping the three letters of "tag"
  // leaves two bytes, too few for the four-byte id.
  EXPECT_EQ(thrownText([&] { codec.decode(bytesOf(std::string("tag\x05\0", 5)), 3); }),
            "Fatal: Remote: transfer instruction without its transfer id");
}

// ---------------------------------------------------------------- messages

TEST_F(RemoteMessages, RequestBytesOnAFreshProcess) {
  Remote::setMessageIdCounterForTests(1);
  // The flattened request is, in order: id (4 bytes), length (4), "rsp", the encoded header,
  // length (4), then the tagged argument. The offsets below follow from that: the header packet
  // starts at 8 and ends at 8 + 29 = 37, and the argument packet starts at 41 and ends at 41 + 30
  // = 71.
  auto args = Remote::taggedEncoding("find-args", Remote::defaultCodec<std::vector<int>>().encode({}, {}), {});
  std::string m = Remote::flatten(Remote::requestMessage(Remote::newMessageId(), "find", args).buffers);
  EXPECT_EQ(hex(m.substr(0, 4)), "02 00 00 00");
  EXPECT_EQ(hex(m.substr(4, 4)), "1D 00 00 00");  // 3 + 20 + 6
  EXPECT_EQ(m.substr(8, 3), "rsp");
  EXPECT_EQ(hex(m.substr(11, 4)), "84 95 A6 BE");
  // 92 is a one-field block with tag 2, which marks a request, and 24 announces the four letters
  // of the command name.
  EXPECT_EQ(hex(m.substr(31, 6)), "92 24 66 69 6E 64");
  EXPECT_EQ(hex(m.substr(37, 4)), "1E 00 00 00");  // 9 + 20 + 1
  EXPECT_EQ(m.substr(41, 9), "find-args");
  // After the tag (41 to 49) and the value header (50 to 69), one byte is left: 40, the empty
  // list.
  EXPECT_EQ(hex(m.substr(70)), "40");
  EXPECT_EQ(m.size(), 71u);

  Remote::Message parsed = Remote::parseMessage(m);
  EXPECT_EQ(parsed.id, 2);
  EXPECT_EQ(parsed.header, Remote::Header(Remote::Request{"find"}));
  EXPECT_EQ(*parsed.packet, "find-args" + Marshal::encode(std::vector<int>{}));
  // Fifty bytes end just after the tag "find-args", while the second length still promises 30
  // bytes from offset 41.
  EXPECT_EQ(thrownText([&] { Remote::parseMessage(m.substr(0, 50)); }), "Fatal: Remote: message cut short");
  EXPECT_EQ(thrownText([&] { Remote::parseMessage(m + "x"); }), "Fatal: Remote: trailing bytes after a message");
}

TEST_F(RemoteMessages, IdsWrapBeforeOneBillion) {
  // One more step reaches the largest id, 999999999. The next is 2, the same id a fresh process
  // starts with, so the wrap hands out neither 0 nor 1.
  Remote::setMessageIdCounterForTests(999999998);
  EXPECT_EQ(Remote::newMessageId(), 999999999);
  EXPECT_EQ(Remote::newMessageId(), 2);
  EXPECT_EQ(Remote::newMessageId(), 3);
}

TEST_F(RemoteMessages, RepliesMapToTheClientsErrors) {
  Bytes packet = bytesOf("x-res" + Marshal::encode(1));
  // Comparing shared pointers checks that a normal reply hands back the very packet it was given.
  EXPECT_EQ(Remote::resultOfReply(Remote::Result{}, packet), packet);
  // Error replies have no packet, so null must be accepted. The "Server: " prefix is added to
  // fatal errors and not to transient ones.
  EXPECT_EQ(thrownText([] { Remote::resultOfReply(Remote::TransientError{"t"}, nullptr); }), "Transient: t");
  EXPECT_EQ(thrownText([] { Remote::resultOfReply(Remote::FatalError{"f"}, nullptr); }), "Fatal: Server: f");
}

// ---------------------------------------------------------------- dispatch through the in-memory pair

TEST_F(RemoteDispatch, NormalReplyCarriesTheResult) {
  Lwt::Promise<int> p = commands.probe(*client, Failure{"", "four"});
  // The pair delivers at once: the handler and its reply have both run by the time the call
  // returns.
  ASSERT_TRUE(p.isResolved());
  EXPECT_EQ(p.value(), 4);

  ASSERT_EQ(client->sent().size(), 1u);
  Remote::Message request = Remote::parseMessage(client->sent()[0]);
  EXPECT_EQ(request.id, 2);
  EXPECT_EQ(request.header, Remote::Header(Remote::Request{"remotetestProbe"}));
  EXPECT_EQ(request.packet->substr(0, 20), "remotetestProbe-args");

  ASSERT_EQ(server->sent().size(), 1u);
  const std::string& reply = server->sent()[0];
  EXPECT_EQ(hex(reply.substr(0, 4)), "02 00 00 00");
  // 3 + 20 + 1 = 24, or hex 18: a plain result header is a single byte, the 40 found at offset 31.
  EXPECT_EQ(hex(reply.substr(4, 4)), "18 00 00 00");  // "rsp", header, Result
  EXPECT_EQ(hex(reply.substr(31, 1)), "40");
  // The result packet starts at 32 with its four-byte length, so its tag is at 36. The last byte,
  // 44, is hex 40 plus the answer 4.
  EXPECT_EQ(reply.substr(36, 19), "remotetestProbe-res");
  EXPECT_EQ(hex(reply.substr(reply.size() - 1)), "44");
}

TEST_F(RemoteDispatch, ErrorRepliesCarryTheText) {
  struct Case {
    Failure failure;
    std::string clientSees;
    std::string headerBytes;
  };
  const Case cases[] = {
      {{"transient", "disk full"}, "Transient: disk full", "90 29 " + hex("disk full")},
      {{"fatal", "boom"}, "Fatal: Server: boom", "91 24 " + hex("boom")},
  };
  for (const auto& c : cases) {
    // The connection's log grows across the cases, so each case counts from where the one before
    // it stopped.
    size_t before = server->sent().size();
    Lwt::Promise<int> p = commands.probe(*client, c.failure);
    EXPECT_EQ(failureText(p), c.clientSees);
    ASSERT_EQ(server->sent().size(), before + 1);
    Remote::Message reply = Remote::parseMessage(server->sent().back());
    EXPECT_EQ(reply.packet, nullptr);  // an error reply has no second packet
    const std::string& bytes = server->sent().back();
    // Taken to the end of the message, so it also shows that nothing follows the header. 90 and 91
    // are one-field blocks whose tags 0 and 1 tell transient from fatal.
    EXPECT_EQ(hex(bytes.substr(31)), c.headerBytes) << c.clientSees;
  }
}

TEST_F(RemoteDispatch, RepliesMayComeLater) {
  Lwt::Promise<int> p1 = commands.probe(*client, Failure{"park", ""});
  Lwt::Promise<int> p2 = commands.probe(*client, Failure{"park", ""});
  EXPECT_TRUE(p1.isSleeping());
  EXPECT_TRUE(p2.isSleeping());
  ASSERT_EQ(commands.parked.size(), 2u);
  // Answer the second request first: ids keep the replies apart.
  Lwt::wakeup(commands.parked[1], 22);
  EXPECT_TRUE(p1.isSleeping());
  EXPECT_EQ(p2.value(), 22);
  Lwt::wakeup(commands.parked[0], 11);
  EXPECT_EQ(p1.value(), 11);
  // Replies go out in the order they are resolved: the second request, id 3, is answered before
  // the first, id 2.
  EXPECT_EQ(Remote::parseMessage(server->sent()[0]).id, 3);
  EXPECT_EQ(Remote::parseMessage(server->sent()[1]).id, 2);
}

TEST_F(RemoteDispatch, ServerSideFailuresOutsideTheTwoClassesAreFatalReplies) {
  // A fault of a handler, or a command this build does not know, must not end a
  // server that a peer can feed: both come back as fatal error replies.
  Bytes packet = bytesOf(Remote::flatten(
      Remote::taggedEncoding("remotetestProbe-args", Remote::defaultCodec<Failure>().encode({"other", "bug"}, {}), {})
          .buffers)
                             .substr(4));
  // Calling dispatch directly skips the connection. The packet begins at its tag because the four
  // length bytes were cut off above. The promise resolves with an error header instead of failing,
  // so the caller has a reply to send.
  Lwt::Promise<Remote::Reply> r = Remote::dispatch(*server, "remotetestProbe", packet);
  ASSERT_TRUE(r.isResolved());
  EXPECT_EQ(r.value().header, Remote::Header(Remote::FatalError{"Remote command remotetestProbe failed: bug"}));
  // The lookup by name already fails, so it makes no difference that the packet belongs to another
  // command.
  Lwt::Promise<Remote::Reply> unknown = Remote::dispatch(*server, "remotetestNoSuchCommand", packet);
  ASSERT_TRUE(unknown.isResolved());
  EXPECT_EQ(unknown.value().header,
            Remote::Header(Remote::FatalError{
                "Unknown remote command remotetestNoSuchCommand (is the other host running the same version of "
                "duplia?)"}));
}

TEST_F(RemoteDispatch, TagMismatchComesBackAsServerFatal) {
  // A peer that sends arguments under another command's tag (of the same length).
  auto wrong = Remote::taggedEncoding("remotetestRelay-args", Remote::defaultCodec<int>().encode(1, {}), {});
  // Sending by hand gets past the typed command, which would have put on the right tag. Equal tag
  // lengths let the message quote the whole wrong tag.
  Lwt::Promise<Bytes> p = client->sendRequest("remotetestProbe", wrong);
  EXPECT_EQ(failureText(p),
            "Fatal: Server: [safeUnmarshal] expected remotetestProbe-args but got remotetestRelay-args");
}

TEST_F(RemoteDispatch, HostCommandRunsLocallyForTheEmptyHost) {
  Remote::addHostConnection("alpha", client);
  auto other = TestSupport::MemoryConnection::makePair();
  Remote::addHostConnection("beta", other.first);
  auto& c = commands;
  c.hostCalls.clear();

  // An empty host name calls the handler directly, which the two empty logs below confirm.
  EXPECT_EQ(c.shout("", "local").value(), "LOCAL");
  EXPECT_TRUE(client->sent().empty());
  EXPECT_TRUE(other.first->sent().empty());

  EXPECT_EQ(c.shout("alpha", "far").value(), "FAR");
  EXPECT_EQ(client->sent().size(), 1u);
  EXPECT_EQ(c.shout("beta", "farther").value(), "FARTHER");
  EXPECT_EQ(other.first->sent().size(), 1u);
  // Still one: the request for beta must not have gone through alpha's connection.
  EXPECT_EQ(client->sent().size(), 1u);
  EXPECT_EQ(c.hostCalls, (std::vector<std::string>{"local", "far", "farther"}));

  // An unknown host is reported through the failed promise, not by an exception from the call
  // itself.
  EXPECT_EQ(failureText(c.shout("gamma", "x")), "Fatal: Remote.hostConnection");
  Remote::removeHostConnection("alpha");
  Remote::removeHostConnection("beta");
}

TEST_F(RemoteDispatch, RootCommandPassesThePathAlong) {
  Remote::addHostConnection("alpha", client);
  auto& c = commands;
  c.rootCalls.clear();
  // A local root needs neither a connection nor a registered served root.
  Lwt::Promise<void> local = c.touch(localRoot("/here"), 1);
  EXPECT_TRUE(local.isResolved());
  EXPECT_TRUE(client->sent().empty());
  Remote::registerServedRoot(Fspath::localString2fspath("/there"));  // as canonizing it on the server would
  Lwt::Promise<void> remote = c.touch(remoteRoot("alpha", "/there"), 2);
  EXPECT_TRUE(remote.isResolved());
  EXPECT_EQ(c.rootCalls, (std::vector<std::pair<std::string, int>>{{"/here", 1}, {"/there", 2}}));
  // The argument is the pair (path, argument); the unit result is the integer 0.
  Remote::Message request = Remote::parseMessage(client->sent()[0]);
  // The first 20 characters are the tag remotetestTouch-args; what remains must equal the encoded
  // pair.
  EXPECT_EQ(request.packet->substr(20), Marshal::encode(std::pair<std::string, int>("/there", 2)));
  Remote::Message reply = Remote::parseMessage(server->sent()[0]);
  EXPECT_EQ(hex(reply.packet->substr(reply.packet->size() - 1)), "40");
  Remote::removeHostConnection("alpha");
}

// Whatever name a server reports for its host, its roots are never taken for this
// machine's: the command looks for the connection instead of running here.
TEST_F(RemoteDispatch, ARemoteRootWithAnEmptyHostNameDoesNotRunHere) {
  auto& c = commands;
  c.rootCalls.clear();
  // With the path registered as served, a refusal of the path cannot be what stops the command, so
  // the error has to come from the host lookup.
  Remote::registerServedRoot(Fspath::localString2fspath("/there"));
  EXPECT_EQ(failureText(c.touch(remoteRoot("", "/there"), 3)), "Fatal: Remote.hostConnection");
  EXPECT_TRUE(c.rootCalls.empty());
}

TEST_F(RemoteDispatch, TwoRootCommandRunsOnTheFirstRootsSide) {
  Remote::addHostConnection("alpha", client);
  auto& c = commands;
  c.twoRootConnections.clear();
  // root1 local: the handler runs here with the connection to root2's host.
  EXPECT_EQ(c.relay(localRoot("/a"), remoteRoot("alpha", "/b"), 5).value(), 6);
  EXPECT_TRUE(client->sent().empty());
  // root1 remote: the request goes there and the server's handler gets its own end.
  EXPECT_EQ(c.relay(remoteRoot("alpha", "/b"), localRoot("/a"), 7).value(), 8);
  EXPECT_EQ(client->sent().size(), 1u);
  ASSERT_EQ(c.twoRootConnections.size(), 2u);
  // Both runs log into the same vector, so the order of the calls tells them apart: the client's
  // end for the local run, then the server's end for the remote one.
  EXPECT_EQ(c.twoRootConnections[0], client.get());
  EXPECT_EQ(c.twoRootConnections[1], server.get());
  Remote::removeHostConnection("alpha");
}

// ---------------------------------------------------------------- Thread.unwindProtect

TEST(RemoteUnwindProtect, CleanupRunsOnlyForTheTwoErrorClasses) {
  // Each row gives the work, what the cleanup does, whether it should run, and the final result as
  // a number or an error text.
  struct Case {
    const char* what;
    std::function<Lwt::Promise<int>()> thunk;
    std::function<void()> cleanupAction;
    bool cleanupRuns;
    std::string outcome;
  };
  // If the cleanup succeeds, the original error is passed on. If it fails, its own error replaces
  // the original and becomes fatal: work failing with "t" and cleanup with "c" gives "Fatal: c".
  // Errors outside the two classes skip the cleanup and come through unchanged.
  const Case cases[] = {
      {"success", [] { return Lwt::return_(1); }, [] {}, false, "1"},
      {"transient", [] { return Lwt::fail<int>(Util::Transient("t")); }, [] {}, true, "Transient: t"},
      {"fatal", [] { return Lwt::fail<int>(Util::Fatal("f")); }, [] {}, true, "Fatal: f"},
      {"synchronous transient", []() -> Lwt::Promise<int> { throw Util::Transient("s"); }, [] {}, true,
       "Transient: s"},
      {"other", [] { return Lwt::fail<int>(std::runtime_error("o")); }, [] {}, false, "other: o"},
      {"cleanup fails transiently", [] { return Lwt::fail<int>(Util::Transient("t")); },
       [] { throw Util::Transient("c"); }, true, "Fatal: c"},
      {"cleanup fails in the system", [] { return Lwt::fail<int>(Util::Transient("t")); },
       [] { throw Util::SystemError(ENOENT, "unlink", "/x"); }, true,
       "Fatal: Error in Thread.unwindProtect:\n" + Util::systemMessage(ENOENT) + " [unlink(/x)]"},
  };
  for (const auto& c : cases) {
    bool ran = false;
    std::string seen;
    Lwt::Promise<int> p = Thread::unwindProtect(c.thunk, [&](std::exception_ptr e) {
      // Set before the cleanup action, which throws in two of the rows; the run has to be recorded
      // in those as well.
      ran = true;
      seen = Util::errorText(e);
      c.cleanupAction();
      return Lwt::return_();
    });
    EXPECT_EQ(ran, c.cleanupRuns) << c.what;
    // A failed promise has no value to read, so the outcome is taken from its error text instead.
    std::string outcome = p.isResolved() ? std::to_string(p.value()) : failureText(p);
    EXPECT_EQ(outcome, c.outcome) << c.what;
    if (c.cleanupRuns) { EXPECT_FALSE(seen.empty()) << c.what; }
  }
}

TEST(RemoteUnwindProtect, FailureWaitsForTheCleanup) {
  // The lambdas below copy these promises, but the copies share state, so waking the ones here
  // drives the call step by step.
  Lwt::Promise<int> work = Lwt::wait<int>();
  Lwt::Promise<void> cleaning = Lwt::wait<void>();
  Lwt::Promise<int> p = Thread::unwindProtect([work] { return work; }, [cleaning](std::exception_ptr) { return cleaning; });
  Lwt::wakeup_exn(work, std::make_exception_ptr(Util::Transient("late")));
  // The work has already failed, yet the caller must not learn of it until the cleanup is done.
  // The original error then arrives unchanged.
  EXPECT_TRUE(p.isSleeping());
  Lwt::wakeup(cleaning);
  EXPECT_EQ(failureText(p), "Transient: late");
}

}  // namespace
