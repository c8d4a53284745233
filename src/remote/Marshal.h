// Marshal: the one binary encoding of every structured value that leaves memory
// (remote messages, archive files, preference values).
//
// Contract:
// - `encode(value, sharing)` gives the 20-byte header followed by the data items;
//   `decode<T>(bytes, offset)` reads one such value. The encoding carries shapes, not
//   types: both sides must use the same C++ type.
// - The layout follows from the type alone. int, char, bool and std::monostate (unit)
//   are integers; int64_t is the "_j" custom value; double a float item; std::string
//   a byte string. std::optional, std::vector, std::list and classes derived from
//   std::vector are linked lists; std::pair and std::tuple blocks; Array<T> one block
//   (a float array for doubles); std::map the balanced tree of five-field nodes. A
//   record lists its fields in declaration order (a record of doubles only is a float
//   array):
//       auto fields() { return std::tie(a, b); }
//       auto fields() const { return std::tie(a, b); }
//   A field the format stores as a native integer but that needs 64 bits in C++
//   (inode numbers, permission bits, account numbers) is listed through
//   `Marshal::native`, with `Marshal::fieldsOf` in place of std::tie:
//       auto fields() { return Marshal::fieldsOf(Marshal::native(inode), length); }
//   It travels as a plain integer item; only a value outside 32 bits (which the
//   format's own integers never reach) falls back to the 64-bit custom value.
//   An enumeration is stored as its underlying value, so position-numbered
//   enumerations use the default enumerator values and fixed-code enumerations spell
//   their codes; listing the values once through an ADL-visible
//       constexpr auto marshalValues(E) { return std::array{E::A, E::B}; }
//   makes the reader refuse any other value.
//   A variant alternative that is an empty type (or a record with no fields) is a
//   constant; a record alternative becomes a block of its fields; any other alternative
//   type becomes a one-field block. A class derived from std::variant (the way to write
//   a recursive variant) travels as that variant.
// - With sharing on, objects reached again through the same std::shared_ptr are
//   written as shared references; without a pointer no C++ value can be met twice.
// - Decoding damaged or hostile input throws Util::Fatal ("input_value: ..."); it never
//   reads past the input, bounds nesting, and sizes every allocation by the bytes left.
// - Other types get their encoding by specialising Marshal::Traits<T> with
//   `static void write(Writer&, const T&)` and `static void read(Reader&, T&)`.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "startup/Util.h"

namespace Marshal {

inline constexpr uint32_t magicNumber = 0x8495A6BE;
inline constexpr size_t headerSize = 20;
// Values nest deepest where they describe a directory tree: an update item nests four
// values per directory level (the item, its content, the list of children and one
// child's pair), an archive two. A directory deeper than the longest path the host
// accepts can name (PATH_MAX bytes, at least two per level) is never scanned, so this
// limit reads every value this program writes, while keeping the recursive reader far
// from the end of the stack. Lists and maps cost no depth however long or lopsided.
inline constexpr int maxDirectoryDepth = PATH_MAX / 2;
inline constexpr int maxDepth = 4 * maxDirectoryDepth + 64;

struct Header {
  uint32_t magic, dataLength, objectCount, size32, size64;
};

// Parses the header at offset; throws the reader's errors for a bad or short header.
Header readHeader(std::string_view bytes, size_t offset);

// An array (as opposed to a list): one block whose fields are the elements; doubles
// form a float array.
template <class T>
struct Array {
  std::vector<T> elements;
  bool operator==(const Array&) const = default;
};

// Types whose values may never be written: the writer fails with the matching text.
struct Opaque {};               // "abstract value (Abstract)"
struct CustomWithoutWriter {};  // "abstract value (Custom)"

template <class T, class Enable = void>
struct Traits;

// The value a reader decodes into. A type without a default value (a file name)
// specialises it with any valid value; the reader always overwrites it.
template <class T>
struct Blank {
  static T make() { return T{}; }
};
template <class A, class B>
struct Blank<std::pair<A, B>> {
  static std::pair<A, B> make() { return {Blank<A>::make(), Blank<B>::make()}; }
};
template <class... T>
struct Blank<std::tuple<T...>> {
  static std::tuple<T...> make() { return {Blank<T>::make()...}; }
};

// ------------------------------------------------------------------------ writer

class Writer {
 public:
  // `prefix` is copied before the value's header, so that a message's framing and the
  // value it carries are one string.
  explicit Writer(bool sharing, std::string_view prefix = {});

  void writeInt(int32_t n) {
    if (n >= 0 && n < 64) {
      put(static_cast<char>(0x40 + n));
    } else if (n >= -128 && n < 128) {
      char* p = grow(2);
      p[0] = 0x00;
      p[1] = static_cast<char>(n);
    } else if (n >= -32768 && n < 32768) {
      char* p = grow(3);
      p[0] = 0x01;
      putBE16(p + 1, static_cast<uint16_t>(n));
    } else {
      char* p = grow(5);
      p[0] = 0x02;
      putBE32(p + 1, static_cast<uint32_t>(n));
    }
  }

  void writeBlockHeader(uint32_t tag, uint32_t fields) {
    size32_ += fields + 1;
    size64_ += fields + 1;
    if (fields > 0) ++objects_;
    if (tag < 16 && fields < 8) {
      put(static_cast<char>(0x80 + tag + (fields << 4)));
    } else {
      if (fields >= (1u << 22) || tag > 0xFF) tooBig();
      char* p = grow(5);
      p[0] = 0x08;
      putBE32(p + 1, (fields << 10) | tag);
    }
  }

