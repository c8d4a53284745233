#include "propagation/Transfer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fs/Props.h"
#include "fs/ReadAhead.h"
#include "propagation/Checksum.h"
#include "propagation/TransferMd5.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Transfer {

namespace {

constexpr unsigned char literalToken = 'S';
constexpr unsigned char blockToken = 'B';
constexpr unsigned char endToken = 'E';
constexpr std::size_t literalHeader = 3;
constexpr std::size_t blockTokenLength = 5;
constexpr std::size_t fdOutputBuffer = 65536;

void debugLine(const char* category, const std::string& text) {
  Util::debug(category, [&] { Util::printMessageText(text); });
}

std::uint32_t readLe(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void writeLe(unsigned char* p, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reads until count bytes arrived or the input ended.
std::size_t readFully(InputStream& in, unsigned char* buffer, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    std::size_t n = in.read(reinterpret_cast<char*>(buffer) + got, count - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

[[noreturn]] void badInstruction(const std::string& what) {
  throw Util::Transient("The other host sent a damaged transfer instruction (" + what +
                        "); the file was not updated. Synchronize again; if this persists, the two hosts may "
                        "run incompatible versions.");
}

void checkInstructionSize(const TransferInstruction& instruction) {
  if (instruction.length > queueLimit)
    badInstruction(Util::format("%zu bytes, more than the largest instruction of %zu", instruction.length, queueLimit));
  if (!instruction.bytes || instruction.offset > instruction.bytes->size() ||
      instruction.bytes->size() - instruction.offset < instruction.length)
    badInstruction("it lies outside its message");
}

// ---------------------------------------------------------------- token queue

// Queue buffers of full size, kept for the next files once nobody holds them: sending
// a tree of small files would otherwise allocate and clear one per file. An
// instruction's bytes are held until the connection has written them, so a few are
// in use at once; beyond the kept ones a buffer is the caller's alone. A small file's
// queue needs only its own length: with hundreds of files on their way, a buffer of
// full size for each would be allocated and cleared for a few hundred bytes.
std::shared_ptr<std::string> queueBuffer(std::size_t size) {
  if (size < queueLimit) return std::make_shared<std::string>(size, '\0');
  constexpr std::size_t kept = 16;
  static std::vector<std::shared_ptr<std::string>> spare;
  for (const auto& b : spare)
    if (b.use_count() == 1) return b;
  auto fresh = std::make_shared<std::string>(queueLimit, '\0');
  if (spare.size() < kept) spare.push_back(fresh);
  return fresh;
}

// An instruction the queue has completed, with the number of the file's bytes it stands
// for (the progress it makes once transmitted).
struct Ready {
  TransferInstruction instruction;
  Uutil::FileSize represented;
};

// Tokens waiting to be transmitted as one instruction. Each append writes what fits
// and reports how much it took; an append that takes nothing needs the instruction
// taken first. The queue itself never waits: whoever takes an instruction transmits
// it, so the queue can be filled on a worker thread while the loop sends.
class TokenQueue {
 public:
  // A pooled queue takes its full-size buffers from the loop's spares; only the loop's
  // thread may fill one.
  TokenQueue(Uutil::FileSize length, bool pooled)
      : size_(length <= static_cast<Uutil::FileSize>(queueLimit) ? static_cast<std::size_t>(length) + 10 : queueLimit),
        pooled_(pooled) {}

  // Appends as much of the literal as fits, advancing data and length; false when
  // the rest needs a flush first. An empty literal still makes a token of its own
  // unless it would extend one.
  bool appendLiteral(const unsigned char*& data, std::size_t& length) {
    ensureBuffer();
    if (previous_ == Previous::Literal) {
      std::size_t n = std::min(length, size_ - position_);
      writeLe(at(position_ - literalLength_ - 2), static_cast<std::uint32_t>(literalLength_ + n), 2);
      consume(data, length, n);
      literalLength_ += n;
      if (length == 0) return true;
    }
    if (position_ + length + literalHeader > size_) {
      if (position_ > 0) return false;
      if (size_ < queueLimit) replaceBuffer(queueLimit);
    }
    std::size_t n = std::min(length, size_ - position_ - literalHeader);
    unsigned char* p = at(position_);
    p[0] = literalToken;
    writeLe(p + 1, static_cast<std::uint32_t>(n), 2);
    position_ += literalHeader;
    consume(data, length, n);
    previous_ = Previous::Literal;
    literalLength_ = n;
    return length == 0;
  }

  bool appendBlock(std::uint32_t k) {
    ensureBuffer();
    if (previous_ == Previous::Run && k == nextBlock_) {
      unsigned char& count = *at(position_ - 1);
      ++count;
      represented_ += static_cast<Uutil::FileSize>(blockSize);
      if (count == runLimit)
        previous_ = Previous::None;
      else
        ++nextBlock_;
      return true;
    }
    if (position_ + blockTokenLength > size_) return false;
    unsigned char* p = at(position_);
    p[0] = blockToken;
    writeLe(p + 1, k, 3);
    p[4] = 1;
    position_ += blockTokenLength;
    represented_ += static_cast<Uutil::FileSize>(blockSize);
    previous_ = Previous::Run;
    nextBlock_ = k + 1;
    return true;
  }

  bool appendEnd() {
    ensureBuffer();
    if (position_ + 1 > size_) return false;
    *at(position_) = endToken;
    position_ += 1;
    previous_ = Previous::None;
    return true;
  }

  // The queued tokens as one instruction, none when nothing is queued; the queue starts
  // afresh. The instruction keeps the buffer: the next append takes another (a pooled
  // one comes back to the spares once every holder has let go), and after the file's
  // last instruction none is taken.
  std::optional<Ready> take() {
    if (position_ == 0) return std::nullopt;
    Ready ready{TransferInstruction{std::move(buffer_), 0, position_}, represented_};
    position_ = 0;
    represented_ = 0;
    previous_ = Previous::None;
    return ready;
  }

 private:
  enum class Previous { None, Run, Literal };

  void consume(const unsigned char*& data, std::size_t& length, std::size_t n) {
    std::memcpy(at(position_), data, n);
    position_ += n;
    represented_ += static_cast<Uutil::FileSize>(n);
    data += n;
    length -= n;
  }
  unsigned char* at(std::size_t i) { return reinterpret_cast<unsigned char*>(buffer_->data()) + i; }
  void ensureBuffer() {
    if (!buffer_) buffer_ = pooled_ ? queueBuffer(size_) : std::make_shared<std::string>(size_, '\0');
  }
  void replaceBuffer(std::size_t size) {
    size_ = size;
    buffer_.reset();
    ensureBuffer();
  }

  std::size_t size_;
  bool pooled_;
  std::shared_ptr<std::string> buffer_;
  Previous previous_ = Previous::None;
  std::uint32_t nextBlock_ = 0;
  std::size_t literalLength_ = 0;
  std::size_t position_ = 0;
  Uutil::FileSize represented_ = 0;
};

// Transmits an instruction the queue completed and waits for it, then reports the
// bytes it stands for.
Lwt::Promise<void> transmitReady(Ready ready, Transmit transmit, Progress progress) {
  debugLine("rsynctoken", "flushing the token queue\n");
  Lwt::Promise<void> sent = transmit(std::move(ready.instruction));
  co_await sent;
  progress(ready.represented);
}

Lwt::Promise<void> flush(TokenQueue& queue, const Transmit& transmit, const Progress& progress) {
  if (std::optional<Ready> ready = queue.take()) return transmitReady(std::move(*ready), transmit, progress);
  return Lwt::return_();
}

// ---------------------------------------------------------------- block lookup

// Memory for the arrays of the lookup table below. For a large file they span tens of
// megabytes that the search visits at random, about once per byte position in a
// changed region; in pages of 4 KB nearly every visit also misses the processor's
// cache of address translations, which costs more than the visit itself (and more
// still under a hypervisor). Arrays of 2 MB and more are therefore asked for in large
// pages where the system grants them, and in ordinary pages otherwise.
template <class T>
struct LargePages {
  using value_type = T;
  static constexpr std::size_t largePage = std::size_t{2} << 20;
  LargePages() = default;
  template <class U>
  LargePages(const LargePages<U>&) {}
  T* allocate(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    if (bytes < largePage) return std::allocator<T>().allocate(n);
    std::size_t rounded = (bytes + largePage - 1) / largePage * largePage;
    void* p = std::aligned_alloc(largePage, rounded);
    if (!p) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // only advice: a refusal leaves ordinary pages
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < largePage)
      std::allocator<T>().deallocate(p, n);
    else
      std::free(p);
  }
  friend bool operator==(const LargePages&, const LargePages&) { return true; }
};
template <class T>
using LargeArray = std::vector<T, LargePages<T>>;

}  // namespace

// The signed blocks by weak checksum, in an open-addressed table that grows as pieces
// come in, so that it is built while the signatures are on their way rather than after
// the last of them. A lookup must find what a walk of the protocol's bucket finds: the
// highest-indexed block whose weak and strong checksums both equal the window's. Blocks
// come in index order, so a block equal to one already held in both checksums takes
// that one's slot; every slot then holds a distinct pair of checksums and the first
// one whose strong digest matches is the answer. Kept at most half full, a lookup of a
// window that matches nothing (most positions of a changed region) ends at the first
// empty slot. In front of the slots a bitmap of 16 bits per slot (32 or more per
// block), keyed by other bits of the weak checksum, turns away most of those windows
// with one bit that the scan fetches ahead, instead of a walk of slots whose every
// step the processor cannot predict. A slot is four bytes: the block's index and seven
// bits of its weak checksum, which turn away most other blocks without looking their
// checksum up.
struct SignedBlocks::Index {
  using Slot = std::uint32_t;  // (block + 1) << tagBits | tag; 0 is empty
  static constexpr unsigned tagBits = 7;
  static constexpr Slot tagMask = (1u << tagBits) - 1;
  static_assert((std::uint64_t{blockLimit} << tagBits) <= 0xffffffffu, "a block index and a tag fit in a slot");
  // Checksums are kept in chunks, as a growing array would be copied as it grows; a
  // chunk of strong digests fills whole large pages.
  static constexpr unsigned chunkBits = 17;
  static constexpr std::size_t chunkSize = std::size_t{1} << chunkBits;
  static constexpr std::size_t insertAhead = 16;

  std::size_t size() const { return firstFound_.size(); }

  void add(std::vector<BlockSignature> piece, bool more) {
    std::size_t room = static_cast<std::size_t>(blockLimit) - size();
    std::size_t n = std::min(piece.size(), room);
    reserve(used_ + n);
    for (std::size_t i = 0; i < n; ++i) {
      // A piece's slots lie anywhere in the table: they are fetched a few blocks ahead,
      // or nearly every one would wait for memory.
      if (i + insertAhead < n) {
        __builtin_prefetch(&slots_[home(piece[i + insertAhead].weak)]);
        __builtin_prefetch(&filter_[filterBit(piece[i + insertAhead].weak) / 64]);
      }
      std::uint32_t k = static_cast<std::uint32_t>(size());
      if (k % chunkSize == 0) {
        strong_.emplace_back().reserve(chunkSize);
        weak_.emplace_back().reserve(chunkSize);
      }
      strong_.back().push_back(piece[i].strong);
      weak_.back().push_back(piece[i].weak);
      firstFound_.push_back(1);
      insert(k);
      markFilter(piece[i].weak);
    }
    if (more) reserve(used_ + std::min(pieceLength, static_cast<std::size_t>(blockLimit) - size()));
  }

  const Digest& strongOf(std::uint32_t k) const { return strong_[k >> chunkBits][k & (chunkSize - 1)]; }
  std::int32_t weakOf(std::uint32_t k) const { return weak_[k >> chunkBits][k & (chunkSize - 1)]; }
  bool weakOf(std::uint32_t k, std::int32_t weak) const { return weakOf(k) == weak; }

  // Whether block k is the match of a window with this weak checksum and this strong
  // digest: a lookup would find no other block. Most windows after a match are the next
  // block's, and so are checked without a lookup, which for a large file visits memory
  // at random.
  bool isMatch(std::uint32_t k, std::int32_t weak, const Digest& strong) const {
    return firstFound_[k] && weakOf(k) == weak && strongOf(k) == strong;
  }

  void prefetch(std::int32_t weak) const {
    if (!filter_.empty()) __builtin_prefetch(&filter_[filterBit(weak) / 64]);
  }

  bool mayHold(std::int32_t weak) const {
    if (filter_.empty()) return false;
    std::size_t f = filterBit(weak);
    return (filter_[f / 64] >> (f % 64)) & 1;
  }

  bool hasWeak(std::int32_t weak) const {
    if (!mayHold(weak)) return false;
    for (std::size_t i = home(weak); slots_[i] != 0; i = (i + 1) & mask_)
      if (holds(slots_[i], weak)) return true;
    return false;
  }

  // The matching block, the strong digest of the window computed at most once and
  // only when a weak checksum matches.
  template <class StrongOfWindow>
  std::optional<std::uint32_t> find(std::int32_t weak, StrongOfWindow&& strongOfWindow) const {
    if (!mayHold(weak)) return std::nullopt;
    const Digest* strong = nullptr;
    for (std::size_t i = home(weak); slots_[i] != 0; i = (i + 1) & mask_) {
      if (!holds(slots_[i], weak)) continue;
      if (!strong) strong = &strongOfWindow();
      if (strongOf(blockIn(slots_[i])) == *strong) return blockIn(slots_[i]);
    }
    return std::nullopt;
  }

  // Said under "rsynclog" by the loop's thread, as the table is built on workers; it
  // describes the protocol's table of 64 to 131072 buckets, which counting alone gives.
  void countBuckets() {
    std::size_t n = size(), p = 32;
    while (p < n && p != 65536) p *= 2;
    std::vector<std::uint32_t> count(2 * p, 0);
    for (std::size_t k = 0; k < n; ++k) ++count[static_cast<std::uint32_t>(weakOf(static_cast<std::uint32_t>(k))) & (2 * p - 1)];
    stats_ = Stats{2 * p, 0, 0};
    for (std::uint32_t c : count) {
      if (c == 0) ++stats_->empty;
      if (c >= 2) ++stats_->collided;
    }
  }
  void showStats() const {
    if (!stats_) return;
    debugLine("rsynclog", Util::format("%zu hash table entries\n", stats_->buckets));
    debugLine("rsynclog", Util::format("%zu empty, %zu used, %zu collided\n", stats_->empty,
                                       stats_->buckets - stats_->empty, stats_->collided));
  }

 private:
  // Checksums of neighbouring windows differ in their high bits as much as in their low
  // ones; a multiplication spreads both over the slot number.
  std::size_t home(std::int32_t weak) const {
    return (static_cast<std::uint32_t>(weak) * 0x9e3779b1u) >> (32 - bits_);
  }
  static constexpr unsigned filterPerSlot = 4;  // log2 of its bits per slot
  std::size_t filterBit(std::int32_t weak) const {
    return (static_cast<std::uint32_t>(weak) * 0x85ebca6bu) >> (32 - bits_ - filterPerSlot);
  }
  void markFilter(std::int32_t weak) {
    std::size_t f = filterBit(weak);
    filter_[f / 64] |= std::uint64_t{1} << (f % 64);
  }
  static Slot slotOf(std::uint32_t k, std::int32_t weak) {
    return (k + 1) << tagBits | (static_cast<std::uint32_t>(weak) & tagMask);
  }
  static std::uint32_t blockIn(Slot s) { return (s >> tagBits) - 1; }
  bool holds(Slot s, std::int32_t weak) const {
    return (s & tagMask) == (static_cast<std::uint32_t>(weak) & tagMask) && weakOf(blockIn(s)) == weak;
  }

  void insert(std::uint32_t k) {
    const std::int32_t weak = weakOf(k);
    const Digest& strong = strongOf(k);
    std::size_t i = home(weak);
    for (; slots_[i] != 0; i = (i + 1) & mask_) {
      if (holds(slots_[i], weak) && strongOf(blockIn(slots_[i])) == strong) {
        firstFound_[blockIn(slots_[i])] = 0;
        slots_[i] = slotOf(k, weak);
        return;
      }
    }
    slots_[i] = slotOf(k, weak);
    ++used_;
  }

  // Room for `entries` at most half full. The blocks the slots hold are those no later
  // block equals, so they move to the larger table in index order, which reads the
  // checksums from start to end instead of at random; doubling keeps the cost of
  // growing proportional to the blocks.
  void reserve(std::size_t entries) {
    if (2 * entries <= slots_.size()) return;
    unsigned bits = std::max(bits_, 4u);
    while ((std::size_t{1} << bits) < 2 * entries) ++bits;
    // The old table goes first: the blocks alone say what the new one holds.
    LargeArray<Slot>().swap(slots_);
    LargeArray<std::uint64_t>().swap(filter_);
    slots_.assign(std::size_t{1} << bits, 0);
    filter_.assign((std::size_t{1} << (bits + filterPerSlot)) / 64, 0);
    bits_ = bits;
    mask_ = (std::size_t{1} << bits) - 1;
    for (std::uint32_t k = 0; k < firstFound_.size(); ++k) {
      if (k + insertAhead < firstFound_.size()) __builtin_prefetch(&slots_[home(weakOf(k + insertAhead))]);
      if (!firstFound_[k]) continue;
      std::int32_t weak = weakOf(k);
      std::size_t i = home(weak);
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = slotOf(k, weak);
      markFilter(weak);
    }
  }

  struct Stats {
    std::size_t buckets, empty, collided;
  };
  std::optional<Stats> stats_;
  std::vector<LargeArray<Digest>> strong_;
  std::vector<std::vector<std::int32_t>> weak_;
  std::vector<unsigned char> firstFound_;  // by block: no higher block equals it
  LargeArray<Slot> slots_;
  LargeArray<std::uint64_t> filter_;
  unsigned bits_ = 0;
  std::size_t mask_ = 0, used_ = 0;
};

SignedBlocks::SignedBlocks() : index_(std::make_unique<Index>()) {}
SignedBlocks::~SignedBlocks() = default;
void SignedBlocks::add(std::vector<BlockSignature> piece, bool more) { index_->add(std::move(piece), more); }
std::int64_t SignedBlocks::size() const { return static_cast<std::int64_t>(index_->size()); }

namespace {

using BlockIndex = SignedBlocks::Index;

// Pieces of 100000 whose first holds the remainder; the flat list is given back as it
// is consumed.
BlockSignatures splitIntoPieces(std::vector<std::vector<BlockSignature>> chunks, std::size_t n) {
  BlockSignatures pieces;
  pieces.emplace_back();
  pieces.back().reserve(n % pieceLength);
  for (auto& chunk : chunks) {
    for (const BlockSignature& s : chunk) {
      if (pieces.back().size() == (pieces.size() == 1 ? n % pieceLength : pieceLength)) {
        pieces.emplace_back();
        pieces.back().reserve(pieceLength);
      }
      pieces.back().push_back(s);
    }
    std::vector<BlockSignature>().swap(chunk);
  }
  return pieces;
}

// Below this many blocks (about 11 MB) threads cost more than they save.
constexpr std::int64_t parallelSigningBlocks = 16384;
// Signing is the receiver's whole share of the wait before the sender can start; the
// reads come from the page cache, so threads scale until the processors run out.
constexpr unsigned signingThreads = 8;
constexpr std::size_t signingRead = 64 * blockSize;

// Calls emit(signature) for each of the `count` whole blocks at data, in order; the
// strong digests of neighbouring blocks are taken together.
template <class Emit>
void signBlocks(TransferMd5::Md5& md5, const unsigned char* data, std::size_t count, Emit&& emit) {
  const unsigned char* blocks[TransferMd5::lanes];
  Digest strong[TransferMd5::lanes];
  while (count > 0) {
    std::size_t n = std::min(count, TransferMd5::lanes);
    for (std::size_t i = 0; i < n; ++i) blocks[i] = data + i * blockSize;
    md5.ofMany(blocks, n, blockSize, strong);
    for (std::size_t i = 0; i < n; ++i) emit(BlockSignature{Checksum::checksumOfRange(blocks[i], 0, blockSize), strong[i]});
    data += n * blockSize;
    count -= n;
  }
}

// The processors this process may run on, which a restriction such as taskset makes
// fewer than the machine has.
unsigned usableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// A regular file open for signing by several threads, each reading its own range with
// pread: whole blocks from `start`, as many as its length held when looked at.
struct ParallelSigning {
  int fd;
  off_t start;
  std::int64_t blocks;
  unsigned threads;
};

// None when the file does not lend itself: not regular, small, or a single processor.
std::optional<ParallelSigning> parallelSigning(int fd) {
  unsigned threads = std::min(signingThreads, usableProcessors());
  struct stat st;
  off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (threads < 2 || start < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < start)
    return std::nullopt;
  std::int64_t blocks = std::min<std::int64_t>((st.st_size - start) / static_cast<std::int64_t>(blockSize), blockLimit);
  if (blocks < parallelSigningBlocks) return std::nullopt;
  return ParallelSigning{fd, start, blocks, threads};
}

// Signs blocks [from, to) into out[0 .. to - from), the threads sharing the range. False
// when the file changed under the reading (a range came short) or a thread could not
// do its share.
bool signRange(const ParallelSigning& file, std::int64_t from, std::int64_t to, BlockSignature* out) {
  if (from == to) return true;  // an empty first piece
  std::atomic<bool> incomplete{false};
  auto sign = [&](std::int64_t first, std::int64_t last) {
    try {
      TransferMd5::Md5 md5;
      std::vector<unsigned char> buffer(signingRead);
      for (std::int64_t b = first; b < last && !incomplete;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(last - b, signingRead / blockSize)) * blockSize;
        off_t at = file.start + static_cast<off_t>(b) * static_cast<off_t>(blockSize);
        std::size_t got = 0;
        while (got < want) {
          ssize_t r = ::pread(file.fd, buffer.data() + got, want - got, at + static_cast<off_t>(got));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) break;
          got += static_cast<std::size_t>(r);
        }
        if (got < want) {
          incomplete = true;
          return;
        }
        signBlocks(md5, buffer.data(), want / blockSize, [&](const BlockSignature& s) { out[b++ - from] = s; });
      }
    } catch (...) {
      incomplete = true;
    }
  };
  std::vector<std::thread> workers;
  std::int64_t per = (to - from + file.threads - 1) / file.threads;
  auto bound = [&](unsigned t) { return std::min<std::int64_t>(to, from + per * t); };
  try {
    for (unsigned t = 1; t < file.threads; ++t) workers.emplace_back(sign, bound(t), bound(t + 1));
  } catch (const std::system_error&) {
    incomplete = true;  // no thread to be had: the caller falls back on a sequential reading
  }
  sign(from, bound(1));
  for (std::thread& w : workers) w.join();
  return !incomplete;
}

// The number of blocks in piece i of a signing of n blocks: the first holds the
// remainder.
std::size_t pieceSize(std::size_t n, std::size_t i) { return i == 0 ? n % pieceLength : pieceLength; }
std::size_t pieceCount(std::size_t n) { return 1 + n / pieceLength; }

// Signs a regular file from its current position in parallel, laid out in its pieces.
// None when the file does not lend itself or changed under the reading: the
// sequential reading then decides what the signatures are.
std::optional<BlockSignatures> signInParallel(int fd) {
  std::optional<ParallelSigning> file = parallelSigning(fd);
  if (!file) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(file->blocks);
  BlockSignatures pieces(pieceCount(n));
  std::int64_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    pieces[i].resize(pieceSize(n, i));
    if (!signRange(*file, at, at + static_cast<std::int64_t>(pieces[i].size()), pieces[i].data())) return std::nullopt;
    at += static_cast<std::int64_t>(pieces[i].size());
  }
  return pieces;
}

// One block after the other, whatever the size of the reads, up to the end of the input
// or the block limit.
BlockSignatures signSequentially(InputStream& previous) {
  TransferMd5::Md5 md5;
  std::vector<unsigned char> buffer(signingRead + blockSize);
  std::vector<std::vector<BlockSignature>> chunks;
  auto keep = [&](const BlockSignature& s) {
    if (chunks.empty() || chunks.back().size() == pieceLength) {
      chunks.emplace_back();
      chunks.back().reserve(pieceLength);
    }
    chunks.back().push_back(s);
  };
  std::size_t n = 0, start = 0, end = 0;
  while (n < static_cast<std::size_t>(blockLimit)) {
    if (end - start >= blockSize) {
      std::size_t count = std::min((end - start) / blockSize, static_cast<std::size_t>(blockLimit) - n);
      signBlocks(md5, buffer.data() + start, count, keep);
      n += count;
      start += count * blockSize;
    } else if (start > 0) {
      std::memmove(buffer.data(), buffer.data() + start, end - start);
      end -= start;
      start = 0;
    } else {
      std::size_t got = previous.read(reinterpret_cast<char*>(buffer.data()) + end, buffer.size() - end);
      if (got == 0) break;
      end += got;
    }
  }
  return splitIntoPieces(std::move(chunks), n);
}

// Where the sender's scan stands in its buffer. Starts with every offset at the end of
// an empty buffer, which forces the first read.
struct ScanState {
  ScanState(const BlockIndex& i, bool verbose, bool checkInvariant)
      : index(i), verbose(verbose), checkInvariant(checkInvariant) {}
  const BlockIndex& index;
  const Checksum::RollTable table = Checksum::makeRollTable(blockSize);
  TransferMd5::Md5 md5;
  // Asked once, by the caller on the loop's thread: the answers hold for the whole
  // call, and asking per byte would cost more than the scan itself.
  const bool verbose;
  const bool checkInvariant;
  std::size_t offset = deltaScanBufferSize, toBeSent = deltaScanBufferSize, held = deltaScanBufferSize;
  // The block after the last match, which the window at offset most likely holds;
  // noBlock when the scan has moved on since.
  static constexpr std::uint32_t noBlock = 0xffffffff;
  std::uint32_t expected = noBlock;
  // Checksums of windows one block apart from `first` on, the strong ones taken in one
  // batch; positions in the buffer, so a refill forgets them.
  struct {
    std::size_t first = 0, count = 0;
    std::int32_t weak[TransferMd5::lanes];
    Digest strong[TransferMd5::lanes];
  } ahead;
  // Which of those is the window at offset, or `count` for none.
  std::size_t aheadIndex(std::size_t offset) const {
    if (ahead.count == 0 || offset < ahead.first || (offset - ahead.first) % blockSize != 0) return ahead.count;
    return std::min((offset - ahead.first) / blockSize, ahead.count);
  }
};

// The strong digest of the window at offset. When it is not known yet, the windows
// one, two, ... blocks further on are digested in the same batch as long as their
// weak checksums match a block too: a match is most often followed by the next
// block, where the scan then looks first. Every window is still digested at most
// once, and only when its weak checksum matches.
const Digest& strongOfWindow(ScanState& s, const unsigned char* buf, std::size_t offset, std::int32_t weak,
                             std::uint32_t predicted) {
  auto& a = s.ahead;
  if (std::size_t i = s.aheadIndex(offset); i < a.count) return a.strong[i];
  const unsigned char* windows[TransferMd5::lanes] = {buf + offset};
  a.weak[0] = weak;
  std::size_t n = 1;
  for (std::size_t at = offset + blockSize; n < TransferMd5::lanes && at + blockSize <= s.held; at += blockSize, ++n) {
    a.weak[n] = Checksum::checksumOfRange(buf, at, blockSize);
    bool next = predicted != ScanState::noBlock && predicted + n < s.index.size() && s.index.weakOf(predicted + n, a.weak[n]);
    if (!next && !s.index.hasWeak(a.weak[n])) break;
    windows[n] = buf + at;
  }
  s.md5.ofMany(windows, n, blockSize, a.strong);
  a.first = offset;
  a.count = n;
  return a.strong[0];
}

// How many window positions the rolling checksum runs ahead of the lookups, so that the
// slots they look at first are already on their way from memory.
constexpr std::size_t lookahead = 8;

// Moves the window forward one byte at a time from s.offset until it matches a block
// (the block's index, s.offset left at the match) or the buffer holds no whole window.
// Every call starts after a match or a refill, so the first checksum is computed over
// the window and the next ones roll. A plain function rather than part of the sending
// coroutine, so that the per-byte state lives in registers, not in the frame.
std::optional<std::uint32_t> findMatch(ScanState& s, const unsigned char* buf) {
  std::size_t offset = s.offset;
  const std::size_t held = s.held;
  if (offset + blockSize > held) return std::nullopt;
  std::int32_t ring[lookahead];
  std::size_t known = s.aheadIndex(offset);
  std::int32_t last = known < s.ahead.count ? s.ahead.weak[known] : Checksum::checksumOfRange(buf, offset, blockSize);
  ring[offset % lookahead] = last;
  std::size_t ahead = offset + 1;  // the first position whose checksum is not in the ring
  for (;; ++offset) {
    for (; ahead < offset + lookahead && ahead + blockSize <= held; ++ahead) {
      last = Checksum::rollChecksum(s.table, last, buf[ahead - 1], buf[ahead + blockSize - 1]);
      ring[ahead % lookahead] = last;
      s.index.prefetch(last);
    }
    std::int32_t checksum = ring[offset % lookahead];
    if (s.verbose)
      debugLine("verbose", Util::format("processBlock offset=%zu toBeSent=%zu length=%zu blockSize = %zu\n", offset,
                                        s.toBeSent, held, blockSize));
    if (s.checkInvariant && !(s.toBeSent <= offset && offset + blockSize <= held))
      throw std::logic_error("Transfer.sendDelta: the scan window left the buffer");
    if (std::uint32_t k = std::exchange(s.expected, ScanState::noBlock); k < s.index.size() && s.index.weakOf(k, checksum)) {
      if (s.index.isMatch(k, checksum, strongOfWindow(s, buf, offset, checksum, k))) {
        s.offset = offset;
        return k;
      }
    }
    if (auto match = s.index.find(checksum, [&]() -> const Digest& {
          return strongOfWindow(s, buf, offset, checksum, ScanState::noBlock);
        })) {
      s.offset = offset;
      return match;
    }
    if (offset + 1 + blockSize > held) break;
  }
  s.offset = offset + 1;
  return std::nullopt;
}

// The sender's side of a difference transfer, done a stretch at a time by whichever
// thread calls advance(), one at a time: the search reads the new contents, finds the
// blocks the receiver has and fills the token queue, and hands back the instructions
// it completed. It touches nothing but its own state and the input, so that it can run
// on a worker while the loop's thread transmits what the last stretch produced: the
// receiver then applies the file as it is searched instead of after.
class DeltaSearch {
 public:
  // The tokens of about this much input per stretch: enough for the cost of a
  // hand-over to vanish, little enough that the receiver starts early.
  static constexpr std::size_t stretch = 1 << 20;

