/*
 * Checks the value types for roots, archives, updates and reconciled items, together with their
 * byte encoding and the functions that work on them. Archives are built with small helpers, edited
 * through the children map, and compared with a reference or with what encoding and decoding gives
 * back. Changes are turned into replica contents, and two of those plus a direction make a recon
 * item, whose answers about length, deletion and conflict are then tested. The tests keep their
 * data in locals and hand nothing on to one another; the one about letter case sets the mode
 * through a guard that lives for one block.
 */
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/Common.h"
#include "archive/ArchiveValues.h"
#include "paths/PathsTestSupport.h"
#include "support/TestSupport.h"

using namespace Common;
using namespace ArchiveValues;

namespace {

// ---------------------------------------------------------------- roots

Root localRoot(const std::string& p) { return Root{Local{}, Fspath::localString2fspath(p)}; }
Root remoteRoot(const std::string& host, const std::string& p) {
  return Root{Common::Remote{host}, Fspath::localString2fspath(p)};
}

TEST(CommonRoots, NamesAndTexts) {
  EXPECT_EQ(rootHostName(localRoot("/tmp/a")), "local");
  EXPECT_EQ(rootHostName(remoteRoot("box", "/srv/a")), "box");
  EXPECT_EQ(rootToString(localRoot("/tmp/a")), "/tmp/a");
  // The text is "//", the host, "/" and then the path. An absolute path brings its own slash,
  // which is why two slashes follow the host.
  EXPECT_EQ(rootToString(remoteRoot("box", "/srv/a")), "//box//srv/a");
}

// The result is compared exactly, so compareRoots has to return -1, 0 or 1; another negative or
// positive number would fail even with the right sign.
TEST(CommonRoots, CanonicalOrder) {
  struct Case {
    Root a, b;
    int expected;
  } cases[] = {
      {localRoot("/z"), remoteRoot("a", "/a"), -1},  // local first, whatever the texts
      {remoteRoot("a", "/a"), localRoot("/z"), 1},
      {remoteRoot("a", "/z"), remoteRoot("b", "/a"), -1},  // host name before path
      {remoteRoot("b", "/a"), remoteRoot("b", "/b"), -1},
      {localRoot("/B"), localRoot("/a"), -1},  // byte order, not case-folded
      {localRoot("/a"), localRoot("/a"), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareRoots(c.a, c.b), c.expected) << rootToString(c.a) << " vs " << rootToString(c.b);
  }
  // The remote root goes in first and the local ones in reverse, so an unsorted result cannot pass
  // by luck.
  auto sorted = sortRoots({remoteRoot("h", "/x"), localRoot("/y"), localRoot("/b")});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(rootToString(sorted[0]), "/b");
  EXPECT_EQ(rootToString(sorted[1]), "/y");
  EXPECT_EQ(rootToString(sorted[2]), "//h//x");
}

// ---------------------------------------------------------------- children maps

std::vector<std::string> keys(const ArchiveChildren& m) {
  std::vector<std::string> out;
  // Collects the names in iteration order and with their stored spelling, so callers can check
  // both the sorting and which spelling was kept.
  for (const auto& [n, a] : m) out.push_back(n.str());
  return out;
}

// Runs the same random operations on the tree and on a std::map, then compares the two. The fixed
// seed makes a failure repeatable. With 4000 steps over 500 possible keys, names keep coming back,
// so replacing, removing and inserting again are all exercised, not just growth.
TEST(CommonChildren, SetGetRemoveAgainstReferenceMap) {
  std::mt19937 rng(7);
  ArchiveChildren m;
  std::map<std::string, Uutil::FileSize> reference;
  for (int step = 0; step < 4000; ++step) {
    std::string key = "k" + std::to_string(rng() % 500);
    if (rng() % 3 == 0) {
      // Both sides must agree on whether the key was there: erase returns 1 or 0, and remove
      // returns the matching bool. Removing an absent key is therefore an ordinary false.
      EXPECT_EQ(m.remove(nm(key)), reference.erase(key) == 1);
    } else {
      // The step number serves as the length, so a surviving entry shows which set wrote it last.
      // A stale value left behind by a replacement would be caught.
      Uutil::FileSize len = step;
      m.set(nm(key), file(len));
      reference[key] = len;
    }
  }
  ASSERT_EQ(m.size(), reference.size());
  std::vector<std::string> expectedKeys;
  for (const auto& [k, v] : reference) {
    expectedKeys.push_back(k);
    const Archive* a = m.find(nm(k));
    ASSERT_NE(a, nullptr) << k;
    EXPECT_EQ(Props::length(std::get<ArchiveFile>(*a).props), v);
  }
  // Names sort as text, so "k10" comes before "k2" in both maps. All keys use the same lower-case
  // letter, so the order does not depend on the case mode.
  EXPECT_EQ(keys(m), expectedKeys);
  EXPECT_EQ(m.find(nm("absent")), nullptr);
  EXPECT_EQ(m.get(nm("absent")), Archive(NoArchive{}));
  // An AVL tree of n entries is at most 1.44 log2(n + 2) high.
  EXPECT_LE(m.height(), 1.45 * std::log2(m.size() + 2.0));
}

// Edits a copy in four ways (replace, remove, insert, write through a pointer) and checks that the
// source map sees none of them.
TEST(CommonChildren, CopiesAreIndependentValues) {
  ArchiveChildren a;
  for (int i = 0; i < 100; ++i) a.set(nm("f" + std::to_string(i)), file(i));
  ArchiveChildren b = a;
  b.set(nm("f5"), file(500));
  b.remove(nm("f6"));
  b.set(nm("new"), symlink("t"));
  // This write bypasses set, so findMutable itself must make sure that nothing reachable through
  // the pointer still belongs to a. Otherwise f7 would read 700 in both maps.
  if (Archive* p = b.findMutable(nm("f7"))) *p = file(700);

  EXPECT_EQ(a.size(), 100u);
  EXPECT_EQ(Props::length(std::get<ArchiveFile>(*a.find(nm("f5"))).props), 5);
  EXPECT_NE(a.find(nm("f6")), nullptr);
  EXPECT_EQ(a.find(nm("new")), nullptr);
  EXPECT_EQ(Props::length(std::get<ArchiveFile>(*a.find(nm("f7"))).props), 7);

  // One name was removed and one added, so 100 - 1 + 1 is 100 again. The equal sizes show why the
  // single entries have to be checked as well.
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(Props::length(std::get<ArchiveFile>(*b.find(nm("f5"))).props), 500);
  EXPECT_EQ(b.find(nm("f6")), nullptr);
  EXPECT_EQ(Props::length(std::get<ArchiveFile>(*b.find(nm("f7"))).props), 700);
  EXPECT_FALSE(a == b);
  ArchiveChildren c = a;
  EXPECT_TRUE(a == c);
}

// The change is made two levels down, so copying the outer map is not enough: the inner directory
// must also be separated from the copy before z goes in.
TEST(CommonChildren, NestedDirectoriesShareUntilChanged) {
  Archive root = dir({{"d", dir({{"x", file(1)}, {"y", file(2)}})}, {"e", file(3)}});
  Archive copy = root;
  auto& rootDir = std::get<ArchiveDir>(root);
  Archive* d = rootDir.children.findMutable(nm("d"));
  ASSERT_NE(d, nullptr);
  std::get<ArchiveDir>(*d).children.set(nm("z"), file(9));
  // The copy still holds x and y, while the edited directory holds x, y and z.
  EXPECT_EQ(std::get<ArchiveDir>(std::get<ArchiveDir>(copy).children.get(nm("d"))).children.size(), 2u);
  // The pointer d is still usable here because the outer map was not modified after findMutable
  // returned it.
  EXPECT_EQ(std::get<ArchiveDir>(*d).children.size(), 3u);
}

TEST(CommonChildren, CaseModeDecidesWhichNamesAreOneKey) {
  {
    // The names are created and compared while the guard is alive, so they all follow one mode.
    // The block ends this guard before the next one is made.
    PathsTest::CaseGuard guard(false);
    ArchiveChildren m;
    m.set(nm("b"), file(1));
    m.set(nm("B"), file(2));
    m.set(nm("a"), file(3));
    // In byte order upper-case letters come before lower-case ones, so B sorts ahead of a, and b
    // and B remain two entries.
    EXPECT_EQ(keys(m), (std::vector<std::string>{"B", "a", "b"}));
  }
  {
    PathsTest::CaseGuard guard(true);
    ArchiveChildren m;
    m.set(nm("b"), file(1));
    m.set(nm("a"), file(3));
    m.set(nm("B"), file(2));  // replaces b, keeping the new spelling
    EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "B"}));
    // Lookup ignores case as well: A finds the entry stored as a, and b below finds the one now
    // spelled B, with the later length 2.
    EXPECT_NE(m.find(nm("A")), nullptr);
    EXPECT_EQ(Props::length(std::get<ArchiveFile>(m.get(nm("b"))).props), 2);
  }
}

