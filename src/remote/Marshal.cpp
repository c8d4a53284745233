/*
 * Encodes values into a tagged binary format and decodes them again: a header of five 32-bit
 * words, then items that each open with a code byte. The Writer leaves space for the header,
 * appends items and works the header out last, once the length and counts are known. The Reader
 * checks that header first and then walks the data; its string and float array items point into
 * the input, which must outlive them. Both sides have to number objects in the same order, since a
 * shared reference is stored as a distance back from the current count.
 */
#include "remote/Marshal.h"

#include <stdexcept>

namespace Marshal {

namespace {

uint32_t getBE32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

uint64_t getBE64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

uint64_t getLE64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

void fail(const std::string& text) { throw Util::Fatal(text); }

Header readHeader(std::string_view bytes, size_t offset) {
  if (offset > bytes.size()) fail("input_value: truncated object");
  size_t avail = bytes.size() - offset;
  const char* p = bytes.data() + offset;
  // Checked before the length so that short input of some other kind is reported as a bad object
  // rather than a truncated one.
  if (avail >= 4 && getBE32(p) != magicNumber) fail("input_value: bad object");
  if (avail < headerSize) fail("input_value: truncated object");
  Header h{getBE32(p), getBE32(p + 4), getBE32(p + 8), getBE32(p + 12), getBE32(p + 16)};
  if (h.dataLength > avail - headerSize) fail("input_value: truncated object");
  // Every numbered object takes at least one data byte; a larger count is a lie that
  // would make the reader allocate a table the input cannot fill.
  if (h.objectCount > h.dataLength) fail("input_value: object count larger than the data");
  return h;
}

const char* kindName(Item::Kind kind) {
  switch (kind) {
    case Item::Int: return "an integer";
    case Item::Block: return "a block";
    case Item::String: return "a byte string";
    case Item::Double: return "a float";
    case Item::FloatArray: return "a float array";
    case Item::Int64: return "a 64-bit integer";
  }
  return "an unknown item";
}

// Decodes on demand from the unconverted input bytes; the caller keeps i below the item's size,
// which is not checked here.
double floatArrayElement(const Item& it, size_t i) {
  const char* p = it.data + 8 * i;
  return std::bit_cast<double>(it.bigEndian ? getBE64(p) : getLE64(p));
}

// ------------------------------------------------------------------------ writer

Writer::Writer(bool sharing, std::string_view prefix)
    : base_(prefix.size()), used_(prefix.size() + headerSize), sharing_(sharing) {
  buffer_.resize(std::max<size_t>(256, used_));
  if (!prefix.empty()) std::memcpy(buffer_.data(), prefix.data(), prefix.size());
}

void Writer::tooBig() { throw Util::Fatal("output_value: object too big"); }

// Once a chunk is full its bytes go to the sink and the whole buffer is free again. Otherwise the
// buffer at least doubles, which keeps many small appends cheap: size 256 with 250 used grows to
// 512 for n = 100 and to 1250 for n = 1000.
void Writer::reserveMore(size_t n) {
  if (sink_ && used_ >= spillChunk_) {
    sink_(std::string_view(buffer_.data(), used_));
    spilled_ += used_;
    used_ = 0;
    if (buffer_.size() >= n) return;
  }
  size_t want = std::max(buffer_.size() * 2, used_ + n);
  buffer_.resize(want);
}

void Writer::spillTo(std::function<void(std::string_view)> sink, size_t chunk) {
  // The spilled pieces start at the header's space: a prefix would be counted in its length.
  if (base_ != 0) throw std::logic_error("Marshal.Writer: a writer with a prefix cannot spill");
  sink_ = std::move(sink);
  // With a chunk of 0, reserveMore would call the sink even when nothing had been written since
  // the last piece.
  spillChunk_ = std::max<size_t>(chunk, headerSize);
}

void Writer::writeFloatArray(const double* values, size_t n) {
  // Counted in words: one for the block header plus the doubles, which take two words each on a
  // 32-bit host and one on a 64-bit host. For n = 3 that is 7 and 4.
  size32_ += 1 + 2 * n;
  size64_ += 1 + n;
  ++objects_;
  if (n < 256) {
    char* p = grow(2);
    p[0] = 0x0E;
    p[1] = static_cast<char>(n);
  } else {
    if (n > 0xFFFFFFFFu) tooBig();
    char* p = grow(5);
    p[0] = 0x07;
    putBE32(p + 1, static_cast<uint32_t>(n));
  }
  char* p = grow(8 * n);
  for (size_t i = 0; i < n; ++i) putLE64(p + 8 * i, std::bit_cast<uint64_t>(values[i]));
}

bool Writer::writeReference(const void* address, const void* type) {
  auto it = seen_.find({address, type});
  if (it == seen_.end()) return false;
  // The distance back from the current count: number 290 with 300 objects so far gives 10, written
  // as 04 0A, while a distance of 1000 takes the two-byte form 05 03 E8.
  uint64_t d = objects_ - it->second;
  if (d < 256) {
    char* p = grow(2);
    p[0] = 0x04;
    p[1] = static_cast<char>(d);
  } else if (d < 65536) {
    char* p = grow(3);
    p[0] = 0x05;
    putBE16(p + 1, static_cast<uint16_t>(d));
  } else {
    char* p = grow(5);
    p[0] = 0x06;
    putBE32(p + 1, static_cast<uint32_t>(d));
  }
  return true;
}

// The type is part of the key because an object and its first member can share an address.
void Writer::remember(const void* address, const void* type, uint64_t number) {
  seen_.emplace(std::make_pair(address, type), number);
}

void Writer::writeHeader(char* h) const {
  uint64_t length = spilled_ + used_ - base_ - headerSize;
  // A count of 0 tells the Reader to keep no object table and to refuse references.
  uint64_t count = sharing_ ? objects_ : 0;
  if (length > 0xFFFFFFFFu || count > 0xFFFFFFFFu || size32_ > 0xFFFFFFFFu || size64_ > 0xFFFFFFFFu) tooBig();
  putBE32(h, magicNumber);
  putBE32(h + 4, static_cast<uint32_t>(length));
  putBE32(h + 8, static_cast<uint32_t>(count));
  putBE32(h + 12, static_cast<uint32_t>(size32_));
  putBE32(h + 16, static_cast<uint32_t>(size64_));
}

std::string Writer::finish() {
  if (sink_) throw std::logic_error("Marshal.Writer: a spilling writer ends with finishSpilled");
  writeHeader(buffer_.data() + base_);
  buffer_.resize(used_);
  return std::move(buffer_);
}

// The bytes first passed to the sink begin with the unfilled header space; the caller has to put
// the returned header there.
std::string Writer::finishSpilled() {
  if (!sink_) throw std::logic_error("Marshal.Writer: finishSpilled without spillTo");
  std::string header(headerSize, '\0');
  writeHeader(header.data());
  if (used_ > 0) sink_(std::string_view(buffer_.data(), used_));
  spilled_ += used_;
  used_ = 0;
  return header;
}

// ------------------------------------------------------------------------ reader

Reader::Reader(std::string_view bytes, size_t offset, bool sharing) {
  Header h = readHeader(bytes, offset);
  if (!sharing && h.objectCount != 0) fail("input_value: shared values are not allowed here");
  pos_ = bytes.data() + offset + headerSize;
  end_ = pos_ + h.dataLength;
  begin_ = pos_;
  fastEnd_ = end_;
  table_ = h.objectCount != 0;
  if (table_) objects_.assign(h.objectCount, Object{nullptr, false});
  // The cast to 64 bits keeps the product from wrapping; 100 data bytes give 5696.
  replayBudget_ = 16 * static_cast<uint64_t>(h.dataLength) + 4096;
}

void Reader::truncated() const { fail("input_value: truncated object"); }

void Reader::tooDeep() { fail("input_value: nesting too deep"); }

void Reader::wrongShape(const char* expected, const Item& found) {
  std::string what = kindName(found.kind);
  if (found.kind == Item::Block)
    what += Util::format(" of tag %u with %u fields", found.tag, found.size);
  else if (found.kind == Item::Int)
    what += Util::format(" %lld", static_cast<long long>(found.integer));
  fail(Util::format("input_value: expected %s but found %s", expected, what.c_str()));
}

uint64_t Reader::takeReference() {
  const char* start = need(1);
  uint32_t d;
  switch (static_cast<uint8_t>(*start)) {
    case 0x04: d = static_cast<uint8_t>(*need(1)); break;
    case 0x05: {
      const char* p = need(2);
      d = (static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 8) | static_cast<uint8_t>(p[1]);
      break;
    }
    default: d = getBE32(need(4)); break;
  }
  // With count_ at 5, a distance of 2 names object 3; 0 would name an object not yet read and 6
  // would reach before the first.
  if (d == 0 || d > count_ || count_ - d >= objects_.size()) fail("input_value: shared reference out of range");
  uint64_t n = count_ - d;
  // Values are trees here: a reference may only denote an object already read in full.
  if (!objects_[n].complete) fail("input_value: shared reference to an unfinished object");
  return n;
}

Item Reader::floatArray(const char* start, uint32_t count, bool bigEndian) {
  number(start);
  // Dividing avoids an overflowing product: with 20 bytes left, two elements fit and a count of 3
  // is refused.
  if (count > remaining() / 8) truncated();
  Item it{};
  it.kind = Item::FloatArray;
  it.size = count;
  it.bigEndian = bigEndian;
  it.data = need(8 * static_cast<size_t>(count));
  return it;
}

Item Reader::nextRare(const char* start, uint8_t c) {
  Item it{};
  switch (c) {
    case 0x00:
      it.kind = Item::Int;
      it.integer = static_cast<int8_t>(*need(1));
      return it;
    case 0x01: {
      const char* p = need(2);
      it.kind = Item::Int;
      // Assembled unsigned and then narrowed to restore the sign: FF FE becomes 0xFFFE, that is
      // -2.
      it.integer = static_cast<int16_t>((static_cast<uint16_t>(static_cast<uint8_t>(p[0])) << 8) |
                                        static_cast<uint8_t>(p[1]));
      return it;
    }
    case 0x02:
      it.kind = Item::Int;
      it.integer = static_cast<int32_t>(getBE32(need(4)));
      return it;
    case 0x03: fail("input_value: integer too large");
    case 0x04:
    case 0x05:
    case 0x06:
      // Reached only when the header announced no objects to refer to.
      fail("input_value: shared reference out of range");
    case 0x07: return floatArray(start, getBE32(need(4)), false);
    case 0x08: {
      uint32_t hd = getBE32(need(4));
      it.kind = Item::Block;
      // The low 8 bits are the tag and the bits from 10 up the field count: 0x00000801 gives tag 1
      // with 2 fields.
      it.tag = hd & 0xFF;
      it.size = hd >> 10;
      // An empty block takes no number, so reference distances do not count it.
      if (it.size) {
        number(start);
        // Each field takes at least one byte: a larger count cannot be satisfied.
        if (it.size > remaining()) truncated();
      }
      return it;
    }
    case 0x09:
      it.kind = Item::String;
      it.size = static_cast<uint8_t>(*need(1));
      number(start);
      it.data = need(it.size);
      return it;
    case 0x0A:
      it.kind = Item::String;
      it.size = getBE32(need(4));
      number(start);
      it.data = need(it.size);
      return it;
    case 0x0B:
      it.kind = Item::Double;
      number(start);
      it.real = std::bit_cast<double>(getBE64(need(8)));
      return it;
    case 0x0C:
      it.kind = Item::Double;
      number(start);
      it.real = std::bit_cast<double>(getLE64(need(8)));
      return it;
    case 0x0D: return floatArray(start, static_cast<uint8_t>(*need(1)), true);
    case 0x0E: return floatArray(start, static_cast<uint8_t>(*need(1)), false);
    case 0x0F: return floatArray(start, getBE32(need(4)), true);
    case 0x10:
    case 0x11: fail("input_value: code pointers are never decoded");
    case 0x12: {
      number(start);
      const char* id = pos_;
      // Bounded by the remaining data, so an identifier without its zero byte cannot lead the scan
      // past the end.
      const void* nul = std::memchr(id, 0, remaining());
      if (!nul) truncated();
      std::string_view ident(id, static_cast<const char*>(nul) - id);
      need(ident.size() + 1);
      if (ident != "_j") fail("input_value: unknown custom block identifier");
      it.kind = Item::Int64;
      it.integer = static_cast<int64_t>(getBE64(need(8)));
      return it;
    }
    case 0x13: fail("input_value: data block too large");
    default: fail("input_value: ill-formed message");
  }
}

}  // namespace Marshal
