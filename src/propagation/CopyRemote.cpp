#include "propagation/CopyRemote.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <deque>
#include <map>
#include <set>

#include "archive/Abort.h"
#include "fs/Dirfd.h"
#include "fs/Fd.h"
#include "fs/Fileinfo.h"
#include "fs/Fingerprint.h"
#include "fs/Md5Lanes.h"
#include "fs/Os.h"
#include "fs/Osx.h"
#include "paths/PathsCodec.h"
#include "propagation/Transfer.h"
#include "propagation/TransferReplaced.h"
#include "propagation/Xferhint.h"
#include "remote/Connect.h"
#include "remote/Lwt_unix.h"
#include "remote/Lwt_util.h"
#include "remote/Registry.h"
#include "remote/Remote.h"
#include "remote/Wire.h"
#include "remote/Workers.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Copy {

namespace {

// An Fspath has no empty value: a decoded argument starts from the codec's placeholder.
Fspath::Fspath blankFspath() { return Marshal::Blank<Fspath::Fspath>::make(); }

struct TransmitArg {
  Fspath::Fspath fspathFrom = blankFspath();
  Path::Path pathFrom;
  Fspath::Fspath workingDir = blankFspath();
  Path::Path tempPath;
  Path::Path finalPath;
  TargetState targetState;
  Props::Props props;
  Fingerprint::FullFingerprint fingerprint;
  Osx::ResourceStamp resourceStamp;
  Uutil::ItemId itemId;
  auto fields() {
    return std::tie(fspathFrom, pathFrom, workingDir, tempPath, finalPath, targetState, props, fingerprint,
                    resourceStamp, itemId);
  }
  auto fields() const {
    return std::tie(fspathFrom, pathFrom, workingDir, tempPath, finalPath, targetState, props, fingerprint,
                    resourceStamp, itemId);
  }
};

// A small file sent with its bytes, from the host that holds the source: the target
// writes it in one step, instead of asking for the bytes ("compress") and receiving
// them in instructions, three round trips where this is one.
struct SentFile {
  Fspath::Fspath workingDir = blankFspath();
  Path::Path tempPath;
  Path::Path finalPath;
  TargetState targetState;
  Props::Props props;
  Uutil::ItemId itemId;
  auto fields() { return std::tie(workingDir, tempPath, finalPath, targetState, props, itemId); }
  auto fields() const { return std::tie(workingDir, tempPath, finalPath, targetState, props, itemId); }
};
struct WithBytesArg {
  SentFile file;
  Remote::Chunk data;
};

// The file's description (4-byte little-endian length, then its value encoding), then
// its bytes as they are: the receiver writes them from the packet they came in, and
// the sender sends them from the string they were read into.
Remote::Codec<WithBytesArg> withBytesCodec() {
  return Remote::Codec<WithBytesArg>{
      [](const WithBytesArg& a, Remote::BufferList rest) {
        std::string description = Remote::marshalAfter({}, a.file);
        std::string head = Remote::littleEndian32(static_cast<std::uint32_t>(description.size()));
        head.append(description);
        Remote::Encoded e = Remote::prepend(Remote::chunkOf(std::move(head)), {});
        e.buffers.push_back(a.data);
        for (Remote::Chunk& c : rest) e.buffers.push_back(std::move(c));
        e.length += a.data.length;
        return e;
      },
      [](const Remote::Bytes& packet, std::size_t offset) {
        std::string_view bytes(*packet);
        if (bytes.size() < offset || bytes.size() - offset < 4)
          throw Util::Fatal("Remote: a file sent with its bytes comes without its description");
        std::size_t length = Remote::readLittleEndian32(bytes, offset);
        std::size_t start = offset + 4;
        if (bytes.size() - start < length)
          throw Util::Fatal("Remote: the description of a file sent with its bytes is cut short");
        WithBytesArg a{Marshal::decode<SentFile>(bytes.substr(start, length)), {}};
        a.data = Remote::Chunk{packet, start + length, bytes.size() - start - length};
        return a;
      }};
}

// The signatures of a difference transfer come first: the pieces not sent ahead with
// "receiveRemBi" (the last one); none means whole.
struct CompressArg {
  std::optional<Transfer::BlockSignatures> signatures;
  Fspath::Fspath fspath = blankFspath();
  Path::Path path;
  ForkKind fork;
  Uutil::FileSize length;
  Uutil::ItemId itemId;
  int id;
  auto fields() { return std::tie(signatures, fspath, path, fork, length, itemId, id); }
  auto fields() const { return std::tie(signatures, fspath, path, fork, length, itemId, id); }
};

using SignaturePiece = std::pair<int, std::vector<Transfer::BlockSignature>>;

// ---------------------------------------------------------------- the target's side

// Resolves once both have, failing with the first one's failure, else the second's.
Lwt::Promise<void> bothOver(Lwt::Promise<void> first, Lwt::Promise<void> second) {
  std::exception_ptr failure;
  try {
    co_await first;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await second;
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

// Where a fork's bytes go in the temporary file, whole or as differences alike: the
// digest of what was written is what the archive's check of the copy compares, so the
// copy is not read again. The bytes are written by a worker, an instruction at a time
// in the order they came, while the loop goes on reading the next ones (the target of a
// first synchronization otherwise spends most of its loop there). A whole fork's
// pieces are digested as they are written. Differences are digested in a lane of their
// own, beside the writing, reading the reused blocks again: the digest of a large file
// takes as long as reading its blocks and writing them, so on one thread the two add
// up, and on the loop's thread they held up the other files' requests meanwhile.
class DigestedOutput {
 public:
  DigestedOutput(int fd, std::string name) : file_(fd, std::move(name)) {}
  // Writes the pieces of the instruction's packet on a worker, after those handed over
  // before them; the instruction keeps its packet alive meanwhile. The promise fails
  // with the write's error as this host's system error.
  Lwt::Promise<void> writeLater(std::shared_ptr<DigestedOutput> self, Transfer::TransferInstruction instruction,
                                std::vector<std::string_view> pieces) {
    DigestedOutput* out = self.get();
    return Workers::run(reinterpret_cast<std::uintptr_t>(out),
                        [self = std::move(self), instruction = std::move(instruction), pieces = std::move(pieces)] {
                          for (std::string_view piece : pieces) {
                            self->hasher_.add(piece.data(), piece.size());
                            self->file_.write(piece.data(), piece.size());
                          }
                        });
  }
  // Writes a checked delta instruction on one worker and digests it on another, each
  // after the instructions handed over before. The promise fails with the first error.
  Lwt::Promise<void> applyLater(std::shared_ptr<DigestedOutput> self, std::shared_ptr<Transfer::InputStream> previous,
                                std::int64_t blockCount, Transfer::TransferInstruction instruction) {
    DigestedOutput* out = self.get();
    Lwt::Promise<void> written =
        Workers::run(reinterpret_cast<std::uintptr_t>(out), [self, previous, blockCount, instruction] {
          Transfer::writeDeltaInstruction(*previous, blockCount, self->file_, instruction);
        });
    Lwt::Promise<void> digested = Workers::run(reinterpret_cast<std::uintptr_t>(&out->hasher_),
                                               [self = std::move(self), previous = std::move(previous), blockCount,
                                                instruction = std::move(instruction)] {
                                                 HashingOutput hashing{self->hasher_};
                                                 Transfer::writeDeltaInstruction(*previous, blockCount, hashing,
                                                                                 instruction);
                                               });
    // Both are over before the promise is: the previous version's descriptor closes
    // once the last one is.
    return bothOver(std::move(written), std::move(digested));
  }
  // Writes out what is held back; the digest of everything written. No write handed
  // over may be under way.
  Fingerprint::Fingerprint finish() {
    file_.flush();
    return hasher_.finish();
  }

 private:
  struct HashingOutput : Transfer::OutputStream {
    explicit HashingOutput(Fingerprint::Hasher& h) : hasher(h) {}
    void write(const char* data, std::size_t count) override { hasher.add(data, count); }
    Fingerprint::Hasher& hasher;
  };
  Transfer::FdOutput file_;
  Fingerprint::Hasher hasher_;
};

// Where a whole fork's instruction is applied on the loop: the literal pieces it
// carries, as they lie in the packet, for a worker to write.
class PieceList : public Transfer::OutputStream {
 public:
  void write(const char* data, std::size_t count) override { pieces.emplace_back(data, count); }
  std::vector<std::string_view> pieces;
};

// A file being received, by transfer id. The first failure stays: whatever arrives
// after it is refused with the same error, and the copy reports it.
struct Receiving {
  Receiving(Fspath::Fspath w, Path::Path t, Uutil::ItemId i, ForkKind f, Uutil::FileSize l)
      : workingDir(std::move(w)), tempPath(std::move(t)), itemId(i), fork(f), length(l) {}
  Fspath::Fspath workingDir;
  Path::Path tempPath;
  Uutil::ItemId itemId;
  ForkKind fork;
  Uutil::FileSize length;  // what the source announced
  Uutil::FileSize written = 0;
  Fd::Fd previousFd, outFd;
  // The previous version and its signed blocks in a difference transfer; none for a
  // whole one.
  std::shared_ptr<Transfer::InputStream> previous;
  std::int64_t blockCount = 0;
  Transfer::PreviousDigest previousDigest;  // before the descriptors close
  std::shared_ptr<DigestedOutput> output;
  std::deque<Lwt::Promise<void>> piecesAhead;  // signature pieces not answered yet
  // The last write handed to a worker; it does not fail (the failure is kept below).
  Lwt::Promise<void> writing = Lwt::return_();
  bool finished = false;
  std::exception_ptr failure;
};
std::map<int, std::shared_ptr<Receiving>>& receivers() {
  static std::map<int, std::shared_ptr<Receiving>> r;
  return r;
}

// A resource fork inside its AppleDouble companion: offsets count from the fork's
// first byte, and reading ends at the fork's length whatever follows it in the file.
class ForkInput : public Transfer::InputStream {
 public:
  ForkInput(int fd, Uutil::FileSize length, std::string name)
      : fd_(fd), start_(Util::checkSys(::lseek(fd, 0, SEEK_CUR), "lseek", name)), length_(length), name_(std::move(name)) {}
  std::size_t read(char* buffer, std::size_t count) override {
    std::size_t want = static_cast<std::size_t>(std::min<Uutil::FileSize>(static_cast<Uutil::FileSize>(count), length_ - at_));
    if (want == 0) return 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buffer, want, start_ + static_cast<off_t>(at_));
      if (n >= 0) {
        at_ += n;
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) Util::throwSystemError("read", name_);
    }
  }
  void seek(std::int64_t offset) override { at_ = std::clamp<Uutil::FileSize>(offset, 0, length_); }
  // Leaves the position alone, so several threads may read at once.
  std::size_t readAt(char* buffer, std::size_t count, std::int64_t offset) override {
    Uutil::FileSize from = std::clamp<Uutil::FileSize>(offset, 0, length_);
    std::size_t want = static_cast<std::size_t>(std::min<Uutil::FileSize>(static_cast<Uutil::FileSize>(count), length_ - from));
    if (want == 0) return 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buffer, want, start_ + static_cast<off_t>(from));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) Util::throwSystemError("read", name_);
    }
  }

 private:
  int fd_;
  off_t start_;
  Uutil::FileSize length_, at_ = 0;
  std::string name_;
};