// The order must be strictly ascending, so a repeated name is refused just like a descending pair.
// Accepting either would give a tree in which lookups miss entries.
TEST(CommonChildren, FromSortedRefusesDisorder) {
  std::vector<ArchiveChildren::Entry> entries;
  entries.emplace_back(nm("b"), file(1));
  entries.emplace_back(nm("a"), file(2));
  EXPECT_THROW(ArchiveChildren::fromSorted(entries), std::logic_error);
  std::vector<ArchiveChildren::Entry> twice;
  twice.emplace_back(nm("a"), file(1));
  twice.emplace_back(nm("a"), file(2));
  EXPECT_THROW(ArchiveChildren::fromSorted(twice), std::logic_error);
}

// ---------------------------------------------------------------- encodings

template <class T>
T roundTrip(const T& v) {
  // T is named explicitly because the decoder cannot infer the type from the bytes; the caller's
  // argument supplies it.
  return Marshal::decode<T>(Marshal::encode(v));
}

// Drops the fixed-size header so that expected bytes can be written for the value alone. Input
// shorter than the header would make substr throw std::out_of_range.
std::string body(const std::string& encoded) { return encoded.substr(Marshal::headerSize); }

TEST(CommonEncoding, ArchivesRoundTrip) {
  // Covers the four archive alternatives, including an empty directory, a nested one, and a
  // NoArchive stored as a child.
  std::vector<Archive> values = {
      NoArchive{},
      file(12, 'q'),
      ArchiveFile{props(3), fp('r'), Fileinfo::ByCtime{12.5}, Osx::AppleDoubleStamp{1, 2.0, 3.0, 4, {}}},
      symlink("../target"),
      dir({}),
      dir({{"a", file(1)}, {"b", dir({{"c", symlink("x")}, {"d", NoArchive{}}})}, {"e", file(5)}}),
  };
  for (const auto& v : values) { EXPECT_EQ(roundTrip(v), v); }

  // A directory wide enough to have a real tree shape.
  ArchiveChildren wide;
  // Names are inserted in numeric order but sort as text ("n10" before "n2"), so insertions land
  // all over the tree and not just at its right edge.
  for (int i = 0; i < 1000; ++i) wide.set(nm("n" + std::to_string(i)), file(i));
  Archive big = ArchiveDir{props(0), wide};
  Archive back = roundTrip(big);
  EXPECT_EQ(back, big);
  EXPECT_EQ(std::get<ArchiveDir>(back).children.size(), 1000u);
}