  void writeString(std::string_view s) {
    size_t n = s.size();
    size32_ += 1 + (n + 4) / 4;
    size64_ += 1 + (n + 8) / 8;
    ++objects_;
    char* p;
    if (n < 32) {
      p = grow(1 + n);
      *p++ = static_cast<char>(0x20 + n);
    } else if (n < 256) {
      p = grow(2 + n);
      *p++ = 0x09;
      *p++ = static_cast<char>(n);
    } else {
      if (n > 0xFFFFFFFFu) tooBig();
      p = grow(5 + n);
      *p++ = 0x0A;
      putBE32(p, static_cast<uint32_t>(n));
      p += 4;
    }
    if (n) std::memcpy(p, s.data(), n);
  }

  void writeDouble(double d) {
    size32_ += 3;
    size64_ += 2;
    ++objects_;
    char* p = grow(9);
    p[0] = 0x0C;
    putLE64(p + 1, std::bit_cast<uint64_t>(d));
  }

  void writeFloatArray(const double* values, size_t n);

  void writeInt64(int64_t v) {
    size32_ += 4;
    size64_ += 3;
    ++objects_;
    char* p = grow(12);
    p[0] = 0x12;
    p[1] = '_';
    p[2] = 'j';
    p[3] = 0;
    putBE64(p + 4, static_cast<uint64_t>(v));
  }

  bool sharing() const { return sharing_; }
  uint32_t objectCount() const { return static_cast<uint32_t>(objects_); }

  // Room for `more` bytes at once, for a value whose size is known before it is written:
  // a buffer grown by doubling copies and clears megabytes several times over. Only
  // advice for a writer that spills.
  void reserve(size_t more) {
    if (!sink_ && buffer_.size() - used_ < more) buffer_.resize(used_ + more);
  }

  // Sharing of objects held through pointers: `writeReference` writes a shared
  // reference and returns true when (address, type) already has a number;
  // `remember` gives it the number its first numbered item received.
  bool writeReference(const void* address, const void* type);
  void remember(const void* address, const void* type, uint64_t number);

  // The header followed by the data; the writer is spent afterwards.
  std::string finish();

  // For a value written straight to a file, so that its whole encoding (an archive of
  // millions of entries) is never held at once: from now on, whenever the bytes written
  // reach `chunk`, they go to `sink` and the buffer starts again. The first piece begins
  // with the header's space (its bytes are not yet the header). finishSpilled hands on
  // what is left and returns the header that belongs in that space; finish is then a
  // std::logic_error.
  void spillTo(std::function<void(std::string_view)> sink, size_t chunk);
  std::string finishSpilled();

 private:
  struct KeyHash {
    size_t operator()(const std::pair<const void*, const void*>& k) const noexcept {
      return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
    }
  };

  static void putBE16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
  }
  static void putBE32(char* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
  }
  static void putBE64(char* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  }
  static void putLE64(char* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  }
  [[noreturn]] static void tooBig();

  void put(char c) { *grow(1) = c; }
  char* grow(size_t n) {
    if (buffer_.size() - used_ < n) reserveMore(n);
    char* p = buffer_.data() + used_;
    used_ += n;
    return p;
  }
  void reserveMore(size_t n);
  void writeHeader(char* h) const;

  std::string buffer_;  // the prefix, header space, then the data (until a piece is spilled)
  size_t base_;         // the prefix's length; none for a spilling writer
  size_t used_;
  std::function<void(std::string_view)> sink_;
  size_t spillChunk_ = 0;
  uint64_t spilled_ = 0;  // bytes handed to sink_, header space included
  uint64_t size32_ = 0, size64_ = 0, objects_ = 0;
  bool sharing_;
  std::unordered_map<std::pair<const void*, const void*>, uint64_t, KeyHash> seen_;
};

// ------------------------------------------------------------------------ reader

struct Item {
  enum Kind : uint8_t { Int, Block, String, Double, FloatArray, Int64 };
  Kind kind;
  bool bigEndian;   // FloatArray
  uint32_t tag;     // Block
  uint32_t size;    // Block: fields; String: bytes; FloatArray: elements
  int64_t integer;  // Int, Int64
  double real;      // Double
  const char* data; // String, FloatArray
};

const char* kindName(Item::Kind kind);
double floatArrayElement(const Item& it, size_t i);

// Throws the Fatal error every encoding failure becomes.
[[noreturn]] void fail(const std::string& text);

class Reader {
 public:
  // Reads the header at offset and positions the reader on the first item. Without
  // `sharing`, a header that announces shared objects is refused.
  Reader(std::string_view bytes, size_t offset, bool sharing = true);

  // Consumes the next item (for a block: its code and header only; the fields follow).
  // Inlined everywhere: it is the inner loop of every decode.
  [[gnu::always_inline]] inline Item next();

  // A shared reference is next; takes it and returns the object it denotes.
  bool atReference() {
    if (pos_ >= end_) truncated();
    uint8_t c = static_cast<uint8_t>(*pos_);
    return c >= 0x04 && c <= 0x06;
  }
  uint64_t takeReference();

  // Runs `decodeAgain` positioned on the object of that number, numbering as the first
  // reading did, then returns to where the reference was.
  template <class F>
  void replay(uint64_t number, F&& decodeAgain) {
    const char* savedPos = pos_;
    uint64_t savedCount = count_;
    pos_ = objects_[number].start;
    count_ = number;
    ++replaying_;
    fastEnd_ = begin_;
    decodeAgain();
    if (--replaying_ == 0) fastEnd_ = end_;
    pos_ = savedPos;
    count_ = savedCount;
  }

  // Bookkeeping for the typed layer: how many objects have been numbered so far,
  // and that the object with this number has been read completely.
  uint64_t count() const { return count_; }
  void completed(uint64_t number) {
    if (!replaying_ && number < objects_.size()) objects_[number].complete = true;
  }

  // Runs for every nested value: the failure stays out of line so that this inlines.
  [[gnu::always_inline]] void enter() {
    if (++depth_ > maxDepth) [[unlikely]]
      tooDeep();
  }
  void leave() { --depth_; }

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  bool sharingTable() const { return table_; }

