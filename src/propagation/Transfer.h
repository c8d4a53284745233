// Transfer: turns the contents of one file fork into transfer instructions on the host
// that has them, and applies the instructions on the host that receives them. Two
// modes share one token stream: whole-file transmission ("S" literals and "E"), and
// delta transfer, where the receiver signs the 700-byte blocks of its previous version
// and the sender replaces every block the receiver already has by a reference ("B").
//
// Contract:
// - This module computes and applies; it never touches a connection. The caller opens
//   and closes the files, carries the signatures to the sender and the instructions
//   back, in order, and writes into a temporary file that it renames only once the
//   whole file arrived and was checked.
// - Token stream (unsigned little-endian): "S", length (2 bytes), data; "B", first
//   block (3 bytes), count (1 to 255); "E" ends the file. An instruction holds whole
//   tokens, is at most 65500 bytes long, and the last one of a file ends with "E".
// - Signatures: one (weak rolling checksum, MD5) per whole block, at most 2^24 blocks,
//   in pieces of 100000 whose first piece holds (n mod 100000), possibly none.
// - Memory per call is a few fixed buffers (scan 128 KB, queue up to 65500, signing
//   45 KB per signing thread, of which there are at most 8, a run of blocks 175 KB, the instructions of two stretches of 1 MB of input
//   on the sender) plus, for delta transfer, what the signatures themselves take: 20
//   bytes per block of the previous version on the receiver, 33 to 45 on the sender
//   (checksums, a lookup table at most half full and its bitmap), bounded by the block
//   limit of 2^24 blocks.
// - Stream and transmit errors pass through unchanged; the caller converts them.
//   Instructions that no correct sender produces (oversize, cut tokens, unknown
//   tokens, blocks the receiver never signed, data after the end) and a previous
//   version that shrank after signing are Util::Transient errors that say so; what was
//   written to the output by then is garbage for the caller to discard.
// - sendWholeFile waits only inside flushes, for the transmit callback; its queue
//   reuses its buffer once nobody holds the bytes. sendDelta searches on a worker
//   thread a stretch at a time (its input is read there, by one thread at a time),
//   waits for each stretch and for each transmit, and has let go of the input by the
//   time its promise resolves or fails.
//
// Between hosts, the copy of a file uses this module as follows (receiver = target
// host, sender = source host): when deltaEligible holds for both the previous length
// and the source length, the receiver signs the previous version with a PieceSigner
// and sends each piece as it is signed; the sender runs sendDelta (else sendWholeFile) with a
// transmit callback that sends each instruction; the receiver checks each arriving
// instruction as it comes (checkDeltaInstruction, applyWholeInstruction into the pieces
// it holds) until one ends the file, and writes and digests it on worker threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/Fingerprint.h"
#include "fs/Uutil.h"
#include "propagation/TransferMd5.h"
#include "remote/Lwt.h"
#include "remote/Marshal.h"
#include "remote/Remote.h"
#include "remote/Workers.h"
#include "startup/Trace.h"

namespace Transfer {

inline constexpr std::size_t blockSize = 700;
// The read size of whole-file sending.
inline constexpr std::size_t scanBufferSize = 8192;
// The window buffer of sendDelta: every refill queues what is pending and moves the
// unscanned rest to the front, so a large one means fewer of both and room for whole
// batches of strong digests.
inline constexpr std::size_t deltaScanBufferSize = 128 * 1024;
inline constexpr std::size_t pieceLength = 100000;
inline constexpr std::int64_t blockLimit = std::int64_t{1} << 24;
inline constexpr std::size_t queueLimit = 65500;
inline constexpr unsigned runLimit = 255;

// The bytes [offset, offset + length) of a shared string.
using TransferInstruction = Remote::Chunk;

using Progress = std::function<void(Uutil::FileSize)>;
using Transmit = std::function<Lwt::Promise<void>(TransferInstruction)>;

using Digest = TransferMd5::Digest;

struct BlockSignature {
  std::int32_t weak;
  Digest strong;
  friend bool operator==(const BlockSignature&, const BlockSignature&) = default;
};
using BlockSignatures = std::vector<std::vector<BlockSignature>>;

std::int64_t signatureCount(const BlockSignatures& signatures);

// ---------------------------------------------------------------- streams

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Up to count bytes into buffer; 0 at the end of the file.
  virtual std::size_t read(char* buffer, std::size_t count) = 0;
  virtual void seek(std::int64_t offset) = 0;
  // Up to count bytes from offset on; 0 past the end. Moves the position as a seek and
  // a read would, except in streams that say otherwise.
  virtual std::size_t readAt(char* buffer, std::size_t count, std::int64_t offset) {
    seek(offset);
    return read(buffer, count);
  }
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void write(const char* data, std::size_t count) = 0;
};