// The children map travels as the balanced map of five-field nodes: the same bytes
// a string-keyed ordered map gives, in both directions.
TEST(CommonEncoding, ChildrenHaveTheBalancedMapShape) {
  std::map<std::string, Archive> plain;
  // Adding 100 keeps the numbers at three digits, f100 to f136, so text order and numeric order
  // agree.
  for (int i = 0; i < 37; ++i) plain["f" + std::to_string(100 + i)] = file(i);
  ArchiveChildren fromPlain = Marshal::decode<ArchiveChildren>(Marshal::encode(plain));
  EXPECT_EQ(fromPlain.size(), plain.size());
  for (const auto& [k, v] : plain) { EXPECT_EQ(fromPlain.get(nm(k)), v) << k; }

  ArchiveChildren ours;
  // The reverse direction: what our map writes must be readable as an ordinary string-keyed map.
  for (const auto& [k, v] : plain) ours.set(nm(k), v);
  auto asPlain = Marshal::decode<std::map<std::string, Archive>>(Marshal::encode(ours));
  EXPECT_EQ(asPlain, plain);

  // Empty is the integer 0; a single node is (Empty, key, value, Empty, 1).
  EXPECT_EQ(body(Marshal::encode(ArchiveChildren())), std::string("\x40", 1));
  ArchiveChildren one;
  one.set(nm("k"), NoArchive{});
  // 0xD0 opens a block of five fields with tag 0 (0x80 + 5 * 16 + 0). Then come 0x40 for the empty
  // left side, 0x21 and k for a one-byte string, 0x40 for NoArchive, 0x40 for the empty right
  // side, and 0x41 for height 1. The explicit length 7 fixes how many bytes are compared.
  EXPECT_EQ(body(Marshal::encode(one)), std::string("\xD0\x40\x21k\x40\x40\x41", 7));
}