  // Map nodes whose reading has begun and not ended (readTree); kept here so that the
  // maps of one value share one stack instead of allocating one each.
  struct OpenNode {
    uint64_t number;
    bool leftDone;
  };
  std::vector<OpenNode>& openNodes() { return openNodes_; }

  [[noreturn]] void truncated() const;
  [[noreturn, gnu::noinline, gnu::cold]] static void tooDeep();
  [[noreturn]] static void wrongShape(const char* expected, const Item& found);

  // The next item must be a block with this tag and field count.
  [[gnu::always_inline]] void expectBlock(uint32_t tag, uint32_t fields, const char* what) {
    if (tag < 16 && fields > 0 && fields < 8 && takeCode(static_cast<uint8_t>(0x80 + tag + (fields << 4)))) {
      numberLast();
      return;
    }
    Item it = nextOutOfLine();
    if (it.kind != Item::Block || it.tag != tag || it.size != fields) wrongShape(what, it);
  }

  // Fast paths for the one-byte codes most values are made of. Each consumes the item
  // only when it has exactly the expected form and leaves everything else (other
  // codes, the end of the input, reading again through a reference, where every byte
  // is charged) to next(), so that the checks and error texts stay next()'s own.
  // takeCode does not number the item: a caller taking a block with fields does.
  [[gnu::always_inline]] bool takeCode(uint8_t code) {
    if (pos_ < fastEnd_ && static_cast<uint8_t>(*pos_) == code) {
      ++pos_;
      return true;
    }
    return false;
  }
  [[gnu::always_inline]] bool takeSmallInt(int64_t& v) {
    if (pos_ < fastEnd_) {
      unsigned c = static_cast<uint8_t>(*pos_);
      if (c - 0x40u < 0x40u) {
        ++pos_;
        v = static_cast<int64_t>(c) - 0x40;
        return true;
      }
    }
    return false;
  }
  // Any integer item of the native kinds (small, 1, 2 or 4 bytes).
  [[gnu::always_inline]] bool takeInt(int64_t& v) {
    if (takeSmallInt(v)) return true;
    if (pos_ < fastEnd_) {
      size_t left = static_cast<size_t>(fastEnd_ - pos_);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(pos_);
      if (p[0] == 0x01 && left >= 3) {
        v = static_cast<int16_t>(static_cast<uint16_t>((p[1] << 8) | p[2]));
        pos_ += 3;
        return true;
      }
      if (p[0] == 0x02 && left >= 5) {
        uint32_t u;
        std::memcpy(&u, p + 1, 4);
        v = static_cast<int32_t>(__builtin_bswap32(u));
        pos_ += 5;
        return true;
      }
      if (p[0] == 0x00 && left >= 2) {
        v = static_cast<int8_t>(p[1]);
        pos_ += 2;
        return true;
      }
    }
    return false;
  }
  // A byte string with a one-byte code (up to 31 bytes).
  [[gnu::always_inline]] bool takeShortString(std::string_view& bytes) {
    if (pos_ < fastEnd_) {
      unsigned c = static_cast<uint8_t>(*pos_);
      size_t n = c - 0x20u;
      if (n < 0x20u && n < static_cast<size_t>(fastEnd_ - pos_)) {
        number(pos_);
        bytes = std::string_view(pos_ + 1, n);
        pos_ += 1 + n;
        return true;
      }
    }
    return false;
  }
  // The 64-bit custom value, in full.
  [[gnu::always_inline]] bool takeInt64(int64_t& v) {
    if (pos_ < fastEnd_ && static_cast<size_t>(fastEnd_ - pos_) >= 12 && std::memcmp(pos_, "\x12_j", 4) == 0) {
      number(pos_);
      uint64_t u;
      std::memcpy(&u, pos_ + 4, 8);
      v = static_cast<int64_t>(__builtin_bswap64(u));
      pos_ += 12;
      return true;
    }
    return false;
  }
  // A little-endian float.
  [[gnu::always_inline]] bool takeDouble(double& d) {
    if (pos_ < fastEnd_ && static_cast<size_t>(fastEnd_ - pos_) >= 9 && static_cast<uint8_t>(*pos_) == 0x0C) {
      number(pos_);
      uint64_t u;
      std::memcpy(&u, pos_ + 1, 8);
      if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap64(u);
      d = std::bit_cast<double>(u);
      pos_ += 9;
      return true;
    }
    return false;
  }

  // The code byte of the item just taken; numbering it as next() would have.
  uint8_t lastByte() const { return static_cast<uint8_t>(pos_[-1]); }
  [[gnu::always_inline]] void numberLast() { number(pos_ - 1); }
  // The next byte where a fast path may take it, or -1; takeCode's test split in two for
  // a caller choosing among several codes.
  [[gnu::always_inline]] int peekCode() const { return pos_ < fastEnd_ ? static_cast<uint8_t>(*pos_) : -1; }
  [[gnu::always_inline]] void skipCode() { ++pos_; }

  // next(), kept out of line for the fallbacks of the fast paths so that the callers
  // stay small enough to be inlined themselves.
  [[gnu::noinline]] Item nextOutOfLine() { return next(); }

 private:
  struct Object {
    const char* start;
    bool complete;
  };
  [[gnu::always_inline]] void number(const char* start) {
    if (!table_ || replaying_) {
      ++count_;
      return;
    }
    numberInTable(start);
  }
  [[gnu::noinline]] void numberInTable(const char* start) {
    if (count_ >= objects_.size()) fail("input_value: more objects than the header announces");
    objects_[count_] = {start, false};
    ++count_;
  }
  Item nextRare(const char* start, uint8_t code);
  Item floatArray(const char* start, uint32_t count, bool bigEndian);
  // Values read again through references are charged by the item and by the byte,
  // so that what a reference can make the reader build stays a small multiple of
  // the input.
  void charge(size_t n) {
    replayed_ += n;
    if (replayed_ > replayBudget_) fail("input_value: shared references expand too far");
  }
  const char* need(size_t n) {
    if (replaying_) charge(n);
    if (static_cast<size_t>(end_ - pos_) < n) truncated();
    const char* p = pos_;
    pos_ += n;
    return p;
  }

