// Delta transfer against rsync on the same files, in the same run.
//
// For each size (700 B, 1 MB, 100 MB, and 2 GB with --large) and each share of bytes
// changed (0 %, 1 %, 50 %, in 100 scattered places), the receiver and the sender run as
// two processes joined by pipes, as the two hosts of a copy are: the receiver signs its
// old version and sends the encoded pieces, the sender answers with instructions, the
// receiver writes the new version. Reported per case: wall time against
// `rsync --no-whole-file --ignore-times` copying the same change between two directories, bytes on
// the pipes against the floor of the format (encoded signatures, the blocks the change
// touches, the fewest tokens) and
// against rsync's own count, throughput, and the peak resident memory of each side.
// rsync runs twice: with its default block digest (xxh128) and with MD5, the digest
// this format prescribes, which sets most of the cost of both sides.
// Every case runs on all cores and again restricted to cores 0 and 1.
//
// Also reported: the CPU time of both sides against rsync's, which a loaded machine
// disturbs less than the wall time.
//
// Usage: TransferBench [--large] [--size BYTES] [--share PERCENT] [--keep-going]
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "fs/Fingerprint.h"
#include "propagation/Transfer.h"
#include "remote/Lwt_unix.h"
#include "remote/Marshal.h"

namespace {

using namespace BenchSupport;

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(2);
}

void writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

bool readAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) die("read");
    if (r == 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---------------------------------------------------------------- test files

constexpr std::uint64_t runLimitOf() { return Transfer::runLimit; }

void fillRandom(std::mt19937_64& rng, char* p, size_t n) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(p + i, &v, 8);
  }
  for (size_t i = n - n % 8; i < n; ++i) p[i] = static_cast<char>(rng());
}

// What no sender can avoid sending for a change, in this format: every 700-byte block
// of the old version that a change touches, the tail after the last whole block, and
// one token per literal and per run of at most 255 blocks.
struct Floor {
  std::uint64_t literal = 0, tokens = 1;
};