TEST(CommonEncoding, AlternativesAndCodes) {
  auto status = [](Status s) { return body(Marshal::encode(s)); };
  // Builds the expected bytes of a 32-bit integer: the marker 0x02, then four bytes with the
  // highest first. For example 527250507 is 0x1F6D344B, giving 02 1F 6D 34 4B.
  auto code = [](int32_t c) {
    std::string s("\x02", 1);
    // Converting to unsigned before the shift gives negative codes, such as those of Status, a
    // well-defined bit pattern to cut into bytes.
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((static_cast<uint32_t>(c) >> shift) & 0xFF);
    return s;
  };
  // These numbers are the encoded form itself and do not follow from the position of an
  // enumerator. Changing one makes previously encoded data unreadable.
  EXPECT_EQ(status(Status::Deleted), code(-534737479));
  EXPECT_EQ(status(Status::Modified), code(-260466839));
  EXPECT_EQ(status(Status::PropsChanged), code(-460518524));
  EXPECT_EQ(status(Status::Created), code(-558113336));
  EXPECT_EQ(status(Status::Unchanged), code(-358508645));
  EXPECT_EQ(body(Marshal::encode(ActionKind::Copy)), code(748546005));
  EXPECT_EQ(body(Marshal::encode(ActionKind::Delete)), code(527250507));
  EXPECT_EQ(body(Marshal::encode(ActionKind::SetProps)), code(813042830));

  // Constants and blocks are numbered separately, in declaration order.
  EXPECT_EQ(body(Marshal::encode(Archive(NoArchive{}))), "\x40");
  // 0x92 is a block with one field and tag 2 (0x80 + 16 + 2). Tags count from 0 and skip
  // NoArchive, which is a constant, so the third alternative with data gets 2.
  EXPECT_EQ(body(Marshal::encode(symlink("t"))), "\x92\x21t");  // third data alternative
  EXPECT_EQ(body(Marshal::encode(UpdateItem(NoChange{}))), "\x40");
  // The literal is split because e is a hexadecimal digit: written in one piece, "\x21e" would be
  // read as a single escape.
  EXPECT_EQ(body(Marshal::encode(UpdateItem(ScanError{"e"}))), "\x91\x21" "e");
  // Small integers are written as 0x40 plus the value, so this direction is number 3.
  EXPECT_EQ(body(Marshal::encode(Direction::Replica2ToReplica1)), "\x43");
  EXPECT_EQ(body(Marshal::encode(PropsChange::PropsAltered)), "\x41");
  EXPECT_EQ(body(Marshal::encode(UpdateContent(ContentSymlink{"t"}))), "\x92\x21t");
  EXPECT_EQ(body(Marshal::encode(DataChange(DataSame{}))), "\x40");
  EXPECT_EQ(body(Marshal::encode(PreviousState(WasAbsent{}))), "\x40");

  // Unknown codes are refused.
  EXPECT_THROW(Marshal::decode<Status>(Marshal::encode(int32_t{5})), Util::Fatal);
  // Replica2ToReplica1 is 3, so 4 is the first number past the end, the place where an off-by-one
  // range check would show.
  EXPECT_THROW(Marshal::decode<Direction>(Marshal::encode(int32_t{4})), Util::Fatal);
}

