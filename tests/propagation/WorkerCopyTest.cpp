// Local copies made on the worker threads, small files in batches, must give what the
// copies made one after the other on the loop's thread give: trees, properties,
// archive records and errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "archive/Abort.h"
#include "fs/Os.h"
#include "propagation/Copy.h"
#include "propagation/Files.h"
#include "propagation/PropagationTestSupport.h"
#include "remote/Lwt_unix.h"
#include "remote/Workers.h"
#include "support/TestSupport.h"
#include "support/WorkerLimit.h"

namespace {

using namespace PropagationTest;
using TestSupport::errorText;

const Common::Archive noArchive = Common::NoArchive{};

// One worker limit per run: 1 leaves no worker (everything on the calling thread),
// 8 gives seven.
const int limits[] = {1, 8};

std::string recordOf(const Common::Archive& a) {
  if (std::holds_alternative<Common::NoArchive>(a)) return "absent";
  if (const auto* f = std::get_if<Common::ArchiveFile>(&a))
    return "file " + Os::fullFingerprintToString(f->fingerprint) + " " + Props::Perm::describe(f->props.permissions) +
           " " + std::to_string(Props::length(f->props));
  const auto& d = std::get<Common::ArchiveDir>(a);
  std::string out = "dir " + Props::Perm::describe(d.props.permissions) + " (";
  for (const auto& [name, child] : d.children) out += name.str() + ": " + recordOf(child) + "; ";
  return out + ")";
}

class WorkerCopy : public TwoReplicas {
 protected:
  Common::UpdateItem copy(const std::string& p, Common::UpdateItem fromSeen, Common::UpdateItem toSeen,
                          Uutil::ItemId item) {
    run(Files::copySubtree(Copy::Copy{}, a.root(), P(p), std::move(fromSeen), b.root(), P(p), std::move(toSeen), item));
    return detect(b, p);
  }
  // Many small files (more than a batch holds, of every size up to a few KB, empty
  // ones included), in two directories, beside files too large for a batch and one
  // that takes several steps.
  void makeTree(const std::string& d) const {
    a.dir(d);
    a.dir(d + "/sub");
    for (int i = 0; i < 150; ++i) {
      std::string p = d + (i % 3 == 0 ? "/sub/f" : "/f") + std::to_string(i);
      a.file(p, std::string(static_cast<size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26)));
      a.chmod(p, i % 2 ? 0640 : 0755);
    }
    a.file(d + "/large", std::string(1500000, 'L'));
    a.file(d + "/several steps", std::string(9 << 20, 'S'));
  }
  // A directory of 40 small files f0..f39: more than one batch of copies.
  void makeSmallFiles(const std::string& d) const {
    a.dir(d);
    for (int i = 0; i < 40; ++i) a.file(d + "/f" + std::to_string(i), "small file " + std::to_string(i));
  }
};

TEST_F(WorkerCopy, ATreeOfSmallAndLargeFilesArrivesAlikeWithOrWithoutWorkers) {
  std::vector<std::string> records;
  for (int limit : limits) {
    SCOPED_TRACE(limit);
    TestSupport::WorkerLimit workers(limit);
    std::string d = "tree" + std::to_string(limit);
    makeTree(d);
    Common::UpdateItem after = copy(d, detect(a, d), detect(b, d), 31);
    EXPECT_TRUE(std::holds_alternative<Common::NoChange>(after));
    EXPECT_EQ(b.tree(d), a.tree(d));
    for (const std::string& p : a.tree(d)) {
      if (p.back() == '/') continue;
      SCOPED_TRACE(p);
      EXPECT_EQ(b.read(p), a.read(p));
      EXPECT_EQ(b.mode(p), a.mode(p));
    }
    EXPECT_EQ(recordOf(archived(b, d)), recordOf(archived(a, d)));
    records.push_back(recordOf(archived(b, d)));
  }
  EXPECT_EQ(records[0], records[1]);
}

// The source of one file in a batch is no longer the version scanned: that file's error
// is the item's, whichever thread made its copy, and nothing stays behind.
TEST_F(WorkerCopy, ASourceBrokenAfterTheScanFailsTheItemWithOneErrorWithOrWithoutWorkers) {
  struct Case {
    const char* name;
    void (*breakIt)(const Replica&, const std::string&);
    std::string (*expected)(const Replica&, const std::string&);
  };
  const Case cases[] = {
      {"changed",
       [](const Replica& r, const std::string& p) { r.file(p, "other contents", oldTime + 50); },
       [](const Replica& r, const std::string& p) {
         return "The file " + r.at(p) + "\nhas been modified during synchronization: transfer aborted";
       }},
      {"replaced by a pipe",
       [](const Replica& r, const std::string& p) {
         ::unlink(r.at(p).c_str());
         ASSERT_EQ(::mkfifo(r.at(p).c_str(), 0644), 0);
       },
       [](const Replica& r, const std::string& p) { return "The file " + r.at(p) + " is not a regular file"; }},
      {"replaced by a link",
       [](const Replica& r, const std::string& p) {
         ::unlink(r.at(p).c_str());
         r.link(p, "f1");
       },
       [](const Replica& r, const std::string& p) {
         return r.at(p) +
                " is a symbolic link where a file was expected (was it replaced during the run?); it is not followed";
       }},
      {"removed", [](const Replica& r, const std::string& p) { ::unlink(r.at(p).c_str()); },
       [](const Replica& r, const std::string& p) {
         return "Error in copying locally:\nNo such file or directory [open(" + r.at(p) + ")]";
       }},
  };
  Uutil::ItemId item = 40;
  for (const Case& c : cases) {
    for (int limit : limits) {
      SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(limit));
      TestSupport::WorkerLimit workers(limit);
      Abort::reset();
      std::string d = std::string(c.name) + " " + std::to_string(limit);
      makeSmallFiles(d);
      Common::UpdateItem fromSeen = detect(a, d), toSeen = detect(b, d);
      std::string broken = d + "/f17";
      c.breakIt(a, broken);
      EXPECT_EQ(errorText<Util::Transient>([&] { copy(d, fromSeen, toSeen, ++item); }), c.expected(a, broken));
      EXPECT_EQ(b.tree(), std::vector<std::string>{});
      EXPECT_EQ(archived(b, d), noArchive);
    }
  }
}

