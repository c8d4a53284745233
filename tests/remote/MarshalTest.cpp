/*
 * Pins down a binary serialization format from both ends: exact bytes for the writer, hand-built
 * messages for the reader, and round trips that join the two. Fixture types expose their members
 * through fields(), and their enumerations through marshalValues(), which is how Marshal::encode
 * and Marshal::decode walk them. Expected bytes are compared as hex text, while malformed input
 * goes through decodeError, which turns a Util::Fatal into its message. Hand-written messages get
 * a matching header from withHeader, so a test fails on the item it targets and not on the
 * envelope. The later tests cover shared references, nesting depth and expansion limits, where
 * object numbering has to be worked out by hand.
 */
#include "remote/Marshal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Takes ints so that values above 0x7F can stand in a braced list without a narrowing error; each
// one is cut to a single byte.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Iterates as unsigned char because a signed byte such as 0xFF would be sign-extended and print as
// FFFFFFFF. The last separator is dropped, and empty input gives an empty string.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += Util::format("%02X ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// The data part of an encoding (after the header).
template <class T>
std::string dataOf(const T& v, bool sharing = false) {
  return Marshal::encode(v, sharing).substr(Marshal::headerSize);
}

// A header followed by the given data bytes.
std::string withHeader(const std::string& data, uint32_t objects = 0) {
  // Big-endian, high byte first: 6 becomes 00 00 00 06.
  auto be = [](uint32_t v) {
    return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
  };
  // The five words are magic, data length, object count and the two in-memory sizes. The length is
  // taken from the data, so it always agrees with it. The sizes stay zero, which the reader
  // accepts, as the successful decodes of such messages below show.
  return be(Marshal::magicNumber) + be(static_cast<uint32_t>(data.size())) + be(objects) + be(0) + be(0) + data;
}

// Returns the message of the Util::Fatal that decoding raises. Other exception types escape and
// fail the test. "(no error)" makes an unexpected success show up as a readable mismatch. Having
// one signature for every T also lets a table store instantiations as function pointers.
template <class T>
std::string decodeError(const std::string& encoded) {
  try {
    Marshal::decode<T>(encoded);
  } catch (const Util::Fatal& e) {
    return e.text();
  }
  return "(no error)";
}

// ---- fixture types, shaped like the system's declarations

struct Constant1 {
  // Without fields() the alternative carries no data and is encoded as a bare integer, numbered
  // among the constants: 40 for this one, 41 for Constant2.
  bool operator==(const Constant1&) const = default;
};
struct Constant2 {
  bool operator==(const Constant2&) const = default;
};
// Both overloads are needed: the const one serves encoding from a const reference, the other
// yields references that can be assigned.
struct WithInt {
  int n;
  auto fields() { return std::tie(n); }
  auto fields() const { return std::tie(n); }
  bool operator==(const WithInt&) const = default;
};
// The order inside std::tie is the order in the message, so {"a", 1} puts the string before the
// integer.
struct WithTwo {
  std::string s;
  int n;
  auto fields() { return std::tie(s, n); }
  auto fields() const { return std::tie(s, n); }
  bool operator==(const WithTwo&) const = default;
};
// Constants and data alternatives interleaved: each kind is numbered on its own.
using Mixed = std::variant<Constant1, WithInt, Constant2, WithTwo, std::string>;

// Eight is the first field count that no longer fits the one-byte block header, which has three
// bits for the count. The long form is 08 followed by count << 10 | tag, here 8 << 10 = 0x2000.
struct Eight {
  int a, b, c, d, e, f, g, h;
  auto fields() { return std::tie(a, b, c, d, e, f, g, h); }
  auto fields() const { return std::tie(a, b, c, d, e, f, g, h); }
  bool operator==(const Eight&) const = default;
};

// A record made up of doubles alone is written as one packed float block (0E, count, raw values),
// not as a block holding separate float items.
struct Point {
  double x, y;
  auto fields() { return std::tie(x, y); }
  auto fields() const { return std::tie(x, y); }
  bool operator==(const Point&) const = default;
};

enum class Direction { Conflict, Merge, Replica1ToReplica2, Replica2ToReplica1 };
// Lists the codes a decoder may accept; the parameter serves just to select the overload. Code 4
// is not in this list, so it is refused.
constexpr auto marshalValues(Direction) {
  return std::array{Direction::Conflict, Direction::Merge, Direction::Replica1ToReplica2,
                    Direction::Replica2ToReplica1};
}

// These codes travel as their numeric value, not as a position: FILE is 0x2E7C967C and encodes as
// 02 2E 7C 96 7C. Position 3 exists in the list, yet the integer 3 is refused.
enum class Kind : int { ABSENT = 884347577, FILE = 779916924, DIRECTORY = 194863693, SYMLINK = 428288097 };
constexpr auto marshalValues(Kind) { return std::array{Kind::ABSENT, Kind::FILE, Kind::DIRECTORY, Kind::SYMLINK}; }

// A recursive type, to drive nesting.
struct Node {
  // A vector may hold the type being defined. A childless Node is 90 40: a one-field block around
  // an empty list.
  std::vector<Node> children;
  auto fields() { return std::tie(children); }
  auto fields() const { return std::tie(children); }
  bool operator==(const Node&) const = default;
};