// Builds a directory change whose children cover the different kinds of update: new contents, a
// scan error, a deletion, a properties-only change and a new symlink. The encoding tests use it to
// reach nested alternatives in a single value.
UpdateItem sampleDirChange() {
  ContentDir d;
  d.props = props(0);
  d.children = {{nm("a"), fileChange(5, 'b', wasFile(4, 'a'))},
                {nm("b"), UpdateItem(ScanError{"cannot read"})},
                {nm("c"), UpdateItem(Change{ContentAbsent{}, wasFile(1, 'c')})},
                {nm("d"), UpdateItem(Change{ContentFile{props(2), DataSame{}}, wasFile(2, 'd')})},
                {nm("e"), UpdateItem(Change{ContentSymlink{"x"}, WasAbsent{}})}};
  d.propsChange = PropsChange::PropsAltered;
  d.emptied = false;
  return Change{d, WasPresent{Fileinfo::FileKind::DIRECTORY, props(0), Fingerprint::fullDummy, Osx::NoRess{}}};
}

TEST(CommonEncoding, UpdateAndReconItemsRoundTrip) {
  UpdateItem u = sampleDirChange();
  EXPECT_EQ(roundTrip(u), u);
  // Takes the opposite setting of both directory flags from the sample above, so neither can be
  // dropped or fixed to one value in the encoding unnoticed.
  ContentDir emptied{props(0), {}, PropsChange::PropsKept, true};
  EXPECT_EQ(roundTrip(UpdateItem(Change{emptied, WasAbsent{}})), UpdateItem(Change{emptied, WasAbsent{}}));

  // The current direction and the default one differ on purpose: if the encoding swapped them or
  // wrote one twice, the comparison would fail.
  ReconItem differ{Path::fromString("a/b"),
                   Differ{replicaContentOf(std::get<Change>(u)), ReplicaContent{}, Cell<Direction>(Direction::Merge),
                          Direction::Replica1ToReplica2}};
  ReconItem back = roundTrip(differ);
  EXPECT_EQ(back, differ);
  // Reads the value inside the cell, so the check does not depend on how two cells are compared.
  EXPECT_EQ(std::get<Differ>(back.replicas).direction.get(), Direction::Merge);
  ReconItem cannot{Path::fromString("x"), CannotSync{"no"}};
  EXPECT_EQ(roundTrip(cannot), cannot);
}

// Encodes plain strings, which can hold texts that are not valid names or paths, and decodes them
// as the stricter types. The check therefore has to happen during decoding, before a bad name can
// enter a map or a path.
TEST(CommonEncoding, HostileNamesAndPathsAreRefused) {
  // A children map whose key is ".." would lead outside the directory.
  std::map<std::string, Archive> evil{{"..", file(1)}};
  EXPECT_THROW(Marshal::decode<ArchiveChildren>(Marshal::encode(evil)), Util::Fatal);
  std::map<std::string, Archive> slash{{"a/b", file(1)}};
  EXPECT_THROW(Marshal::decode<ArchiveChildren>(Marshal::encode(slash)), Util::Fatal);
  // The last text needs its explicit length 3, because the literal would otherwise end at the zero
  // byte and become the valid path "a".
  for (const std::string& p : std::vector<std::string>{"a/../b", "/abs", "a//b", "a/", std::string("a\0b", 3)})
    EXPECT_THROW(Marshal::decode<Path::Path>(Marshal::encode(p)), Util::Fatal) << p;
  EXPECT_EQ(Marshal::decode<Path::Path>(Marshal::encode(std::string("a/b c/d"))), Path::fromString("a/b c/d"));
  EXPECT_EQ(Marshal::decode<Path::Path>(Marshal::encode(std::string())), Path::Path());
}

// Unlike the children maps, copies of an item are not independent: they refer to the same cell, so
// a direction set through one shows in the other. The default direction is a plain field and stays
// as proposed.
TEST(CommonEncoding, CellIsSharedByCopies) {
  Differ d{ReplicaContent{}, ReplicaContent{}, Cell<Direction>(Direction::Conflict), Direction::Conflict};
  ReconItem item{Path::fromString("p"), d};
  ReconItem copy = item;
  std::get<Differ>(copy.replicas).direction.set(Direction::Replica2ToReplica1);
  EXPECT_EQ(std::get<Differ>(item.replicas).direction.get(), Direction::Replica2ToReplica1);
  EXPECT_EQ(std::get<Differ>(item.replicas).defaultDirection, Direction::Conflict);
}

// ---------------------------------------------------------------- item operations