// The fork as a file of this host holds it, positioned at its first byte.
Fd::Fd openFork(ForkKind fork, const Fspath::Fspath& fspath, const Path::Path& path) {
  return fork == ForkKind::DATA ? openSource(fspath, path) : Osx::openResourceIn(fspath, path);
}

std::string forkName(ForkKind fork, const Fspath::Fspath& fspath, const Path::Path& path) {
  return fork == ForkKind::DATA ? Fspath::concatToString(fspath, path) : Osx::appleDoublePath(fspath, path);
}

// Reads length bytes of the fork opened with openFork (a data fork up to its end).
std::shared_ptr<Transfer::InputStream> forkInput(ForkKind fork, const Fd::Fd& fd, Uutil::FileSize length,
                                                 std::string name) {
  if (fork == ForkKind::DATA) return std::make_shared<Transfer::FdInput>(fd.fd(), std::move(name));
  return std::make_shared<ForkInput>(fd.fd(), length, std::move(name));
}

// The fork of the temporary file, created for the first instruction that arrives.
Fd::Fd openNewFork(const Receiving& r) {
  return r.fork == ForkKind::DATA ? openNewDataFork(r.workingDir, r.tempPath)
                                  : Osx::openResourceOut(r.workingDir, r.tempPath, r.length);
}