// A recursive variant, written as a class derived from std::variant.
struct Tree;
struct Leaf {
  int value;
  auto fields() { return std::tie(value); }
  auto fields() const { return std::tie(value); }
  bool operator==(const Leaf&) const = default;
};
struct Branch {
  std::vector<Tree> children;
  auto fields() { return std::tie(children); }
  auto fields() const { return std::tie(children); }
  // Can't be defaulted here because Tree is still incomplete; the definition follows once Tree is
  // known.
  bool operator==(const Branch&) const;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};
// An alias for std::variant could not name itself, but a class can be declared first and used
// inside Branch. The inherited constructors allow Tree{Leaf{1}}.
struct Tree : std::variant<Empty, Leaf, Branch> {
  using variant::variant;
};
bool Branch::operator==(const Branch& o) const {
  // The size check comes first because the loop indexes both vectors with the same i.
  if (children.size() != o.children.size()) return false;
  for (size_t i = 0; i < children.size(); ++i)
    if (static_cast<const Tree::variant&>(children[i]) != static_cast<const Tree::variant&>(o.children[i]))
      return false;
  return true;
}

// Gathers the supported shapes in one record. A new member must be added to both fields()
// overloads in the same place; otherwise it doesn't travel and comes back with its default value.
struct Everything {
  int i;
  bool b;
  char c;
  std::monostate u;
  std::string s;
  double d;
  int64_t big;
  std::optional<std::string> opt;
  std::vector<int> list;
  std::list<std::string> otherList;
  std::pair<int, std::string> pair;
  std::tuple<bool, double, int64_t> tuple;
  Mixed variant;
  Direction direction;
  Kind kind;
  Marshal::Array<int> ints;
  Marshal::Array<double> floats;
  Point point;
  std::map<std::string, WithInt> map;
  Node tree;
  auto fields() {
    return std::tie(i, b, c, u, s, d, big, opt, list, otherList, pair, tuple, variant, direction, kind, ints, floats,
                    point, map, tree);
  }
  auto fields() const {
    return std::tie(i, b, c, u, s, d, big, opt, list, otherList, pair, tuple, variant, direction, kind, ints, floats,
                    point, map, tree);
  }
  bool operator==(const Everything&) const = default;
};

// ---------------------------------------------------------------- byte examples

struct ByteCase {
  const char* what;
  std::string encoded;  // data bytes only
  // Written the way hex() prints: upper-case pairs, one space between them, none at the end.
  std::string expected;
};

TEST(MarshalBytes, ExamplesEncodeExactly) {
  // Lengths on the edges of the three string forms: up to 31 the length sits in the code byte
  // (0x20 + 31 = 3F), 32 needs 09 with a one-byte length, 256 needs 0A with a four-byte length.
  std::string s31(31, 'x'), s32(32, 'y'), s256(256, 'z');
  // Integers 0 to 63 are 0x40 + n; others take the narrowest signed form, so 127 fits 00 7F but
  // 128 needs 01 00 80. Small blocks are 0x80 + 16 * fields + tag: the second data alternative
  // with two fields is A1. A map node has five fields: left, key, value, right, height. In the map
  // of three the root is key 2 (42) with value 20 (54), between the nodes for 1 and 3, and ends
  // with height 2 (42).
  const ByteCase cases[] = {
      {"0", dataOf(0), "40"},
      {"63", dataOf(63), "7F"},
      {"64", dataOf(64), "00 40"},
      {"-1", dataOf(-1), "00 FF"},
      {"-128", dataOf(-128), "00 80"},
      {"127", dataOf(127), "00 7F"},
      {"128", dataOf(128), "01 00 80"},
      {"-129", dataOf(-129), "01 FF 7F"},
      {"32767", dataOf(32767), "01 7F FF"},
      {"32768", dataOf(32768), "02 00 00 80 00"},
      {"40000", dataOf(40000), "02 00 00 9C 40"},
      {"-32769", dataOf(-32769), "02 FF FF 7F FF"},
      {"empty list", dataOf(std::vector<int>{}), "40"},
      {"None", dataOf(std::optional<int>{}), "40"},
      {"false", dataOf(false), "40"},
      {"true", dataOf(true), "41"},
      {"unit", dataOf(std::monostate{}), "40"},
      {"first constant", dataOf(Mixed{Constant1{}}), "40"},
      {"second constant", dataOf(Mixed{Constant2{}}), "41"},
      {"first data alternative", dataOf(Mixed{WithInt{5}}), "90 45"},
      {"second data alternative", dataOf(Mixed{WithTwo{"a", 1}}), "A1 21 61 41"},
      {"third data alternative", dataOf(Mixed{std::string("find")}), "92 24 66 69 6E 64"},
      {"enumeration", dataOf(Direction::Replica2ToReplica1), "43"},
      {"fixed code", dataOf(Kind::FILE), "02 2E 7C 96 7C"},
      {"character", dataOf('A'), "00 41"},
      {"string of 31", dataOf(s31), "3F " + hex(s31)},
      {"string of 32", dataOf(s32), "09 20 " + hex(s32)},
      {"string of 256", dataOf(s256), "0A 00 00 01 00 " + hex(s256)},
      {"empty string", dataOf(std::string()), "20"},
      {"record of 8", dataOf(Eight{1, 2, 3, 4, 5, 6, 7, 8}), "08 00 00 20 00 41 42 43 44 45 46 47 48"},
      {"list", dataOf(std::vector<int>{1, 2}), "A0 41 A0 42 40"},
      {"Some", dataOf(std::optional<int>{5}), "90 45"},
      {"pair", dataOf(std::pair<int, bool>{3, true}), "A0 43 41"},
      {"float", dataOf(1.0), "0C 00 00 00 00 00 00 F0 3F"},
      {"64-bit integer", dataOf(int64_t{-2}), "12 5F 6A 00 FF FF FF FF FF FF FF FE"},
      {"64-bit integer large", dataOf(int64_t{1} << 40), "12 5F 6A 00 00 00 01 00 00 00 00 00"},
      {"record of floats", dataOf(Point{1.0, -2.0}), "0E 02 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 C0"},
      {"array", dataOf(Marshal::Array<int>{{7, 8}}), "A0 47 48"},
      {"empty array", dataOf(Marshal::Array<int>{}), "80"},
      {"recursive variant", dataOf(Tree{Branch{{Tree{Leaf{1}}, Tree{Empty{}}}}}), "91 A0 90 41 A0 40 40"},
      {"map of one", dataOf(std::map<std::string, int>{{"a", 1}}), "D0 40 21 61 41 40 41"},
      {"map of three",
       dataOf(std::map<int, int>{{1, 10}, {2, 20}, {3, 30}}),
       "D0 D0 40 41 4A 40 41 42 54 D0 40 43 5E 40 41 42"},
  };
  for (const auto& c : cases) { EXPECT_EQ(hex(c.encoded), c.expected) << c.what; }
}