ReplicaContent content(Fileinfo::FileKind kind, Status status, Uutil::FileSize length) {
  // The update is a fixed NoChange, as the functions tested with this helper are judged by kind,
  // status and length.
  return ReplicaContent{kind, status, props(length), NoChange{}};
}

ReconItem item(ReplicaContent l, ReplicaContent r, Direction d) {
  // Starts with the current direction equal to the proposed one. Each call makes a new cell, so
  // items built here do not influence one another.
  return ReconItem{Path::fromString("p"), Differ{l, r, Cell<Direction>(d), d}};
}

TEST(CommonItems, DirectionTexts) {
  EXPECT_EQ(directionToString(Direction::Conflict), "conflict");
  EXPECT_EQ(directionToString(Direction::Merge), "merge");
  EXPECT_EQ(directionToString(Direction::Replica1ToReplica2), "replica1 to replica2");
  EXPECT_EQ(directionToString(Direction::Replica2ToReplica1), "replica2 to replica1");
}

// A deleted source means Delete whatever the target's state. SetProps needs both sides to be free
// of content changes, so PropsChanged against Modified is a Copy: the target's contents must be
// replaced too.
TEST(CommonItems, ActionKindAndTransferLength) {
  using FK = Fileinfo::FileKind;
  struct Case {
    Status from, to;
    ActionKind kind;
  } cases[] = {
      {Status::Deleted, Status::Unchanged, ActionKind::Delete},
      {Status::Deleted, Status::Modified, ActionKind::Delete},
      {Status::PropsChanged, Status::Unchanged, ActionKind::SetProps},
      {Status::Unchanged, Status::PropsChanged, ActionKind::SetProps},
      {Status::PropsChanged, Status::PropsChanged, ActionKind::SetProps},
      {Status::Modified, Status::Unchanged, ActionKind::Copy},
      {Status::Created, Status::Deleted, ActionKind::Copy},
      {Status::PropsChanged, Status::Modified, ActionKind::Copy},
  };
  for (const auto& c : cases) {
    // The two lengths differ so that the transfer length shows which side it came from: 100 is the
    // source, 7 the target.
    auto from = content(FK::FILE, c.from, 100), to = content(FK::FILE, c.to, 7);
    EXPECT_EQ(actionKind(from, to), c.kind) << static_cast<int>(c.from) << " " << static_cast<int>(c.to);
    EXPECT_EQ(transferLength(from, to), c.kind == ActionKind::SetProps ? 0 : 100);
  }
}

TEST(CommonItems, ItemLengthProblematicDeletion) {
  using FK = Fileinfo::FileKind;
  auto big = content(FK::FILE, Status::Modified, 1000);
  auto small = content(FK::FILE, Status::Modified, 10);
  auto gone = ReplicaContent{FK::ABSENT, Status::Deleted, Props::dummy, NoChange{}};

  // The direction selects the source side, and its length is the one counted: 1000 from the first
  // replica, 10 from the second. Conflict and Merge have no single source and count as 0.
  EXPECT_EQ(itemLength(item(big, small, Direction::Replica1ToReplica2)), 1000);
  EXPECT_EQ(itemLength(item(big, small, Direction::Replica2ToReplica1)), 10);
  EXPECT_EQ(itemLength(item(big, small, Direction::Conflict)), 0);  // even though the files differ
  EXPECT_EQ(itemLength(item(big, small, Direction::Merge)), 0);
  EXPECT_EQ(itemLength(ReconItem{Path::fromString("p"), CannotSync{"x"}}), 0);

  EXPECT_TRUE(isProblematic(item(big, small, Direction::Conflict)));
  EXPECT_FALSE(isProblematic(item(big, small, Direction::Merge)));
  EXPECT_FALSE(isProblematic(item(big, small, Direction::Replica1ToReplica2)));
  EXPECT_TRUE(isProblematic(ReconItem{Path::fromString("p"), CannotSync{"x"}}));

  // The current direction counts, not the proposal.
  ReconItem changed = item(big, small, Direction::Replica1ToReplica2);
  // Only the cell changes here; the default direction still says Replica1ToReplica2, so a function
  // reading the wrong field would fail.
  std::get<Differ>(changed.replicas).direction.set(Direction::Conflict);
  EXPECT_TRUE(isProblematic(changed));
  EXPECT_EQ(itemLength(changed), 0);

  // An item is a deletion when the side being copied from is the deleted one. In the opposite
  // direction the surviving file is put back, and under a conflict nothing is copied.
  EXPECT_TRUE(isDeletion(item(gone, small, Direction::Replica1ToReplica2)));
  EXPECT_FALSE(isDeletion(item(gone, small, Direction::Replica2ToReplica1)));
  EXPECT_TRUE(isDeletion(item(small, gone, Direction::Replica2ToReplica1)));
  EXPECT_FALSE(isDeletion(item(gone, small, Direction::Conflict)));
  EXPECT_FALSE(isDeletion(ReconItem{Path::fromString("p"), CannotSync{"x"}}));
}