// The source changes once its bytes are copied, before anything looks at it again: the
// look after the copy (taken on the thread that made it) still sees the change, and
// the item fails with the check's text. A source left as it was passes.
TEST_F(WorkerCopy, ASourceChangedRightAfterItsBytesWereCopiedFailsTheItem) {
  struct Case {
    const char* name;
    void (*change)(const std::string& full);
    const char* hint;  // after the modified text; nullptr: no error
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, nullptr},
      // Only the length tells: inode and time are as the scan saw them.
      {"longer, time restored",
       [](const std::string& full) {
         struct stat st;
         ASSERT_EQ(::lstat(full.c_str(), &st), 0);
         int fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "+", 1), 1);
         ::close(fd);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       },
       "."},
      {"removed", [](const std::string& full) { ::unlink(full.c_str()); }, ""},
  };
  Uutil::ItemId item = 90;
  for (const Case& c : cases) {
    for (int limit : limits) {
      SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(limit));
      TestSupport::WorkerLimit workers(limit);
      Abort::reset();
      std::string d = std::string(c.name) + " " + std::to_string(limit);
      makeSmallFiles(d);
      a.file(d + "/large", std::string(1500000, 'L'));
      Common::UpdateItem fromSeen = detect(a, d), toSeen = detect(b, d);
      for (const std::string name : {"f17", "large"}) {
        SCOPED_TRACE(name);
        const std::string changed = a.at(d + "/" + name);
        Copy::setAfterDataCopiedHook([&](const std::string& source) {
          if (source == changed) c.change(source);
        });
        std::string error = errorText<Util::Transient>([&] { copy(d, fromSeen, toSeen, ++item); });
        Copy::setAfterDataCopiedHook(nullptr);
        if (!c.hint) {
          EXPECT_EQ(error, "(no error)");
          EXPECT_EQ(b.tree(d), a.tree(d));
          break;
        }
        EXPECT_EQ(error, "The file " + changed + "\nhas been modified during synchronization: transfer aborted" +
                             c.hint);
        EXPECT_FALSE(b.exists(d)) << "a failed copy left its directory behind";
        EXPECT_EQ(archived(b, d), noArchive);
        // The next name's run starts from the tree the scan saw.
        a.file(d + "/f17", "small file 17");
        a.file(d + "/large", std::string(1500000, 'L'));
        fromSeen = detect(a, d);
      }
    }
  }
}

// A file that grew past what one batched step copies after the scan still fails on its
// digest, after the steps that copy the rest.
TEST_F(WorkerCopy, AFileThatGrewAfterTheScanIsCopiedToItsEndAndRefused) {
  for (int limit : limits) {
    SCOPED_TRACE(limit);
    TestSupport::WorkerLimit workers(limit);
    Abort::reset();
    std::string d = "grown" + std::to_string(limit);
    a.dir(d);
    a.file(d + "/f", "short");
    Common::UpdateItem fromSeen = detect(a, d), toSeen = detect(b, d);
    a.file(d + "/f", std::string(9 << 20, 'g'));
    EXPECT_EQ(errorText<Util::Transient>([&] { copy(d, fromSeen, toSeen, 60 + limit); }),
              "The file " + a.at(d + "/f") + "\nhas been modified during synchronization: transfer aborted");
    EXPECT_EQ(b.tree(), std::vector<std::string>{});
  }
}

// After the interrupt key, copies waiting for a worker do not start: they fail as
// aborted without opening their files (a source removed since the scan would otherwise
// give its own error), and nothing is left in the replica.
TEST_F(WorkerCopy, AfterTheInterruptKeyNoWaitingCopyStarts) {
  // The pool keeps the threads an earlier test started, up to one per processor: at that
  // limit, one blocking task per thread leaves none free to take a copy.
  TestSupport::WorkerLimit workers(Workers::processors() + 1);
  if (Workers::threads() == 0) GTEST_SKIP() << "no worker threads on one processor";
  Abort::reset();
  makeSmallFiles("d");
  Common::UpdateItem fromSeen = detect(a, "d"), toSeen = detect(b, "d");
  for (int i = 0; i < 40; ++i) ::unlink(a.at("d/f" + std::to_string(i)).c_str());
  // Every worker is busy until the key is pressed, so the copies wait in the queue.
  std::mutex m;
  std::condition_variable cv;
  bool pressed = false;
  std::vector<Lwt::Promise<void>> busy;
  for (int i = 0; i < Workers::threads(); ++i)
    busy.push_back(Workers::run([&] {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return pressed; });
    }));
  Lwt::detach(Lwt::bind(Lwt_unix::sleep_for(0.2), [&] {
    Abort::all();
    {
      std::lock_guard<std::mutex> lock(m);
      pressed = true;
    }
    cv.notify_all();
    return Lwt::return_();
  }));
  EXPECT_EQ(errorText<Util::Transient>([&] { copy("d", fromSeen, toSeen, 80); }), "Aborted");
  EXPECT_EQ(b.tree(), std::vector<std::string>{});
  Abort::reset();
}

}  // namespace