  const char* pos_;
  const char* end_;
  const char* begin_;    // the first data byte
  const char* fastEnd_;  // end_, or begin_ while replaying (no fast path applies)
  bool table_ = false;   // the header announced objects: references may occur
  uint64_t count_ = 0;
  std::vector<Object> objects_;
  std::vector<OpenNode> openNodes_;
  int depth_ = 0;
  int replaying_ = 0;
  uint64_t replayed_ = 0, replayBudget_ = 0;
};

inline Item Reader::next() {
  const char* start = need(1);
  uint8_t c = static_cast<uint8_t>(*start);
  Item it{};
  if (c >= 0x80) {
    it.kind = Item::Block;
    it.tag = c & 0x0F;
    it.size = (c >> 4) & 7;
    if (it.size) number(start);
    return it;
  }
  if (c >= 0x40) {
    it.kind = Item::Int;
    it.integer = c - 0x40;
    return it;
  }
  if (c >= 0x20) {
    it.kind = Item::String;
    it.size = c - 0x20;
    number(start);
    it.data = need(it.size);
    return it;
  }
  return nextRare(start, c);
}

// ------------------------------------------------------------------------ typed layer

template <class T>
void writeValue(Writer& w, const T& v) {
  Traits<T>::write(w, v);
}

// Values that hold no other value: they need no depth count.
template <class T>
inline constexpr bool isLeaf = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
                               std::is_same_v<T, std::monostate>;

// Every nested value goes through here: nesting depth and, when the input has a
// sharing table, shared references and the completion mark that makes later
// references to this object legal.
template <class T>
[[gnu::noinline]] void readShared(Reader& r, T& out) {
  if (r.atReference()) {
    uint64_t n = r.takeReference();
    r.replay(n, [&] { readShared(r, out); });
    return;
  }
  r.enter();
  uint64_t first = r.count();
  Traits<T>::read(r, out);
  if (r.count() > first) r.completed(first);
  r.leave();
}

template <class T>
inline void readValue(Reader& r, T& out) {
  // The sharing path stays out of line so that the common case is small enough to
  // be inlined into its caller.
  if (r.sharingTable()) [[unlikely]] {
    readShared(r, out);
    return;
  }
  // Without a table there is nothing to refer to; the item reader rejects references.
  if constexpr (isLeaf<T>) {
    Traits<T>::read(r, out);
  } else {
    r.enter();
    Traits<T>::read(r, out);
    r.leave();
  }
}

template <class T>
std::string encode(const T& value, bool sharing = false, std::string_view prefix = {}) {
  Writer w(sharing, prefix);
  writeValue(w, value);
  return w.finish();
}

// With `sharing` false, only a value written without sharing is accepted (files this
// program writes that way, so that no reference can make a small file expand).
template <class T>
T decode(std::string_view bytes, size_t offset = 0, bool sharing = true) {
  Reader r(bytes, offset, sharing);
  T value = Blank<T>::make();
  readValue(r, value);
  return value;
}

// ---- records

template <class T>
concept Record = requires(T& t, const T& c) {
  t.fields();
  c.fields();
};

template <class T>
constexpr size_t fieldCount() {
  return std::tuple_size_v<decltype(std::declval<T&>().fields())>;
}

template <class Fields>
void writeFields(Writer& w, const Fields& fields) {
  std::apply([&](const auto&... f) { (writeValue(w, f), ...); }, fields);
}

template <class Fields>
void readFields(Reader& r, Fields fields) {
  std::apply([&](auto&... f) { (readValue(r, f), ...); }, fields);
}

template <class T>
constexpr bool allDoubleFields() {
  using Tie = decltype(std::declval<T&>().fields());
  return []<size_t... I>(std::index_sequence<I...>) {
    return sizeof...(I) > 0 &&
           (std::is_same_v<std::remove_cvref_t<std::tuple_element_t<I, Tie>>, double> && ...);
  }(std::make_index_sequence<std::tuple_size_v<Tie>>());
}

template <Record T>
struct Traits<T> {
  static constexpr size_t n = fieldCount<T>();
  static void write(Writer& w, const T& v) {
    if constexpr (allDoubleFields<T>()) {
      std::array<double, n> values;
      size_t i = 0;
      std::apply([&](const auto&... f) { ((values[i++] = f), ...); }, v.fields());
      w.writeFloatArray(values.data(), n);
    } else {
      w.writeBlockHeader(0, n);
      writeFields(w, v.fields());
    }
  }
  static void read(Reader& r, T& v) {
    if constexpr (allDoubleFields<T>()) {
      Item it = r.next();
      if (it.kind != Item::FloatArray || it.size != n) Reader::wrongShape("a record of floats", it);
      size_t i = 0;
      std::apply([&](auto&... f) { ((f = floatArrayElement(it, i++)), ...); }, v.fields());
    } else {
      r.expectBlock(0, n, "a record");
      readFields(r, v.fields());
    }
  }
};

// ---- integers and other immediates

template <>
struct Traits<int> {
  static void write(Writer& w, int v) { w.writeInt(v); }
  static void read(Reader& r, int& v) {
    int64_t n;
    if (r.takeInt(n)) {
      v = static_cast<int>(n);
      return;
    }
    Item it = r.nextOutOfLine();
    if (it.kind != Item::Int) Reader::wrongShape("an integer", it);
    v = static_cast<int>(it.integer);
  }
};

template <>
struct Traits<bool> {
  static void write(Writer& w, bool v) { w.writeInt(v ? 1 : 0); }
  static void read(Reader& r, bool& v) {
    if (r.takeCode(0x40) || r.takeCode(0x41)) {
      v = r.lastByte() == 0x41;
      return;
    }
    Item it = r.nextOutOfLine();
    if (it.kind != Item::Int || (it.integer != 0 && it.integer != 1)) Reader::wrongShape("a boolean", it);
    v = it.integer == 1;
  }
};