TEST(CommonItems, ContentAndUpdateLength) {
  EXPECT_EQ(contentLength(ContentFile{props(33), DataSame{}}), 33);
  // A directory reports the length in its own props, not a sum over its children; symlinks and
  // absent content give 0.
  EXPECT_EQ(contentLength(ContentDir{props(4096), {}, PropsChange::PropsKept, false}), 4096);
  EXPECT_EQ(contentLength(ContentSymlink{"x"}), 0);
  EXPECT_EQ(contentLength(ContentAbsent{}), 0);
  EXPECT_EQ(updateLength(fileChange(77, 'a', WasAbsent{})), 77);
  EXPECT_EQ(updateLength(NoChange{}), 0);
  EXPECT_EQ(updateLength(ScanError{"x"}), 0);
}

TEST(CommonItems, FileInfosOfBothSidesAndOneSide) {
  // Both changes start from the same recorded file, length 5 and digest o, so new values can be
  // told from borrowed ones in the checks below.
  UpdateItem changed1 = fileChange(10, 'n', wasFile(5, 'o'));
  UpdateItem changed2 = fileChange(20, 'm', wasFile(5, 'o'));
  FileInfos both = fileInfosOf(changed1, changed2);
  EXPECT_EQ(both.fingerprint1, fp('n'));
  EXPECT_EQ(both.fingerprint2, fp('m'));
  EXPECT_EQ(Props::length(both.props1), 10);
  EXPECT_EQ(Props::length(both.props2), 20);

  // The unchanged side is what the changed side's archive recorded.
  FileInfos left = fileInfosOf(changed1, NoChange{});
  EXPECT_EQ(left.fingerprint1, fp('n'));
  EXPECT_EQ(left.fingerprint2, fp('o'));
  EXPECT_EQ(Props::length(left.props2), 5);
  FileInfos right = fileInfosOf(NoChange{}, changed2);
  EXPECT_EQ(right.fingerprint1, fp('o'));
  EXPECT_EQ(right.fingerprint2, fp('m'));

  // A properties-only change keeps the recorded contents.
  UpdateItem propsOnly = Change{ContentFile{props(5, 2000.0), DataSame{}}, wasFile(5, 'o')};
  FileInfos p = fileInfosOf(propsOnly, changed2);
  EXPECT_EQ(p.fingerprint1, fp('o'));
  EXPECT_EQ(Props::modTimeValue(p.props1), 2000.0);

  UpdateItem deleted = Change{ContentAbsent{}, wasFile(1, 'a')};
  UpdateItem created = fileChange(1, 'a', WasAbsent{});
  // Needs a file on both sides: with two unchanged sides there is no recorded state to read, and a
  // deletion or scan error has no file to describe.
  EXPECT_THROW(fileInfosOf(NoChange{}, NoChange{}), std::logic_error);
  EXPECT_THROW(fileInfosOf(deleted, NoChange{}), std::logic_error);
  EXPECT_THROW(fileInfosOf(UpdateItem(ScanError{"x"}), changed2), std::logic_error);
  EXPECT_THROW(fileInfosOf(NoChange{}, created), std::logic_error);  // nothing recorded to borrow
  EXPECT_THROW(fileInfosOf(deleted, changed2), std::logic_error);
}