  struct Batch {
    std::vector<Ready> ready;
    bool ended = false;
  };

  struct Lines {
    bool verbose, tokens, table;
  };

  DeltaSearch(std::shared_ptr<SignedBlocks> blocks, BlockSignatures rest, std::shared_ptr<InputStream> input,
              Uutil::FileSize length, Lines lines)
      : blocks_(std::move(blocks)),
        rest_(std::move(rest)),
        input_(std::move(input)),
        length_(length),
        lines_(lines),
        queue_(length, false) {}

  // Completes the lookup table (the first call) or searches on: until about a stretch
  // of input is read, or, with `eachInstruction`, until an instruction is complete, so
  // that debug lines keep the order of a search that transmits as it goes.
  Batch advance(bool eachInstruction) {
    Batch batch;
    if (!scan_) {
      for (auto& piece : rest_) blocks_->add(std::move(piece), false);
      BlockSignatures().swap(rest_);
      if (lines_.table) blocks_->index().countBuckets();
      scan_.emplace(blocks_->index(), lines_.verbose, lines_.tokens);
      buffer_.resize(deltaScanBufferSize);
      return batch;
    }
    ScanState& scan = *scan_;
    unsigned char* buf = buffer_.data();
    const Uutil::FileSize until = readSoFar_ + static_cast<Uutil::FileSize>(stretch);
    auto literal = [&](std::size_t from, std::size_t to) {
      const unsigned char* data = buf + from;
      std::size_t n = to - from;
      while (!queue_.appendLiteral(data, n)) complete(batch);
    };
    while (readSoFar_ < until && !(eachInstruction && !batch.ready.empty())) {
      if (std::optional<std::uint32_t> match = findMatch(scan, buf)) {
        if (scan.offset > scan.toBeSent) literal(scan.toBeSent, scan.offset);
        if (!queue_.appendBlock(*match)) {
          complete(batch);
          queue_.appendBlock(*match);
        }
        scan.offset += blockSize;
        scan.toBeSent = scan.offset;
        scan.expected = *match + 1;
      } else if (scan.held == deltaScanBufferSize) {
        if (scan.offset > scan.toBeSent) literal(scan.toBeSent, scan.offset);
        std::size_t keep = scan.held - scan.offset;
        std::memmove(buf, buf + scan.offset, keep);
        Uutil::FileSize remaining = std::max<Uutil::FileSize>(0, length_ - readSoFar_);
        std::size_t wanted = static_cast<std::size_t>(
            std::min<Uutil::FileSize>(static_cast<Uutil::FileSize>(deltaScanBufferSize - keep), remaining));
        std::size_t got = readFully(*input_, buf + keep, wanted);
        readSoFar_ += static_cast<Uutil::FileSize>(got);
        scan.held = keep + got;
        if (lines_.tokens) {
          debugLine("rsynctoken", "updating the compression buffer\n");
          debugLine("rsynctoken", Util::format("new length = %zu bytes\n", scan.held));
        }
        scan.offset = scan.toBeSent = 0;
        scan.ahead.count = 0;
      } else {
        if (scan.held > scan.toBeSent) literal(scan.toBeSent, scan.held);
        if (!queue_.appendEnd()) {
          complete(batch);
          queue_.appendEnd();
        }
        complete(batch);
        batch.ended = true;
        break;
      }
    }
    return batch;
  }

