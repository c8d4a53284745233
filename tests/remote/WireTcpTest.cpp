// The wire protocol over a real TCP connection on loopback: small messages leave at
// once, and requests sent without waiting for each other run in the order they left.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "remote/Lwt_unix.h"
#include "remote/Remote.h"
#include "remote/Wire.h"
#include "support/PromiseText.h"

namespace {

using Remote::WireConnection;

// The handler below appends here in the order it runs. Client and server share this process, so
// the test can compare that order with the order of sending.
std::vector<int> arrivals;

// The local static declares the command once, on the first call. The test makes that call before
// connecting, so the name is known when requests arrive.
Remote::ServerCmd<int, int>& recordCmd() {
  static Remote::ServerCmd<int, int> c =
      Remote::declareServerCmd<int, int>("wiretcpRecord", [](Remote::Connection&, int n) {
        arrivals.push_back(n);
        return Lwt::return_(n);
      });
  return c;
}

int nodelay(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  return value;
}

// A client socket and the server's accepted end of it, on 127.0.0.1.
struct TcpPair {
  int fd[2] = {-1, -1};
  TcpPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one; getsockname then writes it into address
    // for connect to use.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    fd[0] = socket(AF_INET, SOCK_STREAM, 0);
    // The listener's queue completes the connection before accept is called, so one thread can
    // play both ends.
    EXPECT_EQ(connect(fd[0], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fd[1] = accept(listener, nullptr, nullptr);
    EXPECT_GE(fd[1], 0);
    close(listener);
  }
  ~TcpPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

TEST(WireTcp, SmallMessagesLeaveAtOnceAndRequestsRunInTheOrderTheyWereSent) {
  recordCmd();
  arrivals.clear();
  TcpPair pair;
  // A new socket has the option off, so the nonzero values below show that create turned it on.
  ASSERT_EQ(nodelay(pair.fd[0]), 0);
  auto server = WireConnection::create(pair.fd[1], pair.fd[1], true);
  auto client = WireConnection::create(pair.fd[0], pair.fd[0], false);
  EXPECT_NE(nodelay(pair.fd[0]), 0);
  EXPECT_NE(nodelay(pair.fd[1]), 0);
  // The client was created without the write permission; with flow control off it sends without
  // waiting for one.
  server->disableFlowControl();
  client->disableFlowControl();
  Lwt::Promise<void> serverLoop = server->startReader();
  Lwt::Promise<void> clientLoop = client->startReader();

  std::vector<Lwt::Promise<int>> answers;
  for (int i = 0; i < 200; ++i) answers.push_back(recordCmd()(*client, i));
  std::vector<int> sent, answered;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(i);
    // Replies are matched to their own requests here, while arrivals checks the order in which the
    // handler ran.
    answered.push_back(Lwt_unix::run_until_resolved(answers[i]));
  }
  EXPECT_EQ(arrivals, sent);
  EXPECT_EQ(answered, sent);

  // Shutting down ends the stream for both loops yet leaves the descriptors open for the
  // destructor. catch_ absorbs each loop's failure, which would otherwise be thrown here.
  shutdown(pair.fd[0], SHUT_RDWR);
  Lwt_unix::run_until_resolved(Lwt::catch_([&] { return serverLoop; }, [](std::exception_ptr) { return Lwt::return_(); }));
  Lwt_unix::run_until_resolved(Lwt::catch_([&] { return clientLoop; }, [](std::exception_ptr) { return Lwt::return_(); }));
  EXPECT_EQ(TestSupport::failureText(serverLoop), "Fatal: Lost connection with the server");
}

}  // namespace