// A count of 256 no longer fits the single count byte of form 0E, so the code changes to 07 with a
// four-byte count. The values still take eight bytes each.
TEST(MarshalBytes, LongFloatArrayAndBigBlocksUseFourByteCounts) {
  Marshal::Array<double> floats{std::vector<double>(256, 0.5)};
  std::string d = dataOf(floats);
  EXPECT_EQ(hex(d.substr(0, 5)), "07 00 00 01 00");
  EXPECT_EQ(d.size(), 5u + 256 * 8);
  Marshal::Array<int> ints{std::vector<int>(8, 1)};
  EXPECT_EQ(hex(dataOf(ints).substr(0, 5)), "08 00 00 20 00");
}

// Bytes 4 to 7 hold the data length, 8 to 11 the object count, then come the sizes in words for
// 32-bit and 64-bit hosts. The pair's data is A0 41 23 61 62 63, hence length 6. With sharing off
// the count stays 0; with it on, the block and the string give 2.
TEST(MarshalBytes, HeaderCarriesLengthCountAndBothSizes) {
  struct Case {
    const char* what;
    std::string encoded;
    std::string header;
  };
  // {int; "abc"}: block of 2 (3 words) + string of 3 (2 words on both).
  // 1.0: 3 words on 32-bit hosts, 2 on 64-bit; a 64-bit integer 4 and 3.
  // "abcd": 1+(4+4)/4 = 3 words on 32-bit, 1+(4+8)/8 = 2 on 64-bit.
  const Case cases[] = {
      {"int", Marshal::encode(0), "84 95 A6 BE 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"pair", Marshal::encode(std::pair<int, std::string>{1, "abc"}),
       "84 95 A6 BE 00 00 00 06 00 00 00 00 00 00 00 05 00 00 00 05"},
      {"float", Marshal::encode(1.0), "84 95 A6 BE 00 00 00 09 00 00 00 00 00 00 00 03 00 00 00 02"},
      {"int64", Marshal::encode(int64_t{1}), "84 95 A6 BE 00 00 00 0C 00 00 00 00 00 00 00 04 00 00 00 03"},
      {"string of 4", Marshal::encode(std::string("abcd")),
       "84 95 A6 BE 00 00 00 05 00 00 00 00 00 00 00 03 00 00 00 02"},
      {"sharing on counts objects", Marshal::encode(std::pair<int, std::string>{1, "abc"}, true),
       "84 95 A6 BE 00 00 00 06 00 00 00 02 00 00 00 05 00 00 00 05"},
  };
  for (const auto& c : cases) { EXPECT_EQ(hex(c.encoded.substr(0, 20)), c.header) << c.what; }
}

TEST(MarshalBytes, SharingWritesReferencesOnlyWhenOn) {
  auto s = std::make_shared<const std::string>("ab");
  std::vector<std::shared_ptr<const std::string>> twice{s, s};
  // With sharing off, the same pointer is written out in full both times.
  EXPECT_EQ(hex(dataOf(twice, false)), "A0 22 61 62 A0 22 61 62 40");
  // Objects: cons #0, "ab" #1, cons #2; the reference is 3 - 1 = 2 back.
  std::string on = Marshal::encode(twice, true);
  EXPECT_EQ(hex(on.substr(Marshal::headerSize)), "A0 22 61 62 A0 04 02 40");
  // Three objects, not four: a reference does not take a number of its own.
  EXPECT_EQ(hex(on.substr(8, 4)), "00 00 00 03");
  // An equal copy is not the same object.
  std::vector<std::shared_ptr<const std::string>> copies{s, std::make_shared<const std::string>("ab")};
  // Identity is decided by pointer, so equal contents alone never produce a reference.
  EXPECT_EQ(hex(dataOf(copies, true)), "A0 22 61 62 A0 22 61 62 40");

  auto decoded = Marshal::decode<std::vector<std::shared_ptr<const std::string>>>(on);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(*decoded[0], "ab");
  EXPECT_EQ(*decoded[1], "ab");
}