  const BlockIndex& index() const { return blocks_->index(); }

 private:
  void complete(Batch& batch) {
    if (std::optional<Ready> ready = queue_.take()) batch.ready.push_back(std::move(*ready));
  }

  std::shared_ptr<SignedBlocks> blocks_;
  BlockSignatures rest_;
  std::shared_ptr<InputStream> input_;
  Uutil::FileSize length_;
  Lines lines_;
  TokenQueue queue_;
  std::optional<ScanState> scan_;
  std::vector<unsigned char> buffer_;
  Uutil::FileSize readSoFar_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- streams

std::size_t FdInput::read(char* buffer, std::size_t count) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) Util::throwSystemError("read", name_);
  }
}

void FdInput::seek(std::int64_t offset) { Util::checkSys(::lseek(fd_, static_cast<off_t>(offset), SEEK_SET), "lseek", name_); }

std::size_t FdInput::readAt(char* buffer, std::size_t count, std::int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, count, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) Util::throwSystemError("read", name_);
  }
}

void FdOutput::writeOut(const char* data, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd_, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      Util::throwSystemError("write", name_);
    }
    data += n;
    count -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  // The bytes of a large file go to the disk as they come rather than all at once when
  // the file is renamed over its old version, which on some file systems (ext4) starts
  // their writing inside the rename, and makes the next changes to the file system wait
  // for it. Only advice, and only a start: the call does not wait for the writing.
  constexpr std::uint64_t diskStretch = 8 << 20;
  if (written_ - handedToDisk_ >= diskStretch) {
    (void)::sync_file_range(fd_, static_cast<off_t>(handedToDisk_), static_cast<off_t>(written_ - handedToDisk_),
                            SYNC_FILE_RANGE_WRITE);
    handedToDisk_ = written_;
  }
}