template <>
struct Traits<char> {
  static void write(Writer& w, char v) { w.writeInt(static_cast<unsigned char>(v)); }
  static void read(Reader& r, char& v) {
    Item it{};
    if (r.takeInt(it.integer))
      it.kind = Item::Int;
    else
      it = r.nextOutOfLine();
    if (it.kind != Item::Int || it.integer < 0 || it.integer > 255) Reader::wrongShape("a character", it);
    v = static_cast<char>(it.integer);
  }
};

template <>
struct Traits<std::monostate> {
  static void write(Writer& w, std::monostate) { w.writeInt(0); }
  static void read(Reader& r, std::monostate&) {
    if (r.takeCode(0x40)) return;
    Item it = r.nextOutOfLine();
    if (it.kind != Item::Int || it.integer != 0) Reader::wrongShape("unit", it);
  }
};

template <class T>
  requires(std::is_same_v<T, long> || std::is_same_v<T, long long>)
struct Traits<T> {
  static void write(Writer& w, T v) { w.writeInt64(static_cast<int64_t>(v)); }
  static void read(Reader& r, T& v) {
    int64_t n;
    if (r.takeInt64(n)) {
      v = static_cast<T>(n);
      return;
    }
    Item it = r.nextOutOfLine();
    if (it.kind != Item::Int64) Reader::wrongShape("a 64-bit integer", it);
    v = static_cast<T>(it.integer);
  }
};

// A C++ value stored as a native integer of the format: 64-bit ones, and 32-bit ones
// whose stored form may be written by a host that keeps them in 64 bits (a value that
// does not fit is refused as it is read).
template <class T>
struct NativeRef {
  T* target;
};

inline NativeRef<std::int64_t> native(std::int64_t& v) { return {&v}; }
inline NativeRef<const std::int64_t> native(const std::int64_t& v) { return {&v}; }
inline NativeRef<std::int32_t> native(std::int32_t& v) { return {&v}; }
inline NativeRef<const std::int32_t> native(const std::int32_t& v) { return {&v}; }

// Like std::tie, but also holds NativeRef markers (by value).
template <class... A>
auto fieldsOf(A&&... a) {
  return std::tuple<A...>(std::forward<A>(a)...);
}

template <class T>
struct Traits<NativeRef<T>> {
  static void write(Writer& w, const NativeRef<T>& v) {
    std::int64_t n = *v.target;
    if (n >= INT32_MIN && n <= INT32_MAX)
      w.writeInt(static_cast<int32_t>(n));
    else
      w.writeInt64(n);
  }
  static void read(Reader& r, const NativeRef<T>& v)
    requires(!std::is_const_v<T>)
  {
    std::int64_t n;
    if (!r.takeInt(n) && !r.takeInt64(n)) {
      Item it = r.nextOutOfLine();
      if (it.kind != Item::Int && it.kind != Item::Int64) Reader::wrongShape("an integer", it);
      n = it.integer;
    }
    if constexpr (sizeof(T) < sizeof(std::int64_t)) {
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
        fail("input_value: integer out of range");
    }
    *v.target = static_cast<T>(n);
  }
};

template <>
struct Traits<double> {
  static void write(Writer& w, double v) { w.writeDouble(v); }
  static void read(Reader& r, double& v) {
    if (r.takeDouble(v)) return;
    Item it = r.nextOutOfLine();
    if (it.kind != Item::Double) Reader::wrongShape("a float", it);
    v = it.real;
  }
};

template <>
struct Traits<std::string> {
  static void write(Writer& w, const std::string& v) { w.writeString(v); }
  static void read(Reader& r, std::string& v) {
    std::string_view bytes;
    if (r.takeShortString(bytes)) {
      // Building a new string is cheaper than the general assign and needs no more
      // memory: assign would double the capacity of a (fresh, empty) target that grows.
      v = std::string(bytes);
      return;
    }
    Item it = r.nextOutOfLine();
    if (it.kind != Item::String) Reader::wrongShape("a byte string", it);
    v = std::string(it.data, it.size);
  }
};

// ---- enumerations

template <class E>
concept Enumeration = std::is_enum_v<E> && requires(E e) { marshalValues(e); };

// Stored as the underlying value; a declared value list also makes the reader refuse
// values outside it.
template <class E>
  requires std::is_enum_v<E>
struct Traits<E> {
  static void write(Writer& w, E v) { w.writeInt(static_cast<int32_t>(v)); }
  static void read(Reader& r, E& v) {
    Item it{};
    if (r.takeSmallInt(it.integer))
      it.kind = Item::Int;
    else
      it = r.nextOutOfLine();
    if constexpr (Enumeration<E>) {
      if (it.kind == Item::Int)
        for (E candidate : marshalValues(E{}))
          if (static_cast<int64_t>(candidate) == it.integer) {
            v = candidate;
            return;
          }
      Reader::wrongShape("a known enumeration code", it);
    } else {
      using U = std::underlying_type_t<E>;
      if (it.kind != Item::Int || it.integer < std::numeric_limits<U>::min() ||
          it.integer > std::numeric_limits<U>::max())
        Reader::wrongShape("an enumeration code", it);
      v = static_cast<E>(it.integer);
    }
  }
};

// ---- optional, pair, tuple, shared pointers

template <class T>
struct Traits<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.writeInt(0);
    } else {
      w.writeBlockHeader(0, 1);
      writeValue(w, *v);
    }
  }
  static void read(Reader& r, std::optional<T>& v) {
    if (r.takeCode(0x40)) {
      v.reset();
      return;
    }
    if (r.takeCode(0x90)) {
      r.numberLast();
      readValue(r, v.emplace(Blank<T>::make()));
      return;
    }
    Item it = r.nextOutOfLine();
    if (it.kind == Item::Int && it.integer == 0) {
      v.reset();
    } else if (it.kind == Item::Block && it.tag == 0 && it.size == 1) {
      readValue(r, v.emplace(Blank<T>::make()));
    } else {
      Reader::wrongShape("an optional value", it);
    }
  }
};

