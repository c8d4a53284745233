/*
 * Exercises the event loop with real pipes and short timers: run_until_resolved turns the loop
 * until one promise finishes, and in doing so fires whatever else is due. Timers and pending
 * descriptor actions belong to the loop and not to a test, so reader counts are compared as
 * differences. Coroutines such as logWhen, writeAll and readAll stand in for threads, and the Log
 * shows the order in which the loop woke them.
 */
#include "remote/Lwt_unix.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "startup/Util.h"

namespace {

using Lwt::Promise;
using Log = std::vector<std::string>;

// Owns both ends of a non-blocking pipe, so an empty or full pipe makes a promise sleep and not
// the process. An end set to -1 is closed already, which lets tests close one early.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void put(const std::string& s) const { ASSERT_EQ(::write(w, s.data(), s.size()), (ssize_t)s.size()); }
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// The text is taken by value because the coroutine outlives the call that made it; the Log must
// still exist when p finishes.
Promise<void> logWhen(Promise<void> p, Log* log, std::string what) {
  co_await p;
  log->push_back(what);
}

// Gives -1 for anything but a Util::SystemError, a value that no errno constant has.
int systemErrorCode(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::SystemError& s) {
    return s.code();
  } catch (...) {
  }
  return -1;
}

// ---------------------------------------------------------------- timers and turns

TEST(LwtUnix, TimersMadeByAWokenThreadFireInTheNextTurn) {
  // A descriptor that is ready marks the end of each turn in the log: readers run
  // after the timers of their turn.
  Pipe marker;
  marker.put("x");
  Log log;
  // The byte in the marker is already there, so this wait is over in the first turn.
  auto turnEnd = logWhen(Lwt_unix::wait_readable(marker.r), &log, "turn end");
  auto a = Lwt::bind(Lwt_unix::sleep_for(0.0), [&] {
    log.push_back("a");
    // Already due when it is made, yet it must wait for the next turn; otherwise a thread that
    // keeps making such timers would keep descriptors from being served.
    return logWhen(Lwt_unix::sleep_for(0.0), &log, "made by a");
  });
  // A negative delay is simply due at once and keeps its place behind a, which was made earlier.
  auto b = logWhen(Lwt_unix::sleep_for(-1.0), &log, "b");
  EXPECT_TRUE(log.empty());  // nothing fires before the loop runs
  Lwt_unix::run_until_resolved(a);
  EXPECT_EQ(log, (Log{"a", "b", "turn end", "made by a"}));
}

TEST(LwtUnix, TimersFireByWakeTimeThenByCreation) {
  Log log;
  // Taken before the timer is made: the wait counts from its creation.
  double start = Util::currentTime();
  auto late = logWhen(Lwt_unix::sleep_for(0.06), &log, "0.06");
  auto soon = logWhen(Lwt_unix::sleep_for(0.02), &log, "0.02");
  auto now1 = logWhen(Lwt_unix::sleep_for(0.0), &log, "0 first");
  auto now2 = logWhen(Lwt_unix::sleep_for(0.0), &log, "0 second");
  // The timer with the latest wake time is awaited, so the others have all fired by then, although
  // it was created first.
  Lwt_unix::run_until_resolved(late);
  EXPECT_GE(Util::currentTime() - start, 0.06);
  EXPECT_EQ(log, (Log{"0 first", "0 second", "0.02", "0.06"}));
}

TEST(LwtUnix, DescriptorWakingTheWaitEarlyDoesNotFireTheTimer) {
  Pipe p;
  // An hour away: if a wake-up by the descriptor were taken for the end of the wait, this one
  // would fire wrongly.
  auto timer = Lwt_unix::sleep_for(3600.0);
  std::vector<char> buf(8);
  auto read = Lwt_unix::async_read(p.r, buf, 0, buf.size());
  ASSERT_TRUE(read.isSleeping());
  p.put("ab");
  EXPECT_EQ(Lwt_unix::run_until_resolved(read), 2u);
  EXPECT_TRUE(timer.isSleeping());
}

TEST(LwtUnix, NestedLoopsDriveTheSameTimers) {
  Log log;
  Promise<void> inner;
  auto outer = Lwt::bind(Lwt_unix::sleep_for(0.0), [&] {
    log.push_back("outer woken");
    inner = logWhen(Lwt_unix::sleep_for(0.01), &log, "inner timer");
    // The 0.005 timer belongs to the outer code but comes due during this inner wait of 0.01, so
    // the nested loop has to fire it as well.
    Lwt_unix::run_until_resolved(inner);  // code run by the loop runs the loop again
    log.push_back("nested loop returned");
    return Lwt::return_();
  });
  auto other = logWhen(Lwt_unix::sleep_for(0.005), &log, "other timer");
  Lwt_unix::run_until_resolved(outer);
  EXPECT_EQ(log, (Log{"outer woken", "other timer", "inner timer", "nested loop returned"}));
  EXPECT_TRUE(other.isResolved());
}