void FdOutput::write(const char* data, std::size_t count) {
  if (pending_.size() + count > fdOutputBuffer) flush();
  if (count >= fdOutputBuffer)
    writeOut(data, count);
  else
    pending_.append(data, count);
}

void FdOutput::flush() {
  writeOut(pending_.data(), pending_.size());
  pending_.clear();
}

// ---------------------------------------------------------------- signatures

std::int64_t signatureCount(const BlockSignatures& signatures) {
  std::int64_t n = 0;
  for (const auto& piece : signatures) n += static_cast<std::int64_t>(piece.size());
  return n;
}

bool deltaEligible(Uutil::FileSize length) { return length >= static_cast<Uutil::FileSize>(blockSize); }

namespace {

void showSigningStart() {
  debugLine("rsync", "preprocessing\n");
  debugLine("rsynclog", Util::format("block size = %zu bytes\n", blockSize));
}

void showSigningEnd(std::int64_t blocks, const Trace::Timer& timer) {
  debugLine("rsynclog", Util::format("%lld blocks\n", static_cast<long long>(blocks)));
  Trace::showTimer(timer);
}

}  // namespace

BlockSignatures computeBlockSignatures(InputStream& previous) {
  showSigningStart();
  Trace::Timer timer = Trace::startTimer("Preprocessing old file");
  std::optional<BlockSignatures> pieces;
  if (auto* file = dynamic_cast<FdInput*>(&previous)) pieces = signInParallel(file->fd());
  if (!pieces) pieces = signSequentially(previous);
  showSigningEnd(signatureCount(*pieces), timer);
  return std::move(*pieces);
}