TEST(MarshalBytes, SharingUsesWiderOffsetsForDistantObjects) {
  // A reference distance above 255 needs the two-byte form 05. The 300 fillers must be separate
  // allocations, since repeats of one pointer would become references and leave fewer numbered
  // objects. In total 302 + 301 = 603 objects precede the reference, and 603 - 1 = 602 = 0x25A.
  auto s = std::make_shared<const std::string>("shared");
  std::vector<std::shared_ptr<const std::string>> v{s};
  for (int i = 0; i < 300; ++i) v.push_back(std::make_shared<const std::string>("x"));
  v.push_back(s);
  std::string enc = Marshal::encode(v, true);
  // Before the reference: 302 conses and 301 strings; "shared" was number 1.
  EXPECT_NE(enc.find(bytes({0x05, 0x02, 0x5A})), std::string::npos);  // 603 - 1
  auto back = Marshal::decode<std::vector<std::shared_ptr<const std::string>>>(enc);
  ASSERT_EQ(back.size(), 302u);
  EXPECT_EQ(*back.back(), "shared");
}

// ---------------------------------------------------------------- round trips

template <class T>
void expectRoundTrip(const T& v, bool sharing) {
  // Relies on operator==, so a value that is not equal to itself, such as NaN, can't be checked
  // this way.
  EXPECT_EQ(Marshal::decode<T>(Marshal::encode(v, sharing)), v);
}

Everything sampleEverything() {
  Everything e{};
  e.i = -123456789;
  e.b = true;
  e.c = '\xE9';
  // The explicit length of 15 keeps the embedded NUL; without it the string would end after
  // "bytes".
  e.s = std::string("bytes\0with nul\xff", 15);
  // Compares equal to +0.0, so the sign bit itself is checked in FloatsKeepEveryBit.
  e.d = -0.0;
  e.big = std::numeric_limits<int64_t>::min();
  e.opt = "present";
  e.list = {1, -1, 1 << 30, -(1 << 30)};
  e.otherList = {"a", "", std::string(300, 'q')};
  e.pair = {7, "seven"};
  e.tuple = {true, 1e300, std::numeric_limits<int64_t>::max()};
  e.variant = WithTwo{"two", 2};
  e.direction = Direction::Merge;
  e.kind = Kind::SYMLINK;
  e.ints = {{1, 2, 3}};
  e.floats = {{0.25, -1e-300, std::numeric_limits<double>::infinity()}};
  e.point = {3.5, 4.5};
  // Zero-padded keys make text order match numeric order.
  // SharedValuesAreReadAgainThroughReferences erases "k0500" by name.
  for (int k = 0; k < 1000; ++k) e.map[Util::format("k%04d", k)] = WithInt{k};
  e.tree.children = {Node{}, Node{{Node{}, Node{}}}};
  return e;
}

TEST(MarshalRoundTrip, EverySystemShape) {
  Everything e = sampleEverything();
  for (bool sharing : {false, true}) expectRoundTrip(e, sharing);

  for (const Mixed& m : {Mixed{Constant1{}}, Mixed{WithInt{-70000}}, Mixed{Constant2{}}, Mixed{WithTwo{"x", 64}},
                         Mixed{std::string(40, 'w')}})
    expectRoundTrip(m, false);
  // Pairs of neighbours on both sides of each width change, such as 63 and 64 or -128 and -129,
  // plus the extremes of int.
  for (int n : {0, 63, 64, -1, -128, 127, 128, -129, 32767, 32768, -32768, -32769, std::numeric_limits<int>::max(),
                std::numeric_limits<int>::min()})
    expectRoundTrip(n, false);
  Tree tree{Branch{{Tree{Leaf{1}}, Tree{Branch{{Tree{Empty{}}, Tree{Leaf{-5}}}}}}}};
  EXPECT_TRUE(static_cast<const Tree::variant&>(Marshal::decode<Tree>(Marshal::encode(tree))) ==
              static_cast<const Tree::variant&>(tree));
  // A present but empty inner optional (90 40) must stay distinct from an absent outer one (40).
  expectRoundTrip(std::optional<std::optional<int>>{std::optional<int>{}}, false);
  expectRoundTrip(std::optional<std::optional<int>>{}, false);
}