// Streams over a descriptor they do not own; system errors are Util::SystemError
// naming the call and `name`.
class FdInput : public InputStream {
 public:
  FdInput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  std::size_t read(char* buffer, std::size_t count) override;
  void seek(std::int64_t offset) override;
  // Leaves the position alone, so several threads may read at once.
  std::size_t readAt(char* buffer, std::size_t count, std::int64_t offset) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// Collects small writes into large ones; flush() before closing the descriptor
// (destruction does not write). Every 8 MB written it starts the writing of them to the
// disk, without waiting for it.
class FdOutput : public OutputStream {
 public:
  FdOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  void write(const char* data, std::size_t count) override;
  void flush();

 private:
  void writeOut(const char* data, std::size_t count);
  int fd_;
  std::string name_;
  std::string pending_;
  std::uint64_t written_ = 0, handedToDisk_ = 0;
};

// ---------------------------------------------------------------- the two modes

// True when a file of this length is worth a delta transfer (at least one block).
bool deltaEligible(Uutil::FileSize length);

// Signs the previous version from its current position on. A large regular file read
// through FdInput is signed by several threads at once (the digests of blocks are
// independent); the signatures are the same as those of one sequential reading.
BlockSignatures computeBlockSignatures(InputStream& previous);

// The same signatures a piece at a time, so that the receiver sends each piece while
// the next one is signed. Made and finished on the loop's thread (they say the debug
// lines); next() touches only the input and the signer, so it may run on a worker, one
// call at a time. A large regular file read through FdInput is signed in parallel, a
// piece at a time, as long as its length was when the signer was made; one that
// changes meanwhile (a piece comes short) fails with a Util::Transient that says so.
// Any other input is signed whole by the first call.
class PieceSigner {
 public:
  explicit PieceSigner(std::shared_ptr<InputStream> previous);
  ~PieceSigner();
  PieceSigner(const PieceSigner&) = delete;
  PieceSigner& operator=(const PieceSigner&) = delete;
  // True once every piece was given (at least one is: the first may be empty).
  bool done() const;
  std::vector<BlockSignature> next();
  // The blocks in the pieces given so far.
  std::int64_t blockCount() const;
  // Says how many blocks were signed, after the last piece.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  Trace::Timer timer_;
};

// The sender's lookup table of the signed blocks, filled a piece at a time: the pieces
// sent ahead go in as they arrive, so that little is left to do once the last one is
// in and the search can start at once. Blocks past the block limit are left out (a
// block token cannot name them). Any thread may fill it, one call at a time, and
// nobody else may touch it meanwhile.
class SignedBlocks {
 public:
  SignedBlocks();
  ~SignedBlocks();
  SignedBlocks(const SignedBlocks&) = delete;
  SignedBlocks& operator=(const SignedBlocks&) = delete;
  // The blocks of the next piece. `more` when further pieces will follow: room for one
  // of them is made now, so that the last one, awaited by the search, finds it ready.
  void add(std::vector<BlockSignature> piece, bool more);
  std::int64_t size() const;
  struct Index;  // the search's view
  Index& index() { return *index_; }