struct PieceSigner::State {
  std::shared_ptr<InputStream> previous;
  std::optional<ParallelSigning> file;
  std::size_t given = 0;         // pieces handed out
  std::int64_t signedSoFar = 0;  // blocks in them
  BlockSignatures sequential;    // all of them at once, when the file is not signed in parallel
  bool sequentialDone = false;
};

PieceSigner::PieceSigner(std::shared_ptr<InputStream> previous)
    : state_(std::make_unique<State>()) {
  state_->previous = std::move(previous);
  showSigningStart();
  timer_ = Trace::startTimer("Preprocessing old file");
  if (auto* file = dynamic_cast<FdInput*>(state_->previous.get())) state_->file = parallelSigning(file->fd());
}

PieceSigner::~PieceSigner() = default;

bool PieceSigner::done() const {
  const State& s = *state_;
  if (s.file) return s.given == pieceCount(static_cast<std::size_t>(s.file->blocks));
  return s.sequentialDone && s.given == s.sequential.size();
}

std::vector<BlockSignature> PieceSigner::next() {
  State& s = *state_;
  if (!s.file) {
    if (!s.sequentialDone) {
      s.sequential = signSequentially(*s.previous);
      s.sequentialDone = true;
    }
    std::vector<BlockSignature> piece = std::move(s.sequential[s.given++]);
    s.signedSoFar += static_cast<std::int64_t>(piece.size());
    return piece;
  }
  std::vector<BlockSignature> piece(pieceSize(static_cast<std::size_t>(s.file->blocks), s.given));
  if (!signRange(*s.file, s.signedSoFar, s.signedSoFar + static_cast<std::int64_t>(piece.size()), piece.data()))
    throw Util::Transient(
        "The previous version of the file changed while it was being read for the update; the file was not "
        "updated. Synchronize again once the file stops changing.");
  ++s.given;
  s.signedSoFar += static_cast<std::int64_t>(piece.size());
  return piece;
}