TEST(MarshalRoundTrip, SharedValuesAreReadAgainThroughReferences) {
  // The repeated value is a reference: it is read a second time, and its distance
  // counts every object numbered while the first copy was read. What follows the
  // reference must be read as usual again.
  auto first = std::make_shared<const Everything>(sampleEverything());
  // Differs from the first value, so it is written out in full after a reference and must be read
  // normally there.
  Everything other = sampleEverything();
  other.s = "other";
  other.map.erase("k0500");
  auto second = std::make_shared<const Everything>(other);
  std::vector<std::shared_ptr<const Everything>> values{first, first, second, first};
  std::string enc = Marshal::encode(values, true);
  // Without sharing, the list would hold three copies of the first value plus the other one.
  // Staying under two copies shows that references were written; otherwise the checks below would
  // pass without reading any.
  ASSERT_LT(enc.size(), 2 * Marshal::encode(*first).size() + Marshal::encode(other).size());
  auto back = Marshal::decode<std::vector<std::shared_ptr<const Everything>>>(enc);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(*back[0], *first);
  EXPECT_EQ(*back[1], *first);
  EXPECT_EQ(*back[2], other);
  EXPECT_EQ(*back[3], *first);
}

TEST(MarshalRoundTrip, FloatsKeepEveryBit) {
  // NaN never equals itself and -0.0 equals 0.0, so isnan and signbit are used in place of a
  // comparison.
  double nan = std::numeric_limits<double>::quiet_NaN();
  double back = Marshal::decode<double>(Marshal::encode(nan));
  EXPECT_TRUE(std::isnan(back));
  EXPECT_TRUE(std::signbit(Marshal::decode<double>(Marshal::encode(-0.0))));
  // The big-endian forms are read too.
  EXPECT_EQ(Marshal::decode<double>(withHeader(bytes({0x0B, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}))), 1.0);
  // The writer emits the little-endian codes 0C, 0E and 07. 0B is the big-endian single float, 0D
  // the array with a one-byte count, 0F the one with a four-byte count.
  auto arr = Marshal::decode<Marshal::Array<double>>(
      withHeader(bytes({0x0D, 1, 0x40, 0, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(arr.elements, std::vector<double>{2.0});
  arr = Marshal::decode<Marshal::Array<double>>(withHeader(bytes({0x0F, 0, 0, 0, 1, 0x40, 0, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(arr.elements, std::vector<double>{2.0});
}

TEST(MarshalRoundTrip, ReaderAcceptsAnyOrderedMapShape) {
  // A degenerate right-leaning tree {1: 10, 2: 20} with wrong heights is still a map.
  std::string data = bytes({0xD0, 0x40, 0x41, 0x4A, 0xD0, 0x40, 0x42, 0x00, 0x14, 0x40, 0x41, 0x45});
  // The root holds 1 and 4A (10) with an empty left side; its right child holds 2 and 00 14 (20).
  // The root claims height 5 where the real height is 2. The value 20 also uses a longer form than
  // the writer would pick (54), which the reader accepts.
  auto m = Marshal::decode<std::map<int, int>>(withHeader(data));
  EXPECT_EQ(m, (std::map<int, int>{{1, 10}, {2, 20}}));
}

TEST(MarshalRoundTrip, MapsWithTheirOwnOrder) {
  // Under std::greater the tree's in-order walk gives c, b, a. Reading it with the default order
  // finds "b" after "c" and refuses it.
  std::map<std::string, int, std::greater<>> m{{"a", 1}, {"b", 2}, {"c", 3}};
  expectRoundTrip(m, false);
  // The same tree read with the opposite order is out of order.
  EXPECT_EQ((decodeError<std::map<std::string, int>>(Marshal::encode(m))), "input_value: map keys out of order");
}

TEST(MarshalRoundTrip, DecodesFromAnOffset) {
  // The prefix is exactly 8 characters, the offset passed below. The header's data length marks
  // where the value ends, so the bytes after it are ignored.
  std::string packet = "tag-args" + Marshal::encode(std::string("value")) + "trailing";
  EXPECT_EQ(Marshal::decode<std::string>(packet, 8), "value");
}

// ---------------------------------------------------------------- writer errors

void someFunction() {}
struct Handle : Marshal::Opaque {};
struct Foreign : Marshal::CustomWithoutWriter {};

TEST(MarshalErrors, WriterRefusesWhatCannotTravel) {
  // The explicit return type lets the message and the literal share one return type. An action
  // that doesn't throw yields "(no error)".
  auto error = [](auto&& action) -> std::string {
    try {
      action();
    } catch (const Util::Fatal& e) {
      return e.text();
    }
    return "(no error)";
  };
  int x = 0;
  EXPECT_EQ(error([] { Marshal::encode(std::function<void()>([] {})); }), "output_value: functional value");
  EXPECT_EQ(error([] { Marshal::encode(&someFunction); }), "output_value: functional value");
  EXPECT_EQ(error([&] { Marshal::encode(&x); }), "output_value: abstract value (outside heap)");
  EXPECT_EQ(error([] { Marshal::encode(Handle{}); }), "output_value: abstract value (Abstract)");
  EXPECT_EQ(error([] { Marshal::encode(Foreign{}); }), "output_value: abstract value (Custom)");
  // A null shared_ptr has no encoding and is refused; a value that may be absent travels as
  // std::optional.
  EXPECT_EQ(error([] { Marshal::encode(std::shared_ptr<int>()); }), "output_value: null pointer");
}

// ---------------------------------------------------------------- reader errors

struct HostileCase {
  const char* what;
  // The whole message including its header, unlike ByteCase, which holds data bytes alone.
  std::string input;
  std::string error;
};

TEST(MarshalErrors, HostileInputFailsWithNamedErrors) {
  std::string good = Marshal::encode(std::string("hello"));
  std::string badMagic = good;
  badMagic[0] = 0x00;
  std::string lying = good;
  // Byte 7 is the lowest byte of the data length. "hello" takes 6 bytes (25 and five letters), but
  // the header now claims 32.
  lying[7] = 0x20;  // announces more data than present
  // A wrong prefix is reported as a bad object even when the input is also too short, while a
  // correct but cut header is truncated. The last row announces 5 objects in one byte of data,
  // which is impossible since an object needs at least one byte.
  const HostileCase cases[] = {
      {"empty", "", "input_value: truncated object"},
      {"short header", good.substr(0, 10), "input_value: truncated object"},
      {"bad magic", badMagic, "input_value: bad object"},
      {"bad magic in a short input", std::string("\x01\x02\x03\x04\x05", 5), "input_value: bad object"},
      {"data shorter than announced", lying, "input_value: truncated object"},
      {"string runs past the end", withHeader(bytes({0x25, 'a', 'b'})), "input_value: truncated object"},
      {"huge string length", withHeader(bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 'a'})), "input_value: truncated object"},
      {"missing item", withHeader(""), "input_value: truncated object"},
      {"truncated integer", withHeader(bytes({0x02, 0x00})), "input_value: truncated object"},
      {"eight-byte integer", withHeader(bytes({0x03, 0, 0, 0, 0, 0, 0, 0, 1})), "input_value: integer too large"},
      {"eight-byte block header", withHeader(bytes({0x13, 0, 0, 0, 0, 0, 0, 0, 0})),
       "input_value: data block too large"},
      {"unknown custom", withHeader(bytes({0x12, '_', 'x', 0, 1, 2, 3, 4, 5, 6, 7, 8})),
       "input_value: unknown custom block identifier"},
      {"custom without terminator", withHeader(bytes({0x12, '_', 'j'})), "input_value: truncated object"},
      {"code pointer", withHeader(bytes({0x10, 0, 0, 0, 0})), "input_value: code pointers are never decoded"},
      {"infix pointer", withHeader(bytes({0x11, 0, 0, 0, 0})), "input_value: code pointers are never decoded"},
      {"reference without a table", withHeader(bytes({0x04, 0x01})), "input_value: shared reference out of range"},
      {"object count larger than data", withHeader(bytes({0x40}), 5),
       "input_value: object count larger than the data"},
  };
  // Every row is decoded as a string, yet a cut integer or an oversized block reports its own
  // fault: the item is checked before its kind is compared with the expected type.
  for (const auto& c : cases) { EXPECT_EQ(decodeError<std::string>(c.input), c.error) << c.what; }
  // Codes 0x14 to 0x1F lie just below 0x20, where short strings begin, and stand for no item.
  for (int code = 0x14; code <= 0x1F; ++code)
    EXPECT_EQ(decodeError<int>(withHeader(bytes({code, 0, 0, 0, 0}))), "input_value: ill-formed message") << code;
}

TEST(MarshalErrors, ItemsCutShortAreRefusedWhateverTheExpectedType) {
  struct Case {
    const char* what;
    // Holds an instantiation of decodeError, so each row can choose its own expected type.
    std::string (*decodeAs)(const std::string&);
    std::string data;
    const char* error;
  };
  const char* truncated = "input_value: truncated object";
  const Case cases[] = {
      {"one-byte integer", decodeError<int>, bytes({0x00}), truncated},
      {"two-byte integer", decodeError<int>, bytes({0x01, 0x00}), truncated},
      {"four-byte integer", decodeError<int>, bytes({0x02, 0, 0, 0}), truncated},
      {"native integer", decodeError<std::pair<int, int>>, bytes({0xA0, 0x41, 0x02, 0}), truncated},
      {"64-bit integer", decodeError<int64_t>, bytes({0x12, '_', 'j', 0, 1, 2, 3, 4, 5, 6, 7}), truncated},
      {"other custom identifier", decodeError<int64_t>, bytes({0x12, '_', 'k', 0, 1, 2, 3, 4, 5, 6, 7, 8}),
       "input_value: unknown custom block identifier"},
      {"float", decodeError<double>, bytes({0x0C, 0, 0, 0, 0, 0, 0, 0}), truncated},
      {"short string", decodeError<std::string>, bytes({0x23, 'a', 'b'}), truncated},
      {"record fields", decodeError<WithTwo>, bytes({0xA0, 0x21, 'a'}), truncated},
      {"optional value", decodeError<std::optional<int>>, bytes({0x90}), truncated},
      {"variant fields", decodeError<Mixed>, bytes({0x90}), truncated},
      {"map node", decodeError<std::map<int, int>>, bytes({0xD0, 0x40, 0x41}), truncated},
      {"map right subtree", decodeError<std::map<int, int>>, bytes({0xD0, 0x40, 0x41, 0x42}), truncated},
      // Lopsided maps are read without nesting: only the input runs out.
      {"map left spine", decodeError<std::map<int, int>>, std::string(5000, '\xD0'), truncated},
  };
  // withHeader announces the true data length, so the truncation is found while reading an item
  // and not when the header is checked.
  for (const Case& c : cases) { EXPECT_EQ(c.decodeAs(withHeader(c.data)), c.error) << c.what; }
}

// The block header FF FF FC 00 shifted right by 10 gives 4194303 fields. The count has to be held
// against the bytes that remain before room is reserved for it.
TEST(MarshalErrors, BlockCountsBeyondTheInputAllocateNothing) {
  // An array claiming four million fields in a ten-byte message.
  std::string input = withHeader(bytes({0x08, 0xFF, 0xFF, 0xFC, 0x00, 0x40, 0x40}));
  EXPECT_EQ(decodeError<Marshal::Array<int>>(input), "input_value: truncated object");
  // 0x10000000 doubles would need 2 GiB, while a single data byte follows the count.
  std::string floats = withHeader(bytes({0x07, 0x10, 0x00, 0x00, 0x00, 0x40}));
  EXPECT_EQ(decodeError<Marshal::Array<double>>(floats), "input_value: truncated object");
}

TEST(MarshalErrors, WrongShapesAreNamed) {
  EXPECT_EQ(decodeError<int>(Marshal::encode(std::string("x"))),
            "input_value: expected an integer but found a byte string");
  EXPECT_EQ(decodeError<std::string>(Marshal::encode(5)), "input_value: expected a byte string but found an integer 5");
  // The field count must match the record exactly; two fields don't partly fill a record of eight.
  EXPECT_EQ(decodeError<Eight>(Marshal::encode(WithTwo{"a", 1})),
            "input_value: expected a record but found a block of tag 0 with 2 fields");
  EXPECT_EQ(decodeError<bool>(Marshal::encode(2)), "input_value: expected a boolean but found an integer 2");
  EXPECT_EQ(decodeError<Direction>(Marshal::encode(4)),
            "input_value: expected a known enumeration code but found an integer 4");
  EXPECT_EQ(decodeError<Kind>(Marshal::encode(3)),
            "input_value: expected a known enumeration code but found an integer 3");
  // Mixed has two constants, 0 and 1, so 2 is the first number out of range.
  EXPECT_EQ(decodeError<Mixed>(Marshal::encode(2)), "input_value: expected a variant but found an integer 2");
  // Data alternatives use tags 0 to 2. Tag 3 is unknown, whereas the next case has a known tag, 0
  // for WithInt, but two fields where one belongs, and so gets a different message.
  EXPECT_EQ(decodeError<Mixed>(withHeader(bytes({0x93, 0x40}))),
            "input_value: expected a variant but found a block of tag 3 with 1 fields");
  EXPECT_EQ(decodeError<Mixed>(withHeader(bytes({0xA0, 0x40, 0x40}))),
            "input_value: expected a variant alternative but found a block of tag 0 with 2 fields");
  EXPECT_EQ(decodeError<std::vector<int>>(withHeader(bytes({0x90, 0x40}))),
            "input_value: expected a list but found a block of tag 0 with 1 fields");
  // A 64-bit integer must come as its custom item; a plain integer is not widened.
  EXPECT_EQ(decodeError<int64_t>(Marshal::encode(1)), "input_value: expected a 64-bit integer but found an integer 1");
  EXPECT_EQ(decodeError<std::monostate>(Marshal::encode(1)), "input_value: expected unit but found an integer 1");
}

TEST(MarshalErrors, DeepNestingIsRefusedNotOverflowed) {
  // Node{[Node{[...]}]}: each level is a one-field record and a cons cell.
  std::string deep;
  // Two bytes per level, so 400000 bytes of input would drive 200000 nested Nodes. The reader has
  // to give up at its own limit before the call stack runs out.
  for (int i = 0; i < 200000; ++i) deep += bytes({0x90, 0xA0});
  EXPECT_EQ(decodeError<Node>(withHeader(deep)), "input_value: nesting too deep");
  // Well within the limit decodes.
  std::string ok;
  for (int i = 0; i < 1000; ++i) ok += bytes({0x90, 0xA0});
  // The innermost Node has no children; each 40 added below then ends the list of one enclosing
  // level.
  ok += "\x90\x40";
  for (int i = 0; i < 1000; ++i) ok += "\x40";
  Node n = Marshal::decode<Node>(withHeader(ok));
  int depth = 0;
  for (const Node* p = &n; !p->children.empty(); p = &p->children[0]) ++depth;
  EXPECT_EQ(depth, 1000);
  // A long list is not deep.
  std::vector<int> longList(300000, 1);
  EXPECT_EQ(Marshal::decode<std::vector<int>>(Marshal::encode(longList)).size(), 300000u);
}

TEST(MarshalErrors, SharedReferencesAreChecked) {
  using Strings = std::vector<std::string>;
  // [ "ab"; <ref> ]: the reference 5 back from count 3 is before the first object.
  std::string outOfRange = withHeader(bytes({0xA0, 0x22, 'a', 'b', 0xA0, 0x04, 0x05, 0x40}), 3);
  EXPECT_EQ(decodeError<Strings>(outOfRange), "input_value: shared reference out of range");
  // Distance 0 from count 3 would name object 3, which has no number yet.
  std::string zero = withHeader(bytes({0xA0, 0x22, 'a', 'b', 0xA0, 0x04, 0x00, 0x40}), 3);
  EXPECT_EQ(decodeError<Strings>(zero), "input_value: shared reference out of range");
  // A reference to the enclosing cons cell would make a cycle.
  std::string cycle = withHeader(bytes({0xA0, 0x04, 0x01, 0x40}), 1);
  // The cell is object 0 and the count is 1, so distance 1 points at the cell still being read.
  EXPECT_EQ(decodeError<std::vector<std::vector<int>>>(cycle),
            "input_value: shared reference to an unfinished object");
  // More numbered objects than announced.
  std::string tooMany = withHeader(bytes({0xA0, 0x22, 'a', 'b', 0x40}), 1);
  // The cons cell is object 0 and the string object 1, but the header announces a single object.
  EXPECT_EQ(decodeError<Strings>(tooMany), "input_value: more objects than the header announces");
  // A reference to a value of the wrong shape is a wrong shape.
  std::string mismatch = withHeader(bytes({0xA0, 0x22, 'a', 'b', 0x04, 0x01}), 2);
  EXPECT_EQ((decodeError<std::pair<std::string, int>>(mismatch)),
            "input_value: expected an integer but found a byte string");
  // A legal reference to a shared tail of a list.
  std::string tail = withHeader(bytes({0xA0, 0xA0, 0x41, 0x40, 0xA0, 0x42, 0x04, 0x02}), 3);
  // The pair is object 0, the cell holding 1 is object 1 and the cell holding 2 is object 2. The
  // tail is a reference 2 back from count 3, so it lands on object 1 and the second list reads 2,
  // 1.
  auto lists = Marshal::decode<std::pair<std::vector<int>, std::vector<int>>>(tail);
  EXPECT_EQ(lists.first, std::vector<int>{1});
  EXPECT_EQ(lists.second, (std::vector<int>{2, 1}));
}

TEST(MarshalErrors, ReferencesCannotExpandWithoutBound) {
  // (L0, L1, L2, L3) where each level is a list of 200 references to the level before:
  // 8 million strings from under 2 KB.
  using L0 = std::vector<std::string>;
  using L1 = std::vector<L0>;
  using L2 = std::vector<L1>;
  using L3 = std::vector<L2>;
  std::string d = bytes({0x80 + (4 << 4)});  // the tuple, #0
  d += bytes({0xA0, 0x21, 'a', 0x40});       // L0: cons #1, "a" #2
  // The count is the number the next object will get; previous is the number of the first cell of
  // the level before, which stands for that whole list.
  int count = 3, previous = 1;
  for (int level = 0; level < 3; ++level) {
    int first = count;
    for (int i = 0; i < 200; ++i) {
      d += bytes({0xA0});
      // The cell just written is counted before the distance is taken. The first one is object 3,
      // so the count becomes 4 and the distance 4 - 1 = 3. The reference adds no object.
      int distance = ++count - previous;
      d += distance < 256 ? bytes({0x04, distance}) : bytes({0x05, distance >> 8, distance & 0xFF});
    }
    d += bytes({0x40});
    previous = first;
  }
  std::string input = withHeader(d, static_cast<uint32_t>(count));
  // 200 * 200 * 200 expansions come from only 603 numbered objects, so limiting the object count
  // would not stop this; the work done through references has to be limited as well.
  EXPECT_EQ((decodeError<std::tuple<L0, L1, L2, L3>>(input)), "input_value: shared references expand too far");
  // A long string referenced from every cell of a list: few objects, many bytes.
  std::string text(1000, 't');
  std::string d2 = bytes({0xA0, 0x0A, 0x00, 0x00, 0x03, 0xE8}) + text;  // pair #0, string #1
  uint32_t objects = 2;
  for (int i = 0; i < 2000; ++i) {
    d2 += bytes({0xA0});
    // The first cell is object 2, which makes the count 3 and the distance 2, back to the string.
    // The largest distance is 2001, so two bytes suffice.
    uint32_t distance = ++objects - 1;
    d2 += bytes({0x05, int(distance >> 8), int(distance & 0xFF)});
  }
  d2 += bytes({0x40});
  // Expanding this would copy 2000 * 1000 = 2 million bytes from a message of about 9 KB.
  EXPECT_EQ((decodeError<std::pair<std::string, std::vector<std::string>>>(withHeader(d2, objects))),
            "input_value: shared references expand too far");
  // One level of the same shape is an ordinary shared value.
  auto small = Marshal::decode<std::tuple<L0, L1>>(
      withHeader(bytes({0xA0, 0xA0, 0x21, 'a', 0x40, 0xA0, 0x04, 0x03, 0xA0, 0x04, 0x04, 0x40}), 5));
  // Both cells refer to the list at object 1: 4 - 3 from the first cell and 5 - 4 from the second.
  EXPECT_EQ(std::get<1>(small), (L1{{"a"}, {"a"}}));
}

}  // namespace