 private:
  std::unique_ptr<Index> index_;
};

// Sends the first `length` bytes of input (or up to its end when shorter) as
// differences against the signed blocks; resolves once the instruction ending with
// "E" has been transmitted.
Lwt::Promise<void> sendDelta(BlockSignatures signatures, std::shared_ptr<InputStream> input, Uutil::FileSize length,
                             Progress progress, Transmit transmit);
// The same against blocks signed in part already: the signatures of `rest` follow
// them, and are added by the search before it starts.
Lwt::Promise<void> sendDelta(std::shared_ptr<SignedBlocks> blocks, BlockSignatures rest,
                             std::shared_ptr<InputStream> input, Uutil::FileSize length, Progress progress,
                             Transmit transmit);

// Applies one instruction of a delta transfer; blockCount is the number of blocks the
// receiver signed. True when the instruction ended the file.
bool applyDeltaInstruction(InputStream& previous, std::int64_t blockCount, OutputStream& output,
                           const Progress& progress, const TransferInstruction& instruction);

// The same in two steps, so that the bytes can be written away from the thread that
// received the instruction. checkDeltaInstruction refuses what no correct sender
// produces, shows the tokens (debug lines: the loop's thread) and says what the
// instruction amounts to; it reads nothing. writeDeltaInstruction then writes the
// bytes, reading the blocks with readAt, and touches only its arguments: the same
// instruction may be written to several outputs on several threads at once (the file
// and its digest) when the previous version is read through FdInput.
struct DeltaInstructionShape {
  bool complete = false;       // it ended the file
  Uutil::FileSize bytes = 0;  // what it writes
};
DeltaInstructionShape checkDeltaInstruction(std::int64_t blockCount, const TransferInstruction& instruction);
void writeDeltaInstruction(InputStream& previous, std::int64_t blockCount, OutputStream& output,
                           const TransferInstruction& instruction);

Lwt::Promise<void> sendWholeFile(std::shared_ptr<InputStream> input, Uutil::FileSize length, Progress progress,
                                 Transmit transmit);

bool applyWholeInstruction(OutputStream& output, const Progress& progress, const TransferInstruction& instruction);

// What the receiving host keeps for one fork while its instructions arrive: the
// previous version and its signed block count in delta mode, none in whole-file mode.
struct Receiver {
  std::shared_ptr<InputStream> previous;
  std::int64_t blockCount = 0;
  std::shared_ptr<OutputStream> output;
};
bool applyInstruction(Receiver& receiver, const Progress& progress, const TransferInstruction& instruction);

// The previous version read whole on a worker thread while its instructions arrive,
// so that the check that the target is still as the archive has it, just before it is
// replaced, need not read it again. The digest counts only when the reading proves the
// file stood still: the same status (inode, change and modification times, length)
// before and after, and a last change at least `settledAge` seconds before the reading
// began, since file systems stamp changes with a coarse clock (some to two seconds)
// and a write just after the reading could otherwise leave the status as it was.
class PreviousDigest {
 public:
  static constexpr double settledAge = 2.0;
  struct Result {
    Fingerprint::Fingerprint digest;
    std::int64_t inode;
    double ctime;
    Uutil::FileSize length;
  };
  PreviousDigest() = default;
  // Starts reading the regular file open at fd from its first byte, with pread, so the
  // descriptor's position stays the applier's. The descriptor is lent until take() or
  // destruction, which cuts the reading short and waits for it.
  explicit PreviousDigest(int fd);
  PreviousDigest(PreviousDigest&&) noexcept = default;
  PreviousDigest& operator=(PreviousDigest&&) noexcept;
  ~PreviousDigest();
  // The digest once the reading is over, none when it proved nothing or failed; the
  // reading runs on the caller's thread when no worker has taken it yet (it costs what
  // the check would have spent).
  std::optional<Result> take();
  struct State;  // shared with the reading

 private:
  void stop();
  std::shared_ptr<State> state_;
  Workers::Job<std::optional<Result>> job_;
};

}  // namespace Transfer

namespace Marshal {

// A signature travels as the pair (weak, strong) of an integer and a 16-byte string:
// written and read here as the pair's fields without a string of its own, since a
// large file has millions of them and each such string is an allocation.
template <>
struct Traits<Transfer::BlockSignature> {
  static void write(Writer& w, const Transfer::BlockSignature& s) {
    w.writeBlockHeader(0, 2);
    w.writeInt(s.weak);
    w.writeString(std::string_view(reinterpret_cast<const char*>(s.strong.data()), s.strong.size()));
  }
  static void read(Reader& r, Transfer::BlockSignature& s) {
    r.expectBlock(0, 2, "a pair");
    int weak = 0;
    readValue(r, weak);
    std::string_view bytes;
    std::string held;
    if (r.sharingTable() || !r.takeShortString(bytes)) {
      readValue(r, held);
      bytes = held;
    }
    if (bytes.size() != s.strong.size())
      throw Util::Fatal(Util::format("A block signature holds a digest of %zu bytes instead of 16", bytes.size()));
    s.weak = weak;
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(s.strong.data()));
  }
};

// A piece travels as a list of those pairs. A large file sends dozens of pieces of 2.4 MB
// each, encoded on the loop's thread: the buffer is sized once from the count instead of
// being doubled through the megabytes.
template <>
struct Traits<std::vector<Transfer::BlockSignature>> {
  using List = ListTraits<std::vector<Transfer::BlockSignature>>;
  // A list cell, a pair, the weak checksum (at most 5 bytes), the digest and its length.
  static constexpr std::size_t mostPerSignature = 1 + 1 + 5 + 17;
  static void write(Writer& w, const std::vector<Transfer::BlockSignature>& piece) {
    w.reserve(piece.size() * mostPerSignature + 1);
    List::write(w, piece);
  }
  static void read(Reader& r, std::vector<Transfer::BlockSignature>& piece) { List::read(r, piece); }
};

}  // namespace Marshal