template <class A, class B>
struct Traits<std::pair<A, B>> {
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.writeBlockHeader(0, 2);
    writeValue(w, v.first);
    writeValue(w, v.second);
  }
  static void read(Reader& r, std::pair<A, B>& v) {
    r.expectBlock(0, 2, "a pair");
    readValue(r, v.first);
    readValue(r, v.second);
  }
};

template <class... T>
struct Traits<std::tuple<T...>> {
  static void write(Writer& w, const std::tuple<T...>& v) {
    w.writeBlockHeader(0, sizeof...(T));
    std::apply([&](const auto&... f) { (writeValue(w, f), ...); }, v);
  }
  static void read(Reader& r, std::tuple<T...>& v) {
    r.expectBlock(0, sizeof...(T), "a tuple");
    std::apply([&](auto&... f) { (readValue(r, f), ...); }, v);
  }
};

template <class P>
const void* typeKey() {
  static const char key = 0;
  return &key;
}

template <class T>
struct Traits<std::shared_ptr<T>> {
  using Value = std::remove_const_t<T>;
  static void write(Writer& w, const std::shared_ptr<T>& p) {
    if (!p) fail("output_value: null pointer");
    if (w.sharing() && w.writeReference(p.get(), typeKey<Value>())) return;
    uint64_t first = w.objectCount();
    writeValue(w, static_cast<const Value&>(*p));
    if (w.sharing() && w.objectCount() > first) w.remember(p.get(), typeKey<Value>(), first);
  }
  static void read(Reader& r, std::shared_ptr<T>& p) {
    auto v = std::make_shared<Value>();
    Traits<Value>::read(r, *v);
    p = std::move(v);
  }
};

// ---- lists and arrays

template <class C>
struct ListTraits {
  using T = typename C::value_type;
  static void write(Writer& w, const C& list) {
    for (const T& x : list) {
      w.writeBlockHeader(0, 2);
      writeValue(w, x);
    }
    w.writeInt(0);
  }
  // The spine is walked in a loop so that long lists cost no stack; a shared tail is
  // decoded by replaying it.
  static void read(Reader& r, C& list) {
    list.clear();
    std::vector<uint64_t> cells;  // numbers of the cons cells, only for a sharing table
    for (;;) {
      if (r.sharingTable() && r.atReference()) {
        uint64_t n = r.takeReference();
        C tail;
        r.replay(n, [&] { readValue(r, tail); });
        for (auto& x : tail) list.push_back(std::move(x));
        break;
      }
      uint64_t number = r.count();
      Item it = r.next();
      if (it.kind == Item::Int && it.integer == 0) break;
      if (it.kind != Item::Block || it.tag != 0 || it.size != 2) Reader::wrongShape("a list", it);
      if (r.sharingTable()) cells.push_back(number);
      readValue(r, list.emplace_back(Blank<T>::make()));
    }
    for (uint64_t n : cells) r.completed(n);
  }
};

template <class T>
struct Traits<std::vector<T>> : ListTraits<std::vector<T>> {};
template <class T>
struct Traits<std::list<T>> : ListTraits<std::list<T>> {};

// A class that is a list with a few more operations travels as the list.
template <class C>
concept DerivedList = requires { typename C::value_type; } &&
                      std::derived_from<C, std::vector<typename C::value_type>> &&
                      !std::is_same_v<C, std::vector<typename C::value_type>>;

template <DerivedList C>
struct Traits<C> : ListTraits<C> {};

template <class T>
struct Traits<Array<T>> {
  static void write(Writer& w, const Array<T>& a) {
    if constexpr (std::is_same_v<T, double>) {
      w.writeFloatArray(a.elements.data(), a.elements.size());
    } else {
      w.writeBlockHeader(0, static_cast<uint32_t>(a.elements.size()));
      for (const T& x : a.elements) writeValue(w, x);
    }
  }
  static void read(Reader& r, Array<T>& a) {
    Item it = r.next();
    if constexpr (std::is_same_v<T, double>) {
      if (it.kind != Item::FloatArray) Reader::wrongShape("a float array", it);
      a.elements.resize(it.size);
      for (size_t i = 0; i < it.size; ++i) a.elements[i] = floatArrayElement(it, i);
    } else {
      if (it.kind != Item::Block || it.tag != 0) Reader::wrongShape("an array", it);
      // Every field takes at least one byte, so this allocation is covered by the input.
      if (it.size > r.remaining()) r.truncated();
      a.elements.clear();
      a.elements.reserve(it.size);
      for (uint32_t i = 0; i < it.size; ++i) readValue(r, a.elements.emplace_back());
    }
  }
};

// ---- the balanced map: Empty is 0, a node is (left, key, value, right, height)

// Writes the entries of a sorted sequence as a height-balanced tree.
// `next` is advanced past the n entries written.
template <class It, class WriteKV>
int writeTree(Writer& w, It& next, size_t n, WriteKV&& writeKV) {
  if (n == 0) {
    w.writeInt(0);
    return 0;
  }
  size_t leftSize = n / 2;
  w.writeBlockHeader(0, 5);
  int hl = writeTree(w, next, leftSize, writeKV);
  writeKV(*next);
  ++next;
  int hr = writeTree(w, next, n - leftSize - 1, writeKV);
  int h = 1 + std::max(hl, hr);
  w.writeInt(h);
  return h;
}

