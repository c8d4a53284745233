/*
 * Gives the tests their surroundings: a temporary home, scratch directories, captured descriptors,
 * saved global state and a way to run the real binary. Static initialisers register a global
 * environment and two listeners with GoogleTest before any test runs; the environment's SetUp then
 * creates the home directory and initialises the modules. Most helpers are objects that change
 * something when built and undo it when destroyed, so they must be nested properly. The home
 * directory helpers depend on SetUp having run.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "archive/Abort.h"
#include "fs/Os.h"
#include "recon/Recon.h"
#include "remote/Lwt_unix.h"
#include "remote/Remote.h"
#include "startup/Main.h"

extern char** environ;

namespace TestSupport {

namespace {

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "duplia-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the same string then holds the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

struct Environment : ::testing::Environment {
  std::string root;
  // The order matters: both variables must point into the new directory before initModules runs,
  // or modules could pick up the real home.
  void SetUp() override {
    root = makeTempDir();
    std::filesystem::create_directories(root + "/home/.duplia");
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("DUPLIA", (root + "/home/.duplia").c_str(), 1);
    Main::initModules();
    Main::installProgramDirectory();
  }
  void TearDown() override {
    // With an error code, remove_all reports failure here instead of throwing during shutdown.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// GoogleTest owns and deletes the object; this pointer only gives testHome and testProgramDir
// access to its root.
Environment* environment = static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

// ctest shows a skipped test as "Skipped" but not why: each skip appends
// "Suite.Test: reason" to the file named by DUPLIA_SKIP_LOG, which `make test` prints
// after ctest's summary.
struct SkipRecorder : ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& test) override {
    const char* log = std::getenv("DUPLIA_SKIP_LOG");
    const ::testing::TestResult& result = *test.result();
    if (!log || !*log || !result.Skipped()) return;
    std::string reason;
    // If a test was skipped more than once, the last reason wins.
    for (int i = 0; i < result.total_part_count(); ++i)
      if (result.GetTestPartResult(i).skipped()) reason = result.GetTestPartResult(i).message();
    // A reason may span several lines, but each skip must stay one line in the log.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    std::string line = std::string(test.test_suite_name()) + "." + test.name() + ": " +
                       (reason.empty() ? "(no reason given)" : reason) + "\n";
    // One write in append mode, so that lines of tests running side by side stay whole.
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      std::fprintf(stderr, "cannot record the skip in %s: %s\n", log, std::strerror(errno));
    if (fd >= 0) close(fd);
  }
};

// The items a propagation marks aborted are process-wide, and a directory whose child
// failed marks its whole item: a later test that reuses the item's number would see its
// copies fail as aborted, depending on the order the tests ran in.
struct AbortReset : ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { Abort::reset(); }
};

// The variable exists only for its initialiser, which appends the listeners as the program starts.
// GoogleTest takes ownership of both.
[[maybe_unused]] const bool listenersInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipRecorder);
  ::testing::UnitTest::GetInstance()->listeners().Append(new AbortReset);
  return true;
}();

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

TempDir::TempDir() : path_(makeTempDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

namespace {

bool setImmutableFlag(const std::string& path, bool on) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer, and O_NOFOLLOW makes a
  // symbolic link fail instead of changing its target.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The current flags are read first and only one bit is changed, so the file's other attributes
    // survive.
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

Immutable::Immutable(std::string path) : path_(std::move(path)), ok_(setImmutableFlag(path_, true)) {}

Immutable::~Immutable() {
  // Only a flag that was set here is cleared again; after a failed attempt the file is left alone.
  if (ok_) setImmutableFlag(path_, false);
}

// Each entry takes its snapshot now, while the list is being built, and puts it back when called.
// The maintenance value is captured by copy for the same reason.
GlobalSnapshot::GlobalSnapshot()
    : restorers_{Prefs::saveState(), Remote::saveState(), Lwt_unix::saveState(), Util::saveHooks(), Os::saveHooks(),
                 [maintenance = Recon::archiveMaintenance()] { Recon::setArchiveMaintenance(maintenance); }} {}

GlobalSnapshot::~GlobalSnapshot() {
  for (auto it = restorers_.rbegin(); it != restorers_.rend(); ++it) (*it)();
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << contents;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string randomBytes(std::size_t n, std::mt19937_64& rng) {
  // Whole 8-byte blocks are written, so the last may run past n. For n = 10 the blocks start at 0
  // and 8 and end at 16, within the 18 bytes reserved; the excess is then cut off.
  std::string s(n + 8, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  s.resize(n);
  return s;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  return randomBytes(n, rng);
}

std::string appleDoubleWithFork(const std::string& fork, const std::string& finderRecord, std::size_t gap,
                                const std::string& trailer) {
  // Writes a number with its highest byte first, as the format demands on any host: be(9, 4) gives
  // the bytes 0, 0, 0, 9.
  auto be = [](std::uint32_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  // The header takes 26 bytes (4 + 4 + 16 + 2) and each of the two entries 12, so the record
  // starts at 50 and, without a gap, the fork at 82. The offsets assume a finderRecord of exactly
  // 32 bytes.
  const std::uint32_t recordAt = 26 + 2 * 12, forkAt = recordAt + 32 + static_cast<std::uint32_t>(gap);
  return be(0x00051607, 4) + be(0x00020000, 4) + std::string(16, '\0') + be(2, 2) + be(9, 4) + be(recordAt, 4) +
         be(32, 4) + be(2, 4) + be(forkAt, 4) + be(static_cast<std::uint32_t>(fork.size()), 4) + finderRecord +
         std::string(gap, '\x5a') + fork + trailer;
}

const std::string& testHome() {
  // Computed at the first call and then kept, so that call must come after the environment's SetUp
  // has chosen the root.
  static const std::string home = environment->root + "/home";
  return home;
}

const std::string& testProgramDir() {
  static const std::string dir = environment->root + "/home/.duplia";
  return dir;
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  // Text still buffered belongs to the old destination and must leave before the descriptor is
  // switched.
  fflush(nullptr);
  path_ = makeTempDir() + "/capture";
  file_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  saved_ = dup(fd_);
  dup2(file_, fd_);
}

std::string CaptureFd::finish() {
  // The destructor calls finish too; this makes a second call harmless, and it returns an empty
  // text.
  if (done_) return {};
  done_ = true;
  // Flushes while the descriptor still leads to the file, or the last buffered output would miss
  // the capture.
  fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  // The duplicated descriptor shares its position with file_, which therefore stands behind the
  // last text written.
  lseek(file_, 0, SEEK_SET);
  std::string text = readAll(file_);
  close(file_);
  std::filesystem::remove_all(std::filesystem::path(path_).parent_path());
  return text;
}

CaptureFd::~CaptureFd() { finish(); }

RunResult runDuplia(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& input) {
  TempDir io;
  // Files serve as the child's streams, so it cannot block on a full pipe while the parent waits
  // for it to end.
  std::string inPath = io / "in", outPath = io / "out", errPath = io / "err";
  writeFile(inPath, input);

  std::vector<std::string> envStrings = {"HOME=" + testHome(), "DUPLIA=" + testProgramDir()};
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (s.rfind("HOME=", 0) != 0 && s.rfind("DUPLIA=", 0) != 0) envStrings.push_back(s);
  }
  for (const auto& e : env) {
    // The key keeps its "=", so that setting A does not also remove AB. Dropping the old entry
    // first leaves one value for each name.
    std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
    envStrings.push_back(e);
  }
  std::vector<char*> envp;
  // The pointers lead into envStrings, which must not grow or change from here until the child has
  // been started.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings = {DUPLIA_BINARY};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  // posix_spawn returns its error number directly, so the result is compared with 0 and not with
  // -1.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + std::string(argv[0]));
  int status = 0;
  // A signal may interrupt the wait while the child is still running; only then is it repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

}  // namespace TestSupport