TEST(LwtUnix, RunUntilResolvedGivesTheValueOrRaisesTheFailure) {
  EXPECT_EQ(Lwt_unix::run_until_resolved(Lwt::return_(std::string("v"))), "v");
  auto failing = Lwt::bind(Lwt_unix::sleep_for(0.0), []() -> Promise<int> { throw Util::Transient("t"); });
  EXPECT_THROW(Lwt_unix::run_until_resolved(failing), Util::Transient);
}

// ---------------------------------------------------------------- descriptors

TEST(LwtUnix, ReadsAtOnceOrWhenDataArrives) {
  Pipe p;
  std::vector<char> buf(16, '.');
  p.put("hello");
  // Asks for up to 10 bytes at offset 2. The 5 that are there satisfy it, and the dots around them
  // show that nothing else was written.
  auto now = Lwt_unix::async_read(p.r, buf, 2, 10);
  ASSERT_TRUE(now.isResolved());
  EXPECT_EQ(now.value(), 5u);
  EXPECT_EQ(std::string(buf.data(), 8), "..hello.");

  auto later = Lwt_unix::async_read(p.r, buf, 0, 3);
  ASSERT_TRUE(later.isSleeping());
  const size_t readersBefore = Lwt_unix::pendingReaders();
  EXPECT_GE(readersBefore, 1u);
  auto writer = Lwt::bind(Lwt_unix::sleep_for(0.0), [&] {
    p.put("xyz!");
    return Lwt::return_();
  });
  // Four bytes arrived and three were asked for; the "!" stays in the pipe for the read after the
  // close.
  EXPECT_EQ(Lwt_unix::run_until_resolved(later), 3u);
  EXPECT_EQ(std::string(buf.data(), 3), "xyz");
  EXPECT_EQ(Lwt_unix::pendingReaders(), readersBefore - 1);

  p.closeWrite();
  EXPECT_EQ(Lwt_unix::run_until_resolved(Lwt_unix::async_read(p.r, buf, 0, 16)), 1u);  // "!"
  EXPECT_EQ(Lwt_unix::run_until_resolved(Lwt_unix::async_read(p.r, buf, 0, 16)), 0u);  // end
  // 10 + 7 runs past the 16 bytes of the buffer. Such a call throws at once and gives no failed
  // promise.
  EXPECT_THROW((void)Lwt_unix::async_read(p.r, buf, 10, 7), std::invalid_argument);
}

// A write may take only part of the data, so each round goes on from done. The shared string stays
// alive while the coroutine sleeps.
Promise<size_t> writeAll(int fd, std::shared_ptr<std::string> data) {
  size_t done = 0;
  while (done < data->size()) {
    Promise<size_t> written = Lwt_unix::async_write(fd, *data, done, data->size() - done);
    done += co_await written;
  }
  co_return done;
}

Promise<size_t> readAll(int fd, std::shared_ptr<std::string> into) {
  // Lives in the frame because the loop fills it while the coroutine is suspended.
  std::vector<char> buf(4096);
  for (;;) {
    Promise<size_t> read = Lwt_unix::async_read(fd, buf, 0, buf.size());
    size_t n = co_await read;
    // Zero bytes mean that the write end is closed; nothing else ends this loop normally.
    if (n == 0) co_return into->size();
    into->append(buf.data(), n);
  }
}

TEST(LwtUnix, WriterBlockedByAFullPipeFinishesAsTheReaderDrains) {
  Pipe p;
  auto data = std::make_shared<std::string>();
  for (int i = 0; i < 300000; ++i) data->push_back(static_cast<char>('a' + i % 26));
  auto got = std::make_shared<std::string>();
  auto reader = readAll(p.r, got);
  auto writer = writeAll(p.w, data);
  EXPECT_TRUE(writer.isSleeping());  // more than a pipe holds
  EXPECT_EQ(Lwt_unix::run_until_resolved(writer), data->size());
  // The reader has no other way to learn that the data is complete; without this the next line
  // would not return.
  p.closeWrite();
  EXPECT_EQ(Lwt_unix::run_until_resolved(reader), data->size());
  EXPECT_EQ(*got, *data);
}