// Reads a tree in key order: readKV(reader) is called for each node's key and value
// (in that order) between its left and right subtrees. Any shape is accepted; the
// caller checks the order of the keys. The nodes are walked with a stack of their own,
// so a tree costs neither nesting depth nor C++ stack however lopsided its writer made
// it (each node takes input bytes, which bound that stack). Subtrees shared by
// reference are replayed.
template <class ReadKV>
void readTree(Reader& r, ReadKV& readKV) {
  // The nodes of this tree still open sit above `base` in the reader's stack, which
  // the maps nested in their values share.
  std::vector<Reader::OpenNode>& pending = r.openNodes();
  const size_t base = pending.size();
  for (;;) {
    // One subtree starts here: the whole tree, or the left or right one of the top node.
    if (r.sharingTable() && r.atReference()) {
      uint64_t n = r.takeReference();
      r.enter();
      r.replay(n, [&] { readTree(r, readKV); });
      r.leave();
    } else if (!r.takeCode(0x40)) {
      uint64_t number = r.count();
      Item it = r.next();
      if (it.kind != Item::Int || it.integer != 0) {
        if (it.kind != Item::Block || it.tag != 0 || it.size != 5) Reader::wrongShape("a map node", it);
        pending.push_back({number, false});
        continue;
      }
    }
    // That subtree is complete: finish the nodes whose right subtree it was.
    for (;;) {
      if (pending.size() == base) return;
      Reader::OpenNode& top = pending.back();
      if (!top.leftDone) {
        top.leftDone = true;
        readKV(r);
        break;
      }
      int height;
      readValue(r, height);
      r.completed(top.number);
      pending.pop_back();
    }
  }
}

template <class K, class V, class C, class A>
struct Traits<std::map<K, V, C, A>> {
  using Map = std::map<K, V, C, A>;
  static void write(Writer& w, const Map& m) {
    auto next = m.begin();
    writeTree(w, next, m.size(), [&](const auto& kv) {
      writeValue(w, kv.first);
      writeValue(w, kv.second);
    });
  }
  static void read(Reader& r, Map& m) {
    m.clear();
    // Inserting at the end costs one comparison when the key is the largest so far;
    // anything else lands elsewhere (or not at all) and is out of order.
    auto insertLast = [&](auto&& key) {
      size_t before = m.size();
      auto pos = m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(std::forward<decltype(key)>(key)),
                                std::forward_as_tuple());
      if (m.size() == before || pos != std::prev(m.end())) fail("input_value: map keys out of order");
      return pos;
    };
    auto readKV = [&](Reader& rr) {
      typename Map::iterator pos;
      std::string_view bytes;
      // A short text key is built in its node straight from the input (with a sharing
      // table it goes the long way, which marks it complete for later references).
      if constexpr (std::is_same_v<K, std::string>) {
        if (!rr.sharingTable() && rr.takeShortString(bytes)) {
          pos = insertLast(bytes);
          readValue(rr, pos->second);
          return;
        }
      }
      K key{};
      readValue(rr, key);
      pos = insertLast(std::move(key));
      readValue(rr, pos->second);
    };
    readTree(r, readKV);
  }
};

// ---- variants

template <class A>
constexpr bool isConstantAlternative() {
  if constexpr (Record<A>)
    return fieldCount<A>() == 0;
  else
    return std::is_empty_v<A>;
}

template <class V>
struct VariantLayout;

template <class... A>
struct VariantLayout<std::variant<A...>> {
  static constexpr std::array<bool, sizeof...(A)> constant = {isConstantAlternative<A>()...};
  // Position of each alternative among the constant ones or among the data ones.
  static constexpr std::array<uint32_t, sizeof...(A)> rank = [] {
    std::array<uint32_t, sizeof...(A)> out{};
    uint32_t c = 0, d = 0;
    for (size_t i = 0; i < sizeof...(A); ++i) out[i] = constant[i] ? c++ : d++;
    return out;
  }();
};

template <class A>
struct AlternativeTraits {
  static constexpr uint32_t fields() {
    if constexpr (Record<A>)
      return fieldCount<A>();
    else
      return 1;
  }
  static void write(Writer& w, const A& a) {
    if constexpr (Record<A>)
      writeFields(w, a.fields());
    else
      writeValue(w, a);
  }
  static void read(Reader& r, A& a) {
    if constexpr (Record<A>)
      readFields(r, a.fields());
    else
      readValue(r, a);
  }
};

// The generic encoding of a variant, also for a type that refines it (checks what it
// read) by deriving from it.
template <class V>
struct VariantTraits;

template <class... A>
struct VariantTraits<std::variant<A...>> {
  using V = std::variant<A...>;
  using Layout = VariantLayout<V>;