// A previous state keeps less than the archive: a directory loses its children, a file its inode
// stamp, and a symlink its target. Kinds without a fingerprint or props of their own get the dummy
// values.
TEST(CommonItems, PreviousStateOfEachArchive) {
  using FK = Fileinfo::FileKind;
  EXPECT_EQ(previousState(NoArchive{}), PreviousState(WasAbsent{}));
  EXPECT_EQ(previousState(dir({{"a", file(1)}}, 5.0)),
            PreviousState(WasPresent{FK::DIRECTORY, props(0, 5.0), Fingerprint::fullDummy, Osx::NoRess{}}));
  Archive f = ArchiveFile{props(3), fp('z'), Fileinfo::ByInode{1}, Osx::HfsRess{8}};
  EXPECT_EQ(previousState(f), PreviousState(WasPresent{FK::FILE, props(3), fp('z'), Osx::HfsRess{8}}));
  EXPECT_EQ(previousState(symlink("t")),
            PreviousState(WasPresent{FK::SYMLINK, Props::dummy, Fingerprint::fullDummy, Osx::NoRess{}}));
}

TEST(CommonItems, ReplicaContentRule) {
  using FK = Fileinfo::FileKind;
  ContentDir unchangedDir{props(0), {}, PropsChange::PropsKept, false};
  ContentDir alteredDir{props(0), {}, PropsChange::PropsAltered, false};
  ContentDir childChanged{props(0), {{nm("x"), UpdateItem(ScanError{"e"})}}, PropsChange::PropsKept, false};
  // Copies the directory with a changed child and alters its props too, to show which of the two
  // decides the status.
  ContentDir alteredWithChild = childChanged;
  alteredWithChild.propsChange = PropsChange::PropsAltered;
  UpdateContent updated = ContentFile{props(9), DataUpdated{fp('a'), Fileinfo::ByInode{1}, Osx::NoRess{}}};

  // New content over the same kind is Modified, over another kind or nothing Created. For a
  // directory that already was one, altered props win over changed children, so "dir props and
  // child" is PropsChanged and not Modified.
  struct Case {
    const char* what;
    UpdateContent content;
    FK previous;
    FK kind;
    Status status;
  } cases[] = {
      {"deleted", ContentAbsent{}, FK::FILE, FK::ABSENT, Status::Deleted},
      {"props only", ContentFile{props(9), DataSame{}}, FK::FILE, FK::FILE, Status::PropsChanged},
      {"file over file", updated, FK::FILE, FK::FILE, Status::Modified},
      {"file over dir", updated, FK::DIRECTORY, FK::FILE, Status::Created},
      {"new file", updated, FK::ABSENT, FK::FILE, Status::Created},
      {"dir over file", unchangedDir, FK::FILE, FK::DIRECTORY, Status::Created},
      {"dir props", alteredDir, FK::DIRECTORY, FK::DIRECTORY, Status::PropsChanged},
      {"dir props and child", alteredWithChild, FK::DIRECTORY, FK::DIRECTORY, Status::PropsChanged},
      {"dir child", childChanged, FK::DIRECTORY, FK::DIRECTORY, Status::Modified},
      {"dir same", unchangedDir, FK::DIRECTORY, FK::DIRECTORY, Status::Unchanged},
      {"link over link", ContentSymlink{"t"}, FK::SYMLINK, FK::SYMLINK, Status::Modified},
      {"link over file", ContentSymlink{"t"}, FK::FILE, FK::SYMLINK, Status::Created},
  };
  for (const auto& c : cases) {
    ReplicaSide side = replicaContent(c.content, c.previous);
    EXPECT_EQ(side.kind, c.kind) << c.what;
    EXPECT_EQ(side.status, c.status) << c.what;
    // Deleted items and symlinks carry no props, so the dummy is expected; files were built with
    // length 9 and directories with 0.
    bool dummyProps = c.kind == FK::ABSENT || c.kind == FK::SYMLINK;
    EXPECT_EQ(side.props, dummyProps ? Props::dummy : c.kind == FK::FILE ? props(9) : props(0)) << c.what;
  }
  ReplicaContent rc = replicaContentOf(std::get<Change>(fileChange(3, 'a', wasFile(2, 'b'))));
  EXPECT_EQ(rc.status, Status::Modified);
  // The content keeps the whole change, including its previous state, not just the status derived
  // from it.
  EXPECT_EQ(rc.update, fileChange(3, 'a', wasFile(2, 'b')));
  EXPECT_EQ(replicaContentOf(std::get<Change>(fileChange(3, 'a', WasAbsent{}))).status, Status::Created);
}

}  // namespace