TEST(LwtUnix, WriteErrorsFailTheirPromise) {
  Pipe p;
  std::string s = "x";
  auto bad = Lwt_unix::async_write(-1, s, 0, 1);
  ASSERT_TRUE(bad.isFailed());
  EXPECT_EQ(systemErrorCode(bad.error()), EBADF);
}

TEST(LwtUnix, NewestActionOfADescriptorIsServedFirstOnePerTurn) {
  Pipe p;
  Log log;
  auto older = logWhen(Lwt_unix::wait_readable(p.r), &log, "older");
  auto newer = logWhen(Lwt_unix::wait_readable(p.r), &log, "newer");
  p.put("x");
  Lwt_unix::run_until_resolved(newer);
  EXPECT_EQ(log, (Log{"newer"}));
  EXPECT_TRUE(older.isSleeping());
  // The byte was never read, so the descriptor is still ready and the older wait gets its turn
  // now.
  Lwt_unix::run_until_resolved(older);
  EXPECT_EQ(log, (Log{"newer", "older"}));
}

TEST(LwtUnix, ClosedDescriptorFailsItsOwnWaiterAndTheLoopGoesOn) {
  Pipe doomed, good;
  std::vector<char> buf1(4), buf2(4);
  auto broken = Lwt_unix::async_read(doomed.r, buf1, 0, 4);
  auto fine = Lwt_unix::async_read(good.r, buf2, 0, 4);
  ASSERT_TRUE(broken.isSleeping() && fine.isSleeping());
  const size_t readersBefore = Lwt_unix::pendingReaders();
  // The loop still has this number on its list of readers. It has to fail that one waiter with
  // EBADF and keep serving the good pipe.
  doomed.closeRead();  // behind the loop's back
  good.put("ok");
  EXPECT_THROW(Lwt_unix::run_until_resolved(broken), Util::SystemError);
  EXPECT_EQ(systemErrorCode(broken.error()), EBADF);
  EXPECT_EQ(Lwt_unix::run_until_resolved(fine), 2u);
  // Both readers are off the list, the failed one as well as the one that got its data.
  EXPECT_EQ(Lwt_unix::pendingReaders(), readersBefore - 2);

  auto immediate = Lwt_unix::async_read(-1, buf1, 0, 4);
  ASSERT_TRUE(immediate.isFailed());
  EXPECT_EQ(systemErrorCode(immediate.error()), EBADF);
}

// ---------------------------------------------------------------- lines

TEST(LwtUnix, ReadLineTakesLinesWithoutNewlineAndEndsWithEndOfFile) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;  // then End_of_file
  };
  const Case cases[] = {
      {"two lines", "abc\ndef\n", {"abc", "def"}},
      {"last line without newline", "abc\nxyz", {"abc", "xyz"}},
      {"empty lines count", "\n\nz", {"", "", "z"}},
      {"nothing at all", "", {}},
      {"longer than the first buffer", std::string(1000, 'q') + "\n", {std::string(1000, 'q')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    p.put(c.input);
    p.closeWrite();
    // A first buffer of 16 bytes makes the line of 1000 characters outgrow it.
    Lwt_unix::InputStream in(p.r, 16);
    for (const std::string& line : c.lines)
      EXPECT_EQ(Lwt_unix::run_until_resolved(Lwt_unix::read_line_async(in)), line);
    // A final newline adds no empty line: after "abc\ndef\n" the third call already raises
    // EndOfFile.
    EXPECT_THROW(Lwt_unix::run_until_resolved(Lwt_unix::read_line_async(in)), Util::EndOfFile);
  }
}

TEST(LwtUnix, ReadLineWaitsForTheRestOfALine) {
  Pipe p;
  Lwt_unix::InputStream in(p.r);
  p.put("ab");
  auto line = Lwt_unix::read_line_async(in);
  EXPECT_TRUE(line.isSleeping());
  auto more = Lwt::bind(Lwt_unix::sleep_for(0.0), [&] {
    // Completes the first line and brings the start of the second in the same read; "next" must be
    // kept in the stream for the following call.
    p.put("c\nnext");
    return Lwt::return_();
  });
  EXPECT_EQ(Lwt_unix::run_until_resolved(line), "abc");
  auto next = Lwt_unix::read_line_async(in);
  EXPECT_TRUE(next.isSleeping());
  // "next" has no newline, so only the end of the input can complete it.
  p.closeWrite();
  EXPECT_EQ(Lwt_unix::run_until_resolved(next), "next");
}

}  // namespace