  static void write(Writer& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          constexpr size_t i = indexOf<Alt>();
          if constexpr (isConstantAlternative<Alt>()) {
            w.writeInt(static_cast<int32_t>(Layout::rank[i]));
          } else {
            w.writeBlockHeader(Layout::rank[i], AlternativeTraits<Alt>::fields());
            AlternativeTraits<Alt>::write(w, alt);
          }
        },
        v);
  }

  static void read(Reader& r, V& v) {
    if (readByCode(r, v, std::index_sequence_for<A...>())) return;
    Item it = r.nextOutOfLine();
    bool constant = it.kind == Item::Int;
    if (!constant && it.kind != Item::Block) Reader::wrongShape("a variant", it);
    if (!readAlternative(r, v, it, constant, std::index_sequence_for<A...>())) Reader::wrongShape("a variant", it);
  }

 private:
  template <class Alt>
  static constexpr size_t indexOf() {
    constexpr std::array<bool, sizeof...(A)> same = {std::is_same_v<Alt, A>...};
    for (size_t i = 0; i < sizeof...(A); ++i)
      if (same[i]) return i;
    return sizeof...(A);
  }

  // The one-byte code alternative I is written with, or -1 when it needs more.
  template <size_t I>
  static constexpr int shortCode() {
    if constexpr (Layout::constant[I]) {
      return Layout::rank[I] < 64 ? static_cast<int>(0x40 + Layout::rank[I]) : -1;
    } else {
      constexpr uint32_t f = AlternativeTraits<std::variant_alternative_t<I, V>>::fields();
      return Layout::rank[I] < 16 && f > 0 && f < 8 ? static_cast<int>(0x80 + Layout::rank[I] + (f << 4)) : -1;
    }
  }

  // The fast path: the next byte is exactly the code of one alternative.
  template <size_t... I>
  static bool readByCode(Reader& r, V& v, std::index_sequence<I...>) {
    const int c = r.peekCode();
    return c >= 0 && (byCode<I>(r, v, c) || ...);
  }

  template <size_t I>
  [[gnu::always_inline]] static bool byCode(Reader& r, V& v, int c) {
    constexpr int code = shortCode<I>();
    if constexpr (code < 0) {
      return false;
    } else {
      if (c != code) return false;
      r.skipCode();
      if constexpr (Layout::constant[I]) {
        v.template emplace<I>();
      } else {
        r.numberLast();
        AlternativeTraits<std::variant_alternative_t<I, V>>::read(r, v.template emplace<I>());
      }
      return true;
    }
  }

  template <size_t... I>
  static bool readAlternative(Reader& r, V& v, const Item& it, bool constant, std::index_sequence<I...>) {
    return (tryAlternative<I>(r, v, it, constant) || ...);
  }

  template <size_t I>
  static bool tryAlternative(Reader& r, V& v, const Item& it, bool constant) {
    using Alt = std::variant_alternative_t<I, V>;
    if (Layout::constant[I] != constant) return false;
    if (constant) {
      if (it.integer != Layout::rank[I]) return false;
      v.template emplace<I>();
      return true;
    }
    if constexpr (!isConstantAlternative<Alt>()) {
      if (it.tag != Layout::rank[I]) return false;
      if (it.size != AlternativeTraits<Alt>::fields()) Reader::wrongShape("a variant alternative", it);
      AlternativeTraits<Alt>::read(r, v.template emplace<I>());
      return true;
    }
    return false;
  }
};

template <class... A>
struct Traits<std::variant<A...>> : VariantTraits<std::variant<A...>> {};

// A recursive variant has to be a class derived from std::variant (it names itself in
// its alternatives); it travels as the variant.
template <class... A>
std::variant<A...> variantBase(const std::variant<A...>&);

template <class T>
concept DerivedVariant = requires(const T& t) { variantBase(t); } &&
                         !std::is_same_v<T, decltype(variantBase(std::declval<const T&>()))>;

template <DerivedVariant T>
struct Traits<T> {
  using Base = decltype(variantBase(std::declval<const T&>()));
  static void write(Writer& w, const T& v) { Traits<Base>::write(w, static_cast<const Base&>(v)); }
  static void read(Reader& r, T& v) { Traits<Base>::read(r, static_cast<Base&>(v)); }
};

// ---- whether a type has an encoding (for code that must choose at compile time)

template <class T>
struct IsEncodable;

template <class T>
inline constexpr bool encodable = IsEncodable<std::remove_cvref_t<T>>::value;

template <class T>
constexpr bool fieldsEncodable() {
  using Tie = decltype(std::declval<T&>().fields());
  return []<size_t... I>(std::index_sequence<I...>) {
    return (encodable<std::tuple_element_t<I, Tie>> && ...);
  }(std::make_index_sequence<std::tuple_size_v<Tie>>());
}

template <class T>
struct IsEncodable {
  static constexpr bool value = [] {
    if constexpr (Record<T>)
      return fieldsEncodable<T>();
    else
      return requires { sizeof(Traits<T>); };
  }();
};
template <class T>
struct IsEncodable<std::vector<T>> : IsEncodable<T> {};
template <class T>
struct IsEncodable<std::list<T>> : IsEncodable<T> {};
template <DerivedList C>
struct IsEncodable<C> : IsEncodable<typename C::value_type> {};
// Assumed: checking the alternatives of a recursive variant would not terminate.
template <DerivedVariant T>
struct IsEncodable<T> : std::true_type {};
template <class T>
struct IsEncodable<std::optional<T>> : IsEncodable<T> {};
template <class T>
struct IsEncodable<std::shared_ptr<T>> : IsEncodable<std::remove_const_t<T>> {};
template <class T>
struct IsEncodable<Array<T>> : IsEncodable<T> {};
template <class A, class B>
struct IsEncodable<std::pair<A, B>> : std::bool_constant<encodable<A> && encodable<B>> {};
template <class... T>
struct IsEncodable<std::tuple<T...>> : std::bool_constant<(encodable<T> && ...)> {};
template <class... T>
struct IsEncodable<std::variant<T...>> : std::bool_constant<(encodable<T> && ...)> {};
template <class K, class V, class C, class A>
struct IsEncodable<std::map<K, V, C, A>> : std::bool_constant<encodable<K> && encodable<V>> {};

// ---- values that are never encoded

template <class R, class... Args>
struct Traits<std::function<R(Args...)>> {
  static void write(Writer&, const std::function<R(Args...)>&) { fail("output_value: functional value"); }
  static void read(Reader& r, std::function<R(Args...)>&) { fail("input_value: a function cannot be decoded"); }
};

template <class T>
  requires std::is_pointer_v<T>
struct Traits<T> {
  static void write(Writer&, T) {
    if constexpr (std::is_function_v<std::remove_pointer_t<T>>)
      fail("output_value: functional value");
    else
      fail("output_value: abstract value (outside heap)");
  }
  static void read(Reader&, T&) { fail("input_value: a pointer cannot be decoded"); }
};

template <class T>
  requires(std::is_base_of_v<Opaque, T> || std::is_base_of_v<CustomWithoutWriter, T>)
struct Traits<T> {
  static void write(Writer&, const T&) {
    fail(std::is_base_of_v<Opaque, T> ? "output_value: abstract value (Abstract)"
                                              : "output_value: abstract value (Custom)");
  }
  static void read(Reader&, T&) { fail("input_value: an abstract value cannot be decoded"); }
};

}  // namespace Marshal