// The old version is random; the new one has `share` of its bytes replaced, in up to
// 100 regions spread evenly. Written in pieces, so that 2 GB files need no 2 GB of
// memory.
Floor makeFiles(const std::string& oldPath, const std::string& newPath, std::uint64_t size, double share) {
  std::uint64_t changed = static_cast<std::uint64_t>(static_cast<double>(size) * share);
  std::uint64_t places = std::min<std::uint64_t>(100, changed);
  std::uint64_t each = places ? changed / places : 0;
  std::uint64_t stride = places ? size / places : size + 1;
  int oldFd = ::open(oldPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int newFd = ::open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (oldFd < 0 || newFd < 0) die("open " + oldPath);
  std::mt19937_64 rng(size), edits(size + 1);
  std::vector<char> piece(1 << 20), edited;
  for (std::uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(piece.size(), size - at));
    fillRandom(rng, piece.data(), n);
    writeAll(oldFd, piece.data(), n);
    edited.assign(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    // Each region starts in the middle of its stride.
    for (std::uint64_t k = 0; k < places; ++k) {
      std::uint64_t start = k * stride + stride / 2, end = std::min(start + each, size);
      std::uint64_t from = std::max(start, at), to = std::min(end, at + n);
      if (from < to) fillRandom(edits, edited.data() + (from - at), static_cast<size_t>(to - from));
    }
    writeAll(newFd, edited.data(), n);
    at += n;
  }
  ::close(oldFd);
  ::close(newFd);
  const std::uint64_t b = Transfer::blockSize, blocks = size / b;
  Floor f;
  std::uint64_t touched = 0, runs = 0, nextFree = 0;  // blocks before nextFree are counted
  for (std::uint64_t k = 0; k < places; ++k) {
    std::uint64_t start = k * stride + stride / 2, end = std::min(start + each, size);
    std::uint64_t first = std::max(start / b, nextFree), last = std::min((end - 1) / b + 1, blocks);
    if (first >= last) continue;
    runs += (first - nextFree + runLimitOf() - 1) / runLimitOf();
    touched += last - first;
    f.tokens += 3;
    nextFree = last;
  }
  runs += (blocks - nextFree + runLimitOf() - 1) / runLimitOf();
  f.literal = touched * b + size % b;
  f.tokens += 5 * runs + (size % b ? 3 : 0);
  return f;
}

// ---------------------------------------------------------------- the two sides

struct SideFigures {
  std::uint64_t signatureBytes = 0, instructionBytes = 0, literalBytes = 0;
  long peakKiB = 0;
};

void restrictCpus(bool twoCores) {
  if (!twoCores) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
}

long peakKiB() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Reads the encoded pieces, then sends the new version as instructions.
[[noreturn]] void runSender(int fromReceiver, int toReceiver, const std::string& newPath) {
  std::uint64_t pieces = 0;
  if (!readAll(fromReceiver, &pieces, sizeof pieces)) die("reading the piece count");
  Transfer::BlockSignatures sigs;
  std::string packet;
  for (std::uint64_t i = 0; i < pieces; ++i) {
    std::uint64_t n = 0;
    if (!readAll(fromReceiver, &n, sizeof n)) die("reading a piece");
    packet.resize(n);
    if (!readAll(fromReceiver, packet.data(), n)) die("reading a piece");
    sigs.push_back(Marshal::decode<std::vector<Transfer::BlockSignature>>(packet));
  }
  std::string().swap(packet);
  int fd = ::open(newPath.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) die("open " + newPath);
  auto transmit = [&](Transfer::TransferInstruction i) {
    std::uint32_t n = static_cast<std::uint32_t>(i.length);
    writeAll(toReceiver, &n, sizeof n);
    writeAll(toReceiver, i.view().data(), n);
    return Lwt::return_();
  };
  Lwt_unix::run_until_resolved(Transfer::sendDelta(std::move(sigs), std::make_shared<Transfer::FdInput>(fd, newPath),
                                                   st.st_size, [](Uutil::FileSize) {}, transmit));
  ::close(toReceiver);
  std::_Exit(0);
}

// Signs the old version, sends the pieces, writes what the instructions say.
SideFigures runReceiver(int toSender, int fromSender, const std::string& oldPath, const std::string& outPath) {
  SideFigures f;
  int oldFd = ::open(oldPath.c_str(), O_RDONLY);
  int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (oldFd < 0 || outFd < 0) die("open " + oldPath);
  Transfer::FdInput signing(oldFd, oldPath);
  Transfer::BlockSignatures sigs = Transfer::computeBlockSignatures(signing);
  std::int64_t blocks = Transfer::signatureCount(sigs);
  std::uint64_t pieces = sigs.size();
  writeAll(toSender, &pieces, sizeof pieces);
  for (auto& piece : sigs) {
    std::string packet = Marshal::encode(piece);
    std::uint64_t n = packet.size();
    writeAll(toSender, &n, sizeof n);
    writeAll(toSender, packet.data(), n);
    f.signatureBytes += n;
    std::vector<Transfer::BlockSignature>().swap(piece);
  }
  ::close(toSender);
  auto output = std::make_shared<Transfer::FdOutput>(outFd, outPath);
  Transfer::Receiver receiver{std::make_shared<Transfer::FdInput>(oldFd, oldPath), blocks, output};
  auto instruction = std::make_shared<std::string>();
  for (bool done = false; !done;) {
    std::uint32_t n = 0;
    if (!readAll(fromSender, &n, sizeof n)) die("the sender stopped early");
    instruction = std::make_shared<std::string>(n, '\0');
    if (!readAll(fromSender, instruction->data(), n)) die("the sender stopped early");
    f.instructionBytes += n;
    for (size_t p = 0; p < n;) {
      const auto* b = reinterpret_cast<const unsigned char*>(instruction->data()) + p;
      if (*b == 'S') {
        size_t len = b[1] | (b[2] << 8);
        f.literalBytes += len;
        p += 3 + len;
      } else {
        p += *b == 'B' ? 5 : 1;
      }
    }
    done = Transfer::applyInstruction(receiver, [](Uutil::FileSize) {}, Transfer::TransferInstruction{instruction, 0, n});
  }
  output->flush();
  ::close(outFd);
  ::close(oldFd);
  f.peakKiB = peakKiB();
  return f;
}

double cpuSeconds(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  SideFigures receiver;
  long senderPeakKiB = 0;
  double seconds = 0;
  double cpu = 0;  // both sides, user and system: the figure a loaded machine disturbs least
};

// Receiver in a child of its own too, so that neither side's peak includes the other's
// or this driver's.
Figures transfer(const std::string& oldPath, const std::string& newPath, const std::string& outPath, bool twoCores) {
  int report[2];
  if (::pipe(report) != 0) die("pipe");
  auto start = std::chrono::steady_clock::now();
  pid_t receiverPid = ::fork();
  if (receiverPid < 0) die("fork");
  if (receiverPid == 0) {
    restrictCpus(twoCores);
    int toSender[2], toReceiver[2];
    if (::pipe(toSender) != 0 || ::pipe(toReceiver) != 0) die("pipe");
    pid_t senderPid = ::fork();
    if (senderPid < 0) die("fork");
    if (senderPid == 0) {
      ::close(toSender[1]);
      ::close(toReceiver[0]);
      runSender(toSender[0], toReceiver[1], newPath);
    }
    ::close(toSender[0]);
    ::close(toReceiver[1]);
    Figures f;
    f.receiver = runReceiver(toSender[1], toReceiver[0], oldPath, outPath);
    int status = 0;
    struct rusage u;
    if (::wait4(senderPid, &status, 0, &u) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the sender failed");
    f.senderPeakKiB = u.ru_maxrss;
    struct rusage self;
    ::getrusage(RUSAGE_SELF, &self);
    f.cpu = cpuSeconds(u) + cpuSeconds(self);
    writeAll(report[1], &f, sizeof f);
    std::_Exit(0);
  }
  ::close(report[1]);
  Figures f;
  if (!readAll(report[0], &f, sizeof f)) die("the receiver failed");
  ::close(report[0]);
  int status = 0;
  ::waitpid(receiverPid, &status, 0);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return f;
}

struct RsyncFigures {
  double seconds = 0, cpu = 0;
  std::uint64_t sent = 0, received = 0;
};

std::uint64_t statsNumber(const std::string& text, const char* label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return 0;
  std::string digits;
  for (size_t i = at + std::strlen(label); i < text.size() && text[i] != '\n'; ++i)
    if (std::isdigit(static_cast<unsigned char>(text[i]))) digits += text[i];
  return std::strtoull(digits.c_str(), nullptr, 10);
}

// extra: more options, such as a choice of block digest.
RsyncFigures rsyncOf(const std::string& oldPath, const std::string& newPath, const std::string& dir, bool twoCores,
                     const std::string& extra = "") {
  std::string target = dir + "/rsync-target";
  run("cp " + quote(oldPath) + " " + quote(target));
  std::string stats = dir + "/rsync-stats";
  std::string command = std::string(twoCores ? "taskset -c 0,1 " : "") + "rsync --no-whole-file --ignore-times --stats " + extra +
                        quote(newPath) + " " + quote(target) + " > " + quote(stats);
  RsyncFigures r;
  struct rusage before, after;
  ::getrusage(RUSAGE_CHILDREN, &before);
  r.seconds = BenchSupport::seconds([&] { run(command); });
  ::getrusage(RUSAGE_CHILDREN, &after);
  r.cpu = cpuSeconds(after) - cpuSeconds(before);
  FILE* f = std::fopen(stats.c_str(), "r");
  std::string text;
  char buf[4096];
  for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  if (f) std::fclose(f);
  r.sent = statsNumber(text, "Total bytes sent:");
  r.received = statsNumber(text, "Total bytes received:");
  if (Fingerprint::ofFullPath(target) != Fingerprint::ofFullPath(newPath)) {
    std::fprintf(stderr, "rsync produced a different file\n");
    std::exit(1);
  }
  ::unlink(target.c_str());
  return r;
}

std::string sizeText(std::uint64_t bytes) {
  if (bytes >= (1u << 30)) return Util::format("%.0f GB", static_cast<double>(bytes) / (1u << 30));
  if (bytes >= (1u << 20)) return Util::format("%.0f MB", static_cast<double>(bytes) / (1u << 20));
  return Util::format("%" PRIu64 " B", bytes);
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false, keepGoing = false;
  std::uint64_t only = 0;
  double onlyShare = -1;
  for (int i = 1; i < argc; ++i) {
    large |= std::strcmp(argv[i], "--large") == 0;
    keepGoing |= std::strcmp(argv[i], "--keep-going") == 0;
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) only = std::strtoull(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--share") == 0 && i + 1 < argc) onlyShare = std::strtod(argv[++i], nullptr) / 100;
  }
  bool haveRsync = std::system("command -v rsync >/dev/null 2>&1") == 0;
  if (!haveRsync) std::printf("rsync is not installed (apt-get install rsync): its columns stay empty\n");
  std::string dir = scratchHome("duplia-transferbench");
  std::vector<std::uint64_t> sizes = {700, 1u << 20, 100u << 20};
  if (large) sizes.push_back(std::uint64_t{2} << 30);
  if (only) sizes = {only};
  std::vector<double> shares = {0.0, 0.01, 0.5};
  if (onlyShare >= 0) shares = {onlyShare};
  int missed = 0;
  std::printf("%-6s %-4s %-5s | %8s %8s %6s %8s | %13s | %11s %11s %6s %11s | %9s | %8s %8s\n", "size", "chg", "cpus",
              "duplia", "rsync", "ratio", "rs md5", "cpu dup/rsync", "wire", "floor", "/floor", "rsync wire", "MB/s",
              "recv RSS", "send RSS");
  for (std::uint64_t size : sizes) {
    for (double share : shares) {
      std::string oldPath = dir + "/old", newPath = dir + "/new", outPath = dir + "/out";
      Floor least = makeFiles(oldPath, newPath, size, share);
      for (bool twoCores : {false, true}) {
        // A first pass warms the page cache for both programs alike.
        transfer(oldPath, newPath, outPath, twoCores);
        Figures f = transfer(oldPath, newPath, outPath, twoCores);
        if (Fingerprint::ofFullPath(outPath) != Fingerprint::ofFullPath(newPath)) {
          std::fprintf(stderr, "the delta transfer produced a different file (%s)\n", sizeText(size).c_str());
          return 1;
        }
        RsyncFigures r = haveRsync ? rsyncOf(oldPath, newPath, dir, twoCores) : RsyncFigures{};
        // The same with MD5 block digests, as this format has: rsync's default xxh128
        // is several times faster than MD5.
        RsyncFigures rMd5 = haveRsync ? rsyncOf(oldPath, newPath, dir, twoCores, "--checksum-choice=md5 ") : RsyncFigures{};
        std::uint64_t wire = f.receiver.signatureBytes + f.receiver.instructionBytes;
        std::uint64_t floor = f.receiver.signatureBytes + least.literal + least.tokens;
        double overFloor = static_cast<double>(wire) / static_cast<double>(floor);
        double ratio = r.seconds > 0 ? f.seconds / r.seconds : 0;
        // Tiny files take milliseconds, mostly process start-up: the time target is
        // for files where the transfer itself counts.
        bool timeCounts = size >= (1u << 20);
        bool ok = overFloor <= 1.10 && (!timeCounts || !haveRsync || ratio <= 1.2);
        missed += !ok;
        std::printf("%-6s %3.0f%% %-5s | %7.3fs %7.3fs %6.2f %7.3fs | %6.3f %6.3f | %11" PRIu64 " %11" PRIu64
                    " %6.3f %11" PRIu64 " | %9.1f | %6.1fMB %6.1fMB %s\n",
                    sizeText(size).c_str(), share * 100, twoCores ? "0,1" : "all", f.seconds, r.seconds, ratio,
                    rMd5.seconds, f.cpu, r.cpu, wire,
                    floor, overFloor, r.sent + r.received, static_cast<double>(size) / (1 << 20) / f.seconds,
                    static_cast<double>(f.receiver.peakKiB) / 1024, static_cast<double>(f.senderPeakKiB) / 1024,
                    ok ? "OK" : "MISSED");
        std::fflush(stdout);
      }
      ::unlink(oldPath.c_str());
      ::unlink(newPath.c_str());
      ::unlink(outPath.c_str());
    }
  }
  run("rm -rf " + quote(dir));
  std::printf("targets: wire <= 1.10 x floor (encoded signatures + touched blocks + tokens); time <= 1.2 x rsync from 1 MB up\n");
  return missed && !keepGoing ? 1 : 0;
}