// The companion's header announced the fork's length before its bytes came: any other
// number of bytes leaves a companion that describes a fork it does not hold.
void checkForkLength(const Receiving& r, bool finished) {
  if (r.fork == ForkKind::DATA || r.written == r.length || (!finished && r.written < r.length)) return;
  throw Util::Transient(Util::format(
      "The resource fork of the file changed while it was sent (%lld bytes came instead of %lld); the file was not "
      "updated. Synchronize again once it stops changing.",
      static_cast<long long>(r.written), static_cast<long long>(r.length)));
}

// ---------------------------------------------------------------- the source's side

// Signature pieces that arrived ahead of their "compress", by connection and transfer
// id: ids are the other host's own numbering, so two clients of one server may use the
// same. Each goes into the lookup table on a worker as it comes, in a lane per table,
// while the next ones are on their way, and is answered once it is in: the other host
// sends only a few ahead unanswered, so no more than those wait here for their turn
// when the table fills more slowly than they arrive. A target that fails after sending
// pieces ahead never sends its "compress"; what it left goes when its connection has
// ended, checked whenever pieces come in or are taken.
struct PendingSignatures {
  std::weak_ptr<const void> connection;  // empty for a connection that is not a wire
  bool wire = false;
  std::shared_ptr<Transfer::SignedBlocks> blocks = std::make_shared<Transfer::SignedBlocks>();
  std::int64_t count = 0;
  std::vector<Lwt::Promise<void>> adding;  // one per piece, in order
};
using PendingKey = std::pair<std::uint64_t, int>;  // connection serial, transfer id
std::map<PendingKey, PendingSignatures>& incomingSignatures() {
  static std::map<PendingKey, PendingSignatures> s;
  return s;
}

void forgetEndedConnections() {
  std::erase_if(incomingSignatures(), [](const auto& entry) { return entry.second.wire && entry.second.connection.expired(); });
}

Lwt_util::Throttle& transferGate() {
  static Lwt_util::Throttle t = Lwt_util::make_throttle(transferGateLimit);
  return t;
}

// Counts the files being sent between hosts, shown under "-debug inflight" at most a few
// times a second.
TransferCount underWay;
std::chrono::steady_clock::time_point lastShown{};

void showUnderWay() {
  if (!Trace::debugEnabled("inflight")) return;
  auto t = std::chrono::steady_clock::now();
  if (t - lastShown < std::chrono::milliseconds(200)) return;
  lastShown = t;
  const Lwt_util::Throttle& gate = transferGate();
  Trace::debug("inflight", [&] {
    Util::printMessage("%.1f s: %d files in flight (at most %d), gate %d/%d, %zu waiting\n",
                       std::chrono::duration<double>(t.time_since_epoch()).count(), underWay.now, underWay.peak,
                       gate.in_use(), gate.limit(), gate.queued());
  });
}