std::int64_t PieceSigner::blockCount() const { return state_->signedSoFar; }

void PieceSigner::finish() { showSigningEnd(state_->signedSoFar, timer_); }

// ---------------------------------------------------------------- sending

Lwt::Promise<void> sendDelta(BlockSignatures signatures, std::shared_ptr<InputStream> input, Uutil::FileSize length,
                             Progress progress, Transmit transmit) {
  return sendDelta(std::make_shared<SignedBlocks>(), std::move(signatures), std::move(input), length,
                   std::move(progress), std::move(transmit));
}

Lwt::Promise<void> sendDelta(std::shared_ptr<SignedBlocks> blocks, BlockSignatures rest,
                             std::shared_ptr<InputStream> input, Uutil::FileSize length, Progress progress,
                             Transmit transmit) {
  debugLine("rsync", "compressing\n");
  debugLine("rsynclog", Util::format("compression buffer size = %zu bytes\n", deltaScanBufferSize));
  debugLine("rsynclog", Util::format("block size = %zu bytes\n", blockSize));
  Trace::Timer timer = Trace::startTimer("Compressing the new file");
  const DeltaSearch::Lines lines{Trace::debugEnabled("verbose"), Trace::debugEnabled("rsynctoken"),
                                 Trace::debugEnabled("rsynclog")};
  auto search = std::make_shared<DeltaSearch>(std::move(blocks), std::move(rest), std::move(input), length, lines);
  // Lines said while searching must come out in the order of a search that transmits as
  // it goes, and only the loop's thread may say them.
  const bool onLoop = lines.verbose || lines.tokens;
  auto advance = [search, onLoop] {
    if (onLoop) return Lwt::wrap([&] { return search->advance(true); });
    return Workers::run([search] { return search->advance(false); });
  };
  // The search of the next stretch runs while the instructions of the last one go out.
  Lwt::Promise<DeltaSearch::Batch> next = advance();
  bool pending = true, first = true;
  std::exception_ptr failure;
  try {
    for (;;) {
      DeltaSearch::Batch batch = co_await next;
      pending = false;
      if (first) search->index().showStats();
      first = false;
      if (!batch.ended) {
        next = advance();
        pending = true;
      }
      for (Ready& ready : batch.ready) {
        Lwt::Promise<void> sent = transmitReady(std::move(ready), transmit, progress);
        co_await sent;
      }
      if (batch.ended) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The search may still be reading the input on a worker, and the caller closes it
    // once this fails.
    if (pending) {
      try {
        co_await next;
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }
  Trace::showTimer(timer);
}

Lwt::Promise<void> sendWholeFile(std::shared_ptr<InputStream> input, Uutil::FileSize length, Progress progress,
                                 Transmit transmit) {
  debugLine("generic", "sending file\n");
  Trace::Timer timer = Trace::startTimer("Sending file using generic transmission");
  TokenQueue queue(length, true);
  // Most files of a tree are smaller than one read.
  std::vector<unsigned char> buffer(
      static_cast<std::size_t>(std::clamp<Uutil::FileSize>(length, 1, static_cast<Uutil::FileSize>(scanBufferSize))));
  Uutil::FileSize remaining = length;
  std::size_t n = 0;
  do {
    std::size_t chunk =
        static_cast<std::size_t>(std::min<Uutil::FileSize>(remaining, static_cast<Uutil::FileSize>(scanBufferSize)));
    n = readFully(*input, buffer.data(), chunk);
    const unsigned char* data = buffer.data();
    std::size_t left = n;
    while (!queue.appendLiteral(data, left)) {
      Lwt::Promise<void> flushed = flush(queue, transmit, progress);
      co_await flushed;
    }
    remaining -= static_cast<Uutil::FileSize>(n);
  } while (n == scanBufferSize && remaining > 0);
  if (!queue.appendEnd()) {
    Lwt::Promise<void> flushed = flush(queue, transmit, progress);
    co_await flushed;
    queue.appendEnd();
  }
  Lwt::Promise<void> flushed = flush(queue, transmit, progress);
  co_await flushed;
  Trace::showTimer(timer);
}

// ---------------------------------------------------------------- receiving

namespace {

// Walks the tokens of a delta instruction, refusing what no correct sender produces,
// and hands each run of blocks and each literal to its callback in order. True when the
// instruction ended the file.
template <class OnBlocks, class OnLiteral>
bool walkDeltaInstruction(std::int64_t blockCount, const TransferInstruction& instruction, OnBlocks&& onBlocks,
                          OnLiteral&& onLiteral) {
  checkInstructionSize(instruction);
  const auto* p = reinterpret_cast<const unsigned char*>(instruction.bytes->data()) + instruction.offset;
  const auto* end = p + instruction.length;
  bool complete = false;
  while (p != end && !complete) {
    std::size_t left = static_cast<std::size_t>(end - p);
    switch (*p) {
      case blockToken: {
        if (left < blockTokenLength) badInstruction("a block reference is cut short");
        std::uint32_t first = readLe(p + 1, 3);
        unsigned count = p[4];
        if (count == 0) badInstruction("a block reference of no blocks");
        if (static_cast<std::int64_t>(first) + count > blockCount)
          badInstruction(Util::format("blocks %u to %u referenced, but the previous version has %lld", first,
                                      first + count - 1, static_cast<long long>(blockCount)));
        onBlocks(first, count);
        p += blockTokenLength;
        break;
      }
      case literalToken: {
        if (left < literalHeader) badInstruction("a literal is cut short");
        std::size_t len = readLe(p + 1, 2);
        if (left - literalHeader < len) badInstruction(Util::format("a literal of %zu bytes runs past the end", len));
        onLiteral(reinterpret_cast<const char*>(p + literalHeader), len);
        p += literalHeader + len;
        break;
      }
      case endToken:
        complete = true;
        ++p;
        break;
      default:
        badInstruction(Util::format("unknown token %d", *p));
    }
  }
  if (complete && p != end) badInstruction("data after the end of the file");
  return complete;
}

}  // namespace

DeltaInstructionShape checkDeltaInstruction(std::int64_t blockCount, const TransferInstruction& instruction) {
  DeltaInstructionShape shape;
  shape.complete = walkDeltaInstruction(
      blockCount, instruction,
      [&](std::uint32_t first, unsigned count) {
        Util::debug("rsynctoken", [&] {
          Util::printMessage("decompressing %u block(s) (sequence %u->%u)\n", count, first, first + count - 1);
        });
        shape.bytes += static_cast<Uutil::FileSize>(count * blockSize);
      },
      [&](const char*, std::size_t len) {
        Util::debug("rsynctoken", [&] { Util::printMessage("decompressing string (%zu bytes)\n", len); });
        shape.bytes += static_cast<Uutil::FileSize>(len);
      });
  return shape;
}

void writeDeltaInstruction(InputStream& previous, std::int64_t blockCount, OutputStream& output,
                           const TransferInstruction& instruction) {
  // A whole run is read and written at once: one system call each instead of one per
  // scan buffer.
  std::unique_ptr<char[]> run;
  walkDeltaInstruction(
      blockCount, instruction,
      [&](std::uint32_t first, unsigned count) {
        if (!run) run.reset(new char[runLimit * blockSize]);
        const std::size_t want = count * blockSize;
        const std::int64_t at = static_cast<std::int64_t>(first) * static_cast<std::int64_t>(blockSize);
        std::size_t got = 0;
        while (got < want) {
          std::size_t n = previous.readAt(run.get() + got, want - got, at + static_cast<std::int64_t>(got));
          if (n == 0) break;
          got += n;
        }
        if (got < want)
          throw Util::Transient(
              "The previous version of the file became shorter while it was being updated, so the blocks of it "
              "that the update reuses are gone; the file was not updated. Synchronize again once the file "
              "stops changing.");
        output.write(run.get(), want);
      },
      [&](const char* data, std::size_t len) { output.write(data, len); });
}

bool applyDeltaInstruction(InputStream& previous, std::int64_t blockCount, OutputStream& output,
                           const Progress& progress, const TransferInstruction& instruction) {
  DeltaInstructionShape shape = checkDeltaInstruction(blockCount, instruction);
  writeDeltaInstruction(previous, blockCount, output, instruction);
  progress(shape.bytes);
  return shape.complete;
}

bool applyWholeInstruction(OutputStream& output, const Progress& progress, const TransferInstruction& instruction) {
  checkInstructionSize(instruction);
  const auto* p = reinterpret_cast<const unsigned char*>(instruction.bytes->data()) + instruction.offset;
  const auto* end = p + instruction.length;
  while (p != end) {
    std::size_t left = static_cast<std::size_t>(end - p);
    if (*p == endToken) {
      if (left != 1) badInstruction("data after the end of the file");
      return true;
    }
    if (*p != literalToken)
      badInstruction(*p == blockToken ? std::string("a block reference in a whole-file transfer")
                                      : Util::format("unknown token %d", *p));
    if (left < literalHeader) badInstruction("a literal is cut short");
    std::size_t len = readLe(p + 1, 2);
    if (left - literalHeader < len) badInstruction(Util::format("a literal of %zu bytes runs past the end", len));
    Util::debug("generic", [&] { Util::printMessage("receiving %zu bytes\n", len); });
    output.write(reinterpret_cast<const char*>(p + literalHeader), len);
    progress(static_cast<Uutil::FileSize>(len));
    p += literalHeader + len;
  }
  return false;
}

bool applyInstruction(Receiver& receiver, const Progress& progress, const TransferInstruction& instruction) {
  if (receiver.previous)
    return applyDeltaInstruction(*receiver.previous, receiver.blockCount, *receiver.output, progress, instruction);
  return applyWholeInstruction(*receiver.output, progress, instruction);
}

// ---------------------------------------------------------------- the previous version's digest

struct PreviousDigest::State {
  std::atomic<bool> stopping{false};
};

namespace {

bool sameStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Runs on a worker: touches only the descriptor and its own buffers.
std::optional<PreviousDigest::Result> readWhole(int fd, PreviousDigest::State& state) {
  struct stat before {}, after {};
  struct timespec now {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || ::clock_gettime(CLOCK_REALTIME, &now) != 0)
    return std::nullopt;
  const double began = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  if (Props::statCtime(before) > began - PreviousDigest::settledAge) return std::nullopt;
  Fingerprint::Hasher hasher;
  bool stopped = false;
  std::uint64_t at = 0;
  try {
    at = ReadAhead::each(fd, 0, "", [&](const unsigned char* data, std::size_t n) {
      if (state.stopping.load(std::memory_order_relaxed)) return !(stopped = true);
      hasher.add(data, n);
      return true;
    }, static_cast<std::uint64_t>(before.st_size) >= ReadAhead::worthIt);
  } catch (const Util::SystemError&) {
    return std::nullopt;  // the check reads the file itself, and says what it finds
  }
  if (stopped || ::fstat(fd, &after) != 0 || !sameStatus(before, after) ||
      at != static_cast<std::uint64_t>(before.st_size))
    return std::nullopt;
  return PreviousDigest::Result{hasher.finish(), static_cast<std::int64_t>(before.st_ino), Props::statCtime(before),
                                static_cast<Uutil::FileSize>(before.st_size)};
}

}  // namespace

PreviousDigest::PreviousDigest(int fd) : state_(std::make_shared<State>()) {
  job_ = Workers::start([fd, state = state_] { return readWhole(fd, *state); });
}

PreviousDigest& PreviousDigest::operator=(PreviousDigest&& other) noexcept {
  if (this != &other) {
    stop();
    job_ = std::move(other.job_);  // waits for a reading under way
    state_ = std::move(other.state_);
  }
  return *this;
}

PreviousDigest::~PreviousDigest() { stop(); }

void PreviousDigest::stop() {
  if (state_) state_->stopping = true;
}

std::optional<PreviousDigest::Result> PreviousDigest::take() {
  if (!job_.valid()) return std::nullopt;
  return job_.get();
}

}  // namespace Transfer