struct InFlight {
  InFlight() {
    underWay.peak = std::max(underWay.peak, ++underWay.now);
    showUnderWay();
  }
  ~InFlight() {
    --underWay.now;
    showUnderWay();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

Remote::TwoRootCmd<TransmitArg, void> transmitFileCmd;

Lwt::Promise<void> countedTransmit(Common::Root rootTo, Common::Root rootFrom, TransmitArg arg) {
  InFlight counted;
  Lwt::Promise<void> sent = transmitFileCmd(rootTo, rootFrom, arg);
  co_await sent;
}
Remote::ServerCmd<WithBytesArg, void> receiveWithBytesCmd;
Remote::ServerCmd<CompressArg, void> compressCmd;
Remote::ServerCmd<SignaturePiece, void> receiveRemBiCmd;
Remote::ServerCmd<Remote::TransferInstruction, void> processTransferInstructionCmd;
Remote::ServerCmd<std::pair<Fspath::Fspath, Path::Path>, Uutil::FileSize> fileSizeCmd;

// A request from the other host names files of this host: they must lie in a replica
// this host serves.
void checkServed(const Fspath::Fspath& fspath) {
  if (Trace::runningAsServer || Remote::servesRoots()) Remote::checkServedPath(fspath);
}

[[noreturn]] void tooManySignatures() {
  throw Util::Transient(Util::format(
      "The other host sent more block signatures than a file can have (at most %lld, in pieces of at most %zu); "
      "the file was not updated. The two hosts may run incompatible versions.",
      static_cast<long long>(Transfer::blockLimit), Transfer::pieceLength));
}

Lwt::Promise<void> receiveSignatures(Remote::Connection& connection, SignaturePiece piece) {
  forgetEndedConnections();
  if (piece.second.size() > Transfer::pieceLength) tooManySignatures();
  PendingKey key{connection.serial, piece.first};
  auto [it, added] = incomingSignatures().try_emplace(key);
  if (added) {
    if (auto* wire = dynamic_cast<Remote::WireConnection*>(&connection)) {
      it->second.connection = wire->weak_from_this();
      it->second.wire = true;
    }
  }
  PendingSignatures& pending = it->second;
  if (pending.count + static_cast<std::int64_t>(piece.second.size()) > Transfer::blockLimit) {
    incomingSignatures().erase(it);
    tooManySignatures();
  }
  pending.count += static_cast<std::int64_t>(piece.second.size());
  pending.adding.push_back(Workers::run(reinterpret_cast<std::uintptr_t>(pending.blocks.get()),
                                        [blocks = pending.blocks, piece = std::move(piece.second)]() mutable {
                                          blocks->add(std::move(piece), true);
                                        }));
  return pending.adding.back();
}

// The signatures of a transfer: the table of those sent ahead, once they are all in,
// then the pieces that came with "compress", which the search adds itself.
struct TakenSignatures {
  std::shared_ptr<Transfer::SignedBlocks> blocks;
  std::vector<Lwt::Promise<void>> adding;
  Transfer::BlockSignatures rest;
};

// None for a whole transfer.
std::optional<TakenSignatures> takeSignatures(Remote::Connection& connection, int id,
                                              std::optional<Transfer::BlockSignatures> last) {
  forgetEndedConnections();
  auto it = incomingSignatures().find(PendingKey{connection.serial, id});
  TakenSignatures taken;
  std::int64_t n = 0;
  if (it != incomingSignatures().end()) {
    taken.blocks = std::move(it->second.blocks);
    taken.adding = std::move(it->second.adding);
    n = it->second.count;
    incomingSignatures().erase(it);
  } else {
    taken.blocks = std::make_shared<Transfer::SignedBlocks>();
  }
  // The pieces ahead are left to finish on their worker either way: the table goes
  // with the last task that holds it.
  if (!last) return std::nullopt;
  for (auto& piece : *last) {
    n += static_cast<std::int64_t>(piece.size());
    if (piece.size() > Transfer::pieceLength || n > Transfer::blockLimit) tooManySignatures();
  }
  taken.rest = std::move(*last);
  return taken;
}

// The instructions of one file on their way to the target: each is sent at once, and
// the sender waits only when instructionsInFlight of them are unanswered, or when the
// oldest one failed. The answers to the last ones are not awaited: the target checks
// the file it received itself and reports what it found wrong as the copy's error.
class InstructionPipe {
 public:
  InstructionPipe(Remote::Connection& connection, int id) : connection_(connection), id_(id) {}

  Lwt::Promise<void> send(Transfer::TransferInstruction instruction) {
    inFlight_.push_back(processTransferInstructionCmd(connection_, Remote::TransferInstruction{id_, instruction}));
    while (!inFlight_.empty() && inFlight_.front().isFinished()) {
      Lwt::Promise<void> answered = inFlight_.front();
      inFlight_.pop_front();
      if (answered.isFailed()) return answered;
    }
    if (inFlight_.size() < instructionsInFlight) return Lwt::return_();
    Lwt::Promise<void> oldest = inFlight_.front();
    inFlight_.pop_front();
    return oldest;
  }

 private:
  Remote::Connection& connection_;
  int id_;
  std::deque<Lwt::Promise<void>> inFlight_;
};

// The source side: reads the fork and sends it, as differences against the target's
// signatures when it sent some, whole otherwise.
Lwt::Promise<void> compress(Remote::Connection& connection, CompressArg a) {
  std::optional<TakenSignatures> signatures = takeSignatures(connection, a.id, std::move(a.signatures));
  checkServed(a.fspath);
  std::string name = forkName(a.fork, a.fspath, a.path);
  Fd::Fd in = Util::convertErrorsToTransient("rsync sender", [&] { return openFork(a.fork, a.fspath, a.path); });
  std::shared_ptr<Transfer::InputStream> input = forkInput(a.fork, in, a.length, name);
  auto pipe = std::make_shared<InstructionPipe>(connection, a.id);
  Uutil::ItemId itemId = a.itemId;
  Transfer::Progress progress = [itemId](Uutil::FileSize n) { Uutil::reportProgress(itemId, n, "r"); };
  Transfer::Transmit transmit = [pipe](Transfer::TransferInstruction i) { return pipe->send(std::move(i)); };
  std::exception_ptr failure;
  try {
    if (signatures) {
      for (Lwt::Promise<void>& added : signatures->adding) co_await added;
      Lwt::Promise<void> sent = Transfer::sendDelta(std::move(signatures->blocks), std::move(signatures->rest), input,
                                                    a.length, progress, transmit);
      co_await sent;
    } else {
      Lwt::Promise<void> sent = Transfer::sendWholeFile(input, a.length, progress, transmit);
      co_await sent;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) Util::convertErrorsToTransient("rsync sender", [&] { std::rethrow_exception(failure); });
  Util::convertErrorsToTransient("rsync sender", [&] { in.close(name); });
}

// A whole fork's bytes are written by a worker, and the instruction is answered once
// they are: what the source sends ahead unanswered is then also all this host holds of
// the file. A failed write fails the file; the instructions after it are refused.
Lwt::Promise<void> receiveInstruction(const Remote::TransferInstruction& ti) {
  auto it = receivers().find(ti.id);
  if (it == receivers().end())
    throw Util::Fatal(Util::format("Received data for a transfer that is not in progress (id %d)", ti.id));
  std::shared_ptr<Receiving> r = it->second;
  if (r->failure) std::rethrow_exception(r->failure);
  PieceList whole;
  bool delta = false;
  try {
    Util::convertErrorsToTransient("processing a transfer instruction", [&] {
      if (r->finished)
        throw Util::Transient(
            "The other host sent data after the end of the file; the file was not updated. The two hosts may run "
            "incompatible versions.");
      if (!r->outFd.isOpen()) {
        r->outFd = openNewFork(*r);
        r->output = std::make_shared<DigestedOutput>(r->outFd.fd(), forkName(r->fork, r->workingDir, r->tempPath));
      }
      Receiving& receiving = *r;
      Transfer::Progress progress = [&receiving](Uutil::FileSize n) {
        receiving.written += n;
        Uutil::reportProgress(receiving.itemId, n, "r");
      };
      if (r->previous) {
        Transfer::DeltaInstructionShape shape = Transfer::checkDeltaInstruction(r->blockCount, ti.data);
        delta = shape.bytes > 0;
        progress(shape.bytes);
        r->finished = shape.complete;
      } else {
        r->finished = Transfer::applyWholeInstruction(whole, progress, ti.data);
      }
      checkForkLength(*r, r->finished);
    });
  } catch (...) {
    r->failure = std::current_exception();
    throw;
  }
  if (whole.pieces.empty() && !delta) return Lwt::return_();
  Lwt::Promise<void> written = delta ? r->output->applyLater(r->output, r->previous, r->blockCount, ti.data)
                                     : r->output->writeLater(r->output, ti.data, std::move(whole.pieces));
  Lwt::Promise<void> answered = Lwt::catch_([written] { return written; },
                                            [weak = std::weak_ptr<Receiving>(r)](std::exception_ptr e) {
                                              try {
                                                Util::convertErrorsToTransient("processing a transfer instruction",
                                                                               [&] { std::rethrow_exception(e); });
                                              } catch (...) {
                                                e = std::current_exception();
                                              }
                                              if (std::shared_ptr<Receiving> receiving = weak.lock();
                                                  receiving && !receiving->failure)
                                                receiving->failure = e;
                                              return Lwt::fail<void>(e);
                                            });
  r->writing = Lwt::catch_([answered] { return answered; }, [](std::exception_ptr) { return Lwt::return_(); });
  return answered;
}

// The version being replaced, read whole while the new one arrived and still the file
// at its path, needs no reading of its own in the check before it is replaced.
void notePreviousDigest(Transfer::PreviousDigest& previous, const Fspath::Fspath& dir, const Path::Path& path) {
  std::optional<Transfer::PreviousDigest::Result> read = previous.take();
  if (!read) return;
  Fileinfo::Fileinfo now;
  try {
    now = Fileinfo::query(false, dir, path);
  } catch (const Util::Transient&) {
    return;  // the check looks again, and says what it finds
  }
  if (now.kind == Fileinfo::FileKind::FILE && now.inode == read->inode && now.ctime == read->ctime &&
      now.props.length == read->length)
    Os::noteReadDigest(dir, path, now, Fingerprint::FullFingerprint{read->digest, Fingerprint::dummy});
}

// Signature pieces sent ahead without waiting for their answers: each is 2.4 MB, so a
// few keep the connection full, and no more than that waits in this host's buffers.
constexpr std::size_t piecesInFlight = 4;

// Signs the fork of the version being replaced a piece at a time on a worker, and sends
// each piece but the last ahead while the next one is signed; the last one goes with
// "compress".
Lwt::Promise<Transfer::BlockSignatures> signPreviousVersion(Remote::Connection& connection, TransmitArg a, int id,
                                                            std::shared_ptr<Receiving> r, Uutil::FileSize previousLength) {
  const Fspath::Fspath& workingDir = a.workingDir;
  auto signer = Util::convertErrorsToTransient("preprocessing file", [&] {
    r->previousFd = openFork(r->fork, workingDir, a.finalPath);
    r->previous = forkInput(r->fork, r->previousFd, previousLength, forkName(r->fork, workingDir, a.finalPath));
    return std::make_shared<Transfer::PieceSigner>(r->previous);
  });
  auto signNext = [signer, small = previousLength < Workers::worthHandingOver] {
    auto next = [signer] { return Util::convertErrorsToTransient("preprocessing file", [&] { return signer->next(); }); };
    return small ? Lwt::wrap(next) : Workers::run(next);
  };
  Lwt::Promise<std::vector<Transfer::BlockSignature>> first = signNext();
  std::vector<Transfer::BlockSignature> piece = co_await first;
  bool progressShown = false;
  // A few pieces travel at once, so that the connection stays busy instead of waiting
  // a round trip for each. "compress" follows without waiting for the last answers: the
  // other host takes requests in the order they come, so the pieces are in place when
  // it starts. A piece it refused fails the file, and the instructions computed without
  // that piece are refused from then on.
  std::deque<Lwt::Promise<void>>& inFlight = r->piecesAhead;
  std::optional<Lwt::Promise<std::vector<Transfer::BlockSignature>>> signing;
  std::exception_ptr failure;
  try {
    while (!signer->done()) {
      signing = signNext();
      if (!std::exchange(progressShown, true)) Uutil::reportProgress(a.itemId, 0, "f");
      inFlight.push_back(Lwt::catch_(
          [&] { return receiveRemBiCmd(connection, SignaturePiece{id, std::move(piece)}); },
          [weak = std::weak_ptr<Receiving>(r)](std::exception_ptr refused) {
            if (std::shared_ptr<Receiving> receiving = weak.lock(); receiving && !receiving->failure)
              receiving->failure = refused;
            return Lwt::fail<void>(refused);
          }));
      if (inFlight.size() > piecesInFlight) {
        Lwt::Promise<void> oldest = inFlight.front();
        inFlight.pop_front();
        co_await oldest;
      }
      Lwt::Promise<std::vector<Transfer::BlockSignature>> taken = *std::exchange(signing, std::nullopt);
      piece = co_await taken;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The worker may still be reading the previous version, which closes once this fails.
    if (signing) {
      try {
        co_await *signing;
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }
  signer->finish();
  r->blockCount = signer->blockCount();
  if (r->fork == ForkKind::DATA && previousLength >= Workers::worthHandingOver)
    r->previousDigest = Transfer::PreviousDigest(r->previousFd.fd());
  if (!progressShown) Uutil::reportProgress(a.itemId, 0, "f");
  Transfer::BlockSignatures last;
  last.push_back(std::move(piece));
  co_return last;
}

// What one fork's transfer leaves: the digest of the fork as written and, for the data
// fork, the temporary file still open, for its properties to be set on it.
struct ReceivedFork {
  Fingerprint::Fingerprint digest;
  std::shared_ptr<Fd::Fd> out;
};

// One fork of the file from the source host into the temporary file: as differences
// against the same fork of the version being replaced when both are long enough,
// whole otherwise.
Lwt::Promise<ReceivedFork> transferFork(Remote::Connection& connection, TransmitArg a, int id, ForkKind fork) {
  const auto* update = std::get_if<Update>(&a.targetState);
  Uutil::FileSize length = fork == ForkKind::DATA ? a.props.length : Osx::resourceLength(a.resourceStamp);
  Uutil::FileSize previousLength = !update ? 0 : fork == ForkKind::DATA ? update->dataLength : update->resourceLength;
  const Fspath::Fspath& workingDir = a.workingDir;
  auto r = std::make_shared<Receiving>(workingDir, a.tempPath, a.itemId, fork, length);
  Util::debug("copy", [&] { Util::printMessage("startReceivingFile: %s\n", a.tempPath.str().c_str()); });
  bool delta = rsync.get() && Transfer::deltaEligible(previousLength) && Transfer::deltaEligible(length);
  receivers()[id] = r;
  std::exception_ptr failure;
  try {
    std::optional<Transfer::BlockSignatures> signatures;
    if (delta) {
      Lwt::Promise<Transfer::BlockSignatures> signing = signPreviousVersion(connection, a, id, r, previousLength);
      signatures = co_await signing;
    }
    Lwt::Promise<void> sent = compressCmd(
        connection, CompressArg{std::move(signatures), a.fspathFrom, a.pathFrom, fork, length, a.itemId, id});
    co_await sent;
    while (!r->piecesAhead.empty()) {
      Lwt::Promise<void> taken = r->piecesAhead.front();
      r->piecesAhead.pop_front();
      co_await taken;
    }
    // The source answers as soon as it has sent the last instruction. Requests start
    // in the order they arrive, so the instructions that came before that answer have
    // all been applied once the loop has made one more turn.
    if (!r->finished && !r->failure) {
      Lwt::Promise<void> turn = Lwt_unix::sleep_for(0.0);
      co_await turn;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  receivers().erase(id);
  // A worker may still be writing into the temporary file, which closes with r; no
  // instruction reaches r from now on.
  Lwt::Promise<void> written = r->writing;
  co_await written;
  // What the target itself found wrong says more than the source's echo of it.
  if (r->failure) std::rethrow_exception(r->failure);
  if (failure) std::rethrow_exception(failure);  // the descriptors close themselves, errors ignored
  ReceivedFork done = Util::convertErrorsToTransient("closing files", [&] {
    if (!r->outFd.isOpen()) r->outFd = openNewFork(*r);
    ReceivedFork received{r->output ? r->output->finish() : Fingerprint::ofString(""), nullptr};
    if (fork == ForkKind::DATA)
      received.out = std::make_shared<Fd::Fd>(std::move(r->outFd));
    else
      r->outFd.close(forkName(fork, workingDir, a.tempPath));
    notePreviousDigest(r->previousDigest, workingDir, a.finalPath);
    if (fork == ForkKind::DATA && previousLength >= Workers::worthHandingOver && r->previousFd.isOpen())
      TransferReplaced::hold(workingDir, a.finalPath, std::move(r->previousFd));
    else if (r->previousFd.isOpen())
      r->previousFd.close();
    return received;
  });
  if (!r->finished)
    throw Util::Transient("The other host ended the transfer of " +
                          std::string(fork == ForkKind::DATA ? "" : "the resource fork of ") + a.pathFrom.str() +
                          " before the end of the file; the file was not updated.");
  co_return done;
}

// The target side: a local copy of an identical file when there is one, otherwise the
// source host sends the bytes, the data fork first.
Lwt::Promise<void> transmitFile(Remote::Connection& connection, TransmitArg a) {
  checkServed(a.workingDir);
  Uutil::FileSize resourceLength = Osx::resourceLength(a.resourceStamp);
  const Fspath::Fspath& workingDir = a.workingDir;
  // Every step of the file (create the temporary, look at the version it replaces,
  // set the properties, read them back) works in one directory: it is opened from the
  // root once, and shared with the other files arriving in it meanwhile.
  Dirfd::Hold held(workingDir, Path::parent(a.tempPath));
  if (Xferhint::xferbycopying.get() &&
      tryCopyMovedFile(workingDir, a.tempPath, a.finalPath, a.targetState, a.props, a.fingerprint, resourceLength,
                       a.itemId))
    co_return;
  Util::debug("copy", [&] {
    Util::printMessage("getFile(%s,%s) -> (%s,%s)\n", a.fspathFrom.str().c_str(), a.pathFrom.str().c_str(),
                       a.workingDir.str().c_str(), a.tempPath.str().c_str());
    Util::printMessage("src file size = %lld bytes\n", static_cast<long long>(a.props.length));
  });
  int id = Remote::newMessageId();
  Lwt::Promise<ReceivedFork> data = transferFork(connection, a, id, ForkKind::DATA);
  ReceivedFork received = co_await data;
  Fingerprint::FullFingerprint written{std::move(received.digest), Fingerprint::dummy};
  if (resourceLength > 0) {
    Lwt::Promise<ReceivedFork> resource = transferFork(connection, a, id, ForkKind::RESS);
    written.resource = (co_await resource).digest;
  }
  Util::convertErrorsToTransient("copying", [&] {
    Fileinfo::Fileinfo info =
        applyTargetPropsOpen(received.out->fd(), workingDir, a.tempPath, a.finalPath, a.targetState, a.props);
    // A failing close can be the first report of a failed write.
    received.out->close(Fspath::concatToString(workingDir, a.tempPath));
    Os::noteWrittenDigest(workingDir, a.tempPath, info, written);
  });
}

// The directories the last files sent with their bytes arrived in, held from one file
// to the next: a directory's small files come one request after the other, and each
// would otherwise open its directory from the root again. Moving or removing one ends
// its hold, as for any hold; all end with the link.
class RecentDirs {
 public:
  void keep(const Fspath::Fspath& workingDir, const Path::Path& dir) {
    auto same = [&](const Entry& e) { return e.workingDir == workingDir.str() && e.dir == dir.str(); };
    if (!entries_.empty() && same(entries_.front())) return;
    auto it = std::find_if(entries_.begin(), entries_.end(), same);
    if (it != entries_.end()) {
      std::rotate(entries_.begin(), it, it + 1);
      return;
    }
    entries_.push_front(Entry{workingDir.str(), dir.str(), Dirfd::Hold(workingDir, dir)});
    if (entries_.size() > limit) entries_.pop_back();
  }

 private:
  // A few directories are under way at once when a subtree's copy goes depth first.
  static constexpr std::size_t limit = 16;
  struct Entry {
    std::string workingDir, dir;
    Dirfd::Hold hold;
  };
  std::deque<Entry> entries_;
};

// A file sent with its bytes written on the loop's thread: where the properties need
// more than calls on the open file (Finder information, a host that is not Unix).
void writeWithBytesHere(const WithBytesArg& a) {
  const SentFile& f = a.file;
  Util::convertErrorsToTransient("copying", [&] {
    std::string name = Fspath::concatToString(f.workingDir, f.tempPath);
    Fd::Fd out = openNewDataFork(f.workingDir, f.tempPath);
    std::string_view data = a.data.view();
    {
      Transfer::FdOutput file(out.fd(), name);
      file.write(data.data(), data.size());
      file.flush();
    }
    Fileinfo::Fileinfo info =
        applyTargetPropsOpen(out.fd(), f.workingDir, f.tempPath, f.finalPath, f.targetState, f.props);
    // A failing close can be the first report of a failed write.
    out.close(name);
    Os::noteWrittenDigest(f.workingDir, f.tempPath, info,
                          Fingerprint::FullFingerprint{Fingerprint::ofString(data), Fingerprint::dummy});
  });
}

// The writing of a file sent with its bytes, made on a worker thread, so that the
// target's loop goes on reading requests while the file system creates files and the
// digest is taken (most of the target's time in a first synchronization). What it
// needs was found on the loop's thread beforehand (the directory, through the
// connection's hold; the calls that set the properties), and what it gives back is
// checked there after: the task touches nothing shared.
struct WriteWithBytes {
  Dirfd::Location to;
  Props::OpenCalls calls;
  Remote::Chunk data;
  Fingerprint::Fingerprint digest;
  struct stat written {};
  // Its failure, and what it was doing then (the text its system error is converted with).
  std::exception_ptr failed;
  const char* operation = nullptr;

  void run() noexcept {
    try {
      operation = "copying";
      Fd::Fd out = openNewDataForkIn(to.at(), to.name, to.full, /*unixHost=*/true);
      std::string_view bytes = data.view();
      Fd::writeAll(out.fd(), bytes, to.full);
      Props::makeOpenCalls(out.fd(), calls, operation);
      operation = "querying file information";
      Util::checkSys(::fstat(out.fd(), &written), "fstat", to.full);
      operation = "copying";
      // A failing close can be the first report of a failed write.
      out.close(to.full);
    } catch (...) {
      failed = std::current_exception();
    }
  }
};

// Work handed to the workers in batches: a batch is the jobs given in one turn of the
// loop, up to a number of jobs or of bytes, since a hand-over and its way back cost as
// much as writing or reading a small file. Each job's promise is woken once its batch
// has run, in the order the jobs were given. Loop's thread only.
template <class Job>
class WorkerBatches {
 public:
  using Jobs = std::vector<std::shared_ptr<Job>>;
  struct Shape {
    std::size_t jobs;
    std::size_t bytes;
    bool oneAtATime;               // batches in a lane of their own, one after the other
    void (*after)(const Jobs&);    // on the worker, once the batch's jobs have run; may be null
  };
  explicit WorkerBatches(Shape shape) : shape_(shape) {}

  Lwt::Promise<void> add(std::shared_ptr<Job> job, std::size_t bytes) {
    if (!open_) {
      // The jobs that came in this turn leave together at its end.
      open_ = std::make_shared<Batch>();
      Lwt::detach(Lwt::bind(Lwt_unix::sleep_for(0.0), [this, batch = open_] {
        if (open_ == batch) handOver();
        return Lwt::return_();
      }));
    }
    Lwt::Promise<void> done = Lwt::wait<void>();
    open_->bytes += bytes;
    open_->jobs.push_back(std::move(job));
    open_->done.push_back(done);
    if (open_->jobs.size() >= shape_.jobs || open_->bytes >= shape_.bytes) handOver();
    return done;
  }

 private:
  struct Batch {
    Jobs jobs;
    std::vector<Lwt::Promise<void>> done;
    std::size_t bytes = 0;
  };

  void handOver() {
    std::shared_ptr<Batch> batch = std::move(open_);
    std::uintptr_t lane = shape_.oneAtATime ? reinterpret_cast<std::uintptr_t>(this) : 0;
    Lwt::Promise<void> ran = Workers::run(lane, [batch, after = shape_.after] {
      for (auto& job : batch->jobs) job->run();
      if (after) after(batch->jobs);
    });
    Lwt::detach(Lwt::bind(ran, [batch] {
      for (auto& done : batch->done) Lwt::wakeup(done);
      return Lwt::return_();
    }));
  }

  Shape shape_;
  std::shared_ptr<Batch> open_;
};

// The digests of the files a batch wrote, side by side: one digest leaves most of a
// processor's arithmetic idle, and a batch is mostly files of a few kilobytes.
void digestWritten(const std::vector<std::shared_ptr<WriteWithBytes>>& batch) {
  std::vector<std::string_view> written;
  written.reserve(batch.size());
  for (auto& file : batch)
    if (!file->failed) written.push_back(file->data.view());
  std::vector<std::string> digests = Md5Lanes::digests(written);
  std::size_t next = 0;
  for (auto& file : batch)
    if (!file->failed) file->digest = std::move(digests[next++]);
}

// Files sent with their bytes are written one batch at a time: the files of a directory
// made from several threads at once wait for the directory's lock in the kernel,
// spinning, and the target then spent twice the processor time for no gain.
WorkerBatches<WriteWithBytes>& writeLane() {
  static WorkerBatches<WriteWithBytes> lane({64, 4 << 20, true, digestWritten});
  return lane;
}

// The target side of a file sent with its bytes: the same steps as transmitFile's,
// with the bytes already here.
Lwt::Promise<void> receiveWithBytes(Remote::Connection& connection, WithBytesArg a) {
  const SentFile& f = a.file;
  checkServed(f.workingDir);
  connection.kept<RecentDirs>().keep(f.workingDir, Path::parent(f.tempPath));
  Fileinfo::PropsPlan plan;
  std::shared_ptr<WriteWithBytes> w = Util::convertErrorsToTransient("copying", [&]() -> std::shared_ptr<WriteWithBytes> {
    if (Util::osType() != Util::OsType::Unix) return nullptr;
    plan = planTargetPropsOpen(f.workingDir, f.tempPath, f.finalPath, f.targetState, f.props);
    if (!plan.calls.onDescriptor) return nullptr;
    auto w = std::make_shared<WriteWithBytes>();
    w->to = Dirfd::locate(f.workingDir, f.tempPath, Dirfd::Access::Write);
    w->calls = std::move(plan.calls);
    w->data = std::move(a.data);
    return w;
  });
  if (!w) {
    writeWithBytesHere(a);
    co_return;
  }
  Lwt::Promise<void> written = writeLane().add(w, w->data.length);
  co_await written;
  Util::convertErrorsToTransient("copying", [&] {
    if (w->failed)
      Util::convertErrorsToTransient(w->operation, [&] { std::rethrow_exception(std::exchange(w->failed, nullptr)); });
    Fileinfo::Fileinfo info = Fileinfo::checkPropsOpen(f.workingDir, f.tempPath, plan.props, w->written);
    Os::noteWrittenDigest(f.workingDir, f.tempPath, info, Fingerprint::FullFingerprint{w->digest, Fingerprint::dummy});
  });
}

// Whether a file can travel with its bytes: this host holds the source, the file is
// small, has no resource fork and goes whole (a difference transfer needs the
// target's signatures first).
bool travelsWithBytes(const Common::Root& rootFrom, const Common::Root& rootTo, const TargetState& targetState,
                      const Props::Props& props, const Osx::ResourceStamp& resourceStamp) {
  if (!Common::isLocal(rootFrom) || !Common::remoteHost(rootTo)) return false;
  if (props.length > withBytesLimit || Osx::resourceLength(resourceStamp) > 0) return false;
  const auto* update = std::get_if<Update>(&targetState);
  return !(update && rsync.get() && Transfer::deltaEligible(update->dataLength) &&
           Transfer::deltaEligible(props.length));
}

// The source of a file sent with its bytes, read on a worker thread straight into the
// string its request carries: on the loop's thread, opening and reading the small files
// was a third of the source's loop in a first synchronization. The file is
// read as far as the length the scan saw: one that changed since is found by the check
// of the source after the copy, as with any transfer. Its directory was found on the
// loop's thread beforehand; the task touches nothing shared.
struct SourceRead {
  Dirfd::Location from;
  bool noFollow = true;
  std::size_t length = 0;
  std::string data;
  std::exception_ptr failed;

  void run() noexcept {
    try {
      Fd::Fd in = openSourceIn(from.at(), from.name, from.full, noFollow);
      data = Fd::readUpTo(in.fd(), length, from.full);
      in.close(from.full);
    } catch (...) {
      failed = std::current_exception();
    }
  }
};

// Sources are read in batches, any batch on any worker: reading needs no lock the
// others hold.
WorkerBatches<SourceRead>& readBatches() {
  static WorkerBatches<SourceRead> batches({16, 2 << 20, false, nullptr});
  return batches;
}

Lwt::Promise<std::string> readSource(Fspath::Fspath fspath, Path::Path path, Uutil::FileSize length) {
  auto r = std::make_shared<SourceRead>();
  Util::convertErrorsToTransient("rsync sender", [&] {
    r->from = Dirfd::locate(fspath, path, Dirfd::Access::Read);
    r->noFollow = r->from.dir && !r->from.followed();
  });
  r->length = static_cast<std::size_t>(length);
  Lwt::Promise<void> read = readBatches().add(r, r->length);
  co_await read;
  if (r->failed)
    Util::convertErrorsToTransient("rsync sender", [&] { std::rethrow_exception(std::exchange(r->failed, nullptr)); });
  co_return std::move(r->data);
}

// Peers (by connection serial) that answered they do not know "receiveWithBytes": an
// older build of this version. Their files take the road of "transmitFile".
std::set<std::uint64_t>& withoutBytesRoad() {
  static std::set<std::uint64_t> s;
  return s;
}

Lwt::Promise<void> sendWithBytes(Common::Root rootFrom, Path::Path pathFrom, Common::Root rootTo, TransmitArg arg) {
  Remote::Connection& connection = Remote::hostConnection(Common::remoteHost(rootTo)->host);
  if (withoutBytesRoad().count(connection.serial)) {
    Lwt::Promise<void> transmitted = countedTransmit(rootTo, rootFrom, arg);
    co_await transmitted;
    co_return;
  }
  std::exception_ptr failure;
  {
    InFlight counted;
    try {
      Lwt::Promise<std::string> read = readSource(rootFrom.fspath, pathFrom, arg.props.length);
      std::string bytes = co_await read;
      // The interrupt key may have come while the file was read.
      Abort::check(arg.itemId);
      WithBytesArg a{SentFile{arg.workingDir, arg.tempPath, arg.finalPath, arg.targetState, arg.props, arg.itemId},
                     Remote::chunkOf(std::move(bytes))};
      Uutil::FileSize sent = static_cast<Uutil::FileSize>(a.data.length);
      Lwt::Promise<void> received = receiveWithBytesCmd(connection, a);
      co_await received;
      Uutil::reportProgress(arg.itemId, sent, "r");
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!Remote::isUnknownCommand(failure, receiveWithBytesCmd.name())) std::rethrow_exception(failure);
  withoutBytesRoad().insert(connection.serial);
  Lwt::Promise<void> transmitted = countedTransmit(rootTo, rootFrom, arg);
  co_await transmitted;
}

}  // namespace

TransferCount transferCount() { return underWay; }
void resetTransferPeak() { underWay.peak = underWay.now; }

int transferWeight(Uutil::FileSize dataLength, Uutil::FileSize resourceLength) {
  Uutil::FileSize l = std::max(dataLength, resourceLength);
  Uutil::FileSize kb = (l + 1023) / 1024;
  return static_cast<int>(std::min<Uutil::FileSize>(64, kb)) + 8;
}

Lwt::Promise<void> copyBetweenHosts(Common::Root rootFrom, Path::Path pathFrom, Common::Root rootTo,
                                    Fspath::Fspath workingDir, Path::Path tempPath, Path::Path finalPath,
                                    TargetState targetState, Props::Props props,
                                    Fingerprint::FullFingerprint fingerprint, Osx::ResourceStamp resourceStamp,
                                    Uutil::ItemId itemId) {
  int weight = transferWeight(props.length, Osx::resourceLength(resourceStamp));
  TransmitArg arg{rootFrom.fspath, pathFrom, workingDir, tempPath, finalPath, targetState, props, fingerprint,
                  resourceStamp, itemId};
  bool withBytes = travelsWithBytes(rootFrom, rootTo, targetState, props, resourceStamp);
  return Lwt_util::run_throttled(transferGate(), weight, [rootTo, rootFrom, pathFrom, arg, itemId, withBytes] {
    Abort::check(itemId);
    return withBytes ? sendWithBytes(rootFrom, pathFrom, rootTo, arg) : countedTransmit(rootTo, rootFrom, arg);
  });
}

void initRemote() {
  transmitFileCmd = Remote::declareRootCmdWithConnection<TransmitArg, void>("transmitFile", transmitFile);
  receiveWithBytesCmd = Remote::declareCodedServerCmd<WithBytesArg, void>(
      "receiveWithBytes", withBytesCodec(), Remote::defaultCodec<std::monostate>(),
      [](Remote::Connection& c, WithBytesArg a) { return receiveWithBytes(c, std::move(a)); });
  compressCmd = Remote::declareServerCmd<CompressArg, void>("compress", compress);
  receiveRemBiCmd = Remote::declareServerCmd<SignaturePiece, void>(
      "receiveRemBi",
      [](Remote::Connection& c, SignaturePiece piece) {
        try {
          return receiveSignatures(c, std::move(piece));
        } catch (...) {
          return Lwt::fail<void>(std::current_exception());
        }
      });
  processTransferInstructionCmd = Remote::declareCodedServerCmd<Remote::TransferInstruction, void>(
      "processTransferInstruction", Remote::transferInstructionCodec(), Remote::defaultCodec<std::monostate>(),
      [](Remote::Connection&, Remote::TransferInstruction ti) {
        try {
          return receiveInstruction(ti);
        } catch (...) {
          return Lwt::fail<void>(std::current_exception());
        }
      });
  fileSizeCmd = Remote::declareServerCmd<std::pair<Fspath::Fspath, Path::Path>, Uutil::FileSize>(
      "fileSize", [](Remote::Connection&, std::pair<Fspath::Fspath, Path::Path> p) {
        checkServed(p.first);
        return Lwt::return_(Util::convertErrorsToTransient("getting file size", [&] {
          return Fileinfo::query(false, p.first, p.second).props.length;
        }));
      });
}

}  // namespace Copy
