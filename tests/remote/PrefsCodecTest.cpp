/*
 * Checks that preference values survive being dumped to bytes and loaded back. Each test sets
 * preferences, takes a dump as a list of name and bytes, then inspects the bytes or changes the
 * values and loads the dump again. The fixture registers fresh preferences for each test, and a
 * snapshot of the global registry undoes that afterwards.
 */
#include <gtest/gtest.h>

#include "remote/Marshal.h"
#include "startup/Prefs.h"
#include "support/TestSupport.h"

namespace {

std::string hex(std::string_view s) {
  std::string out;
  // The unsigned char matters: a byte such as A0 held in a signed char would be sign-extended and
  // print as FFFFFFA0.
  for (unsigned char c : s) out += Util::format("%02X ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

struct Layout {
  std::string style;
  std::optional<int> width;
  auto fields() { return std::tie(style, width); }
  auto fields() const { return std::tie(style, width); }
  bool operator==(const Layout&) const = default;
};

// Preferences of every kind, created by each test.
struct TestPrefs {
  Prefs::Pref<bool> flag = Prefs::createBool("codecflag", false, "test flag", "");
  Prefs::Pref<int> count = Prefs::createInt("codeccount", 3, "test count", "");
  Prefs::Pref<std::string> text = Prefs::createString("codectext", "default", "test text", "");
  Prefs::Pref<Prefs::StringList> list = Prefs::createStringList("codeclist", "test list", "");
  // Parsing and printing deal with the style alone. A width that survives a dump and load
  // therefore shows that the whole struct was encoded, not its printed form.
  Prefs::Pref<Layout> layout = Prefs::createPreference<Layout>(
      "codeclayout", Layout{"plain", std::nullopt}, "test layout", "",
      [](const Layout&, const std::string& s) { return Layout{s, std::nullopt}; },
      [](const Layout& l) { return Prefs::StringList{l.style}; });
  TestPrefs() { Prefs::addAlias(count, "codeccountalias"); }
};

// The snapshot unregisters the test's preferences and restores every value.
struct PrefsCodec : ::testing::Test {
  // Must stay declared before p: it is then taken before the preferences are registered and
  // destroyed after them.
  TestSupport::GlobalSnapshot snapshot;
  TestPrefs p;
};

// The result points into the dump, so the dump must outlive it; an absent name gives null.
const std::string* find(const std::vector<std::pair<std::string, std::string>>& dump, const std::string& name) {
  for (const auto& [n, bytes] : dump)
    if (n == name) return &bytes;
  return nullptr;
}

TEST_F(PrefsCodec, CellIsValueAndNamesWithSharingOn) {
  p.flag.set(true);
  auto dump = Prefs::dumpValues();
  const std::string* bytes = find(dump, "codecflag");
  ASSERT_NE(bytes, nullptr);
  // (true, ["codecflag"]): pair #0, cons #1, string #2; the count is in the header.
  EXPECT_EQ(hex(bytes->substr(8, 4)), "00 00 00 03");
  // A0 opens a two-field block, first the pair and then the list cell. 41 is the small integer 1
  // for true, 29 is 20 plus the nine letters of the name, and 40 is the integer 0 that ends the
  // list.
  EXPECT_EQ(hex(bytes->substr(Marshal::headerSize)), "A0 41 A0 29 " + hex("codecflag") + " 40");
  // Names travel most recent alias first.
  auto count = Marshal::decode<std::pair<int, std::vector<std::string>>>(*find(dump, "codeccount"));
  EXPECT_EQ(count.second, (std::vector<std::string>{"codeccountalias", "codeccount"}));
}

TEST_F(PrefsCodec, LoadRestoresEveryKindOfValue) {
  p.flag.set(true);
  p.count.set(-70000);
  p.text.set(std::string("with\0nul", 8));
  p.list.set({"b", "a", ""});
  p.layout.set(Layout{"wide", 132});
  auto dump = Prefs::dumpValues();

  p.flag.set(false);
  p.count.set(0);
  p.text.set("");
  p.list.set({});
  p.layout.set(Layout{});
  // Drops the alias, so that finding it again below proves the names are loaded along with the
  // value.
  p.count.cell().names = {"codeccount"};
  Prefs::loadValues(dump);

  EXPECT_TRUE(p.flag.get());
  EXPECT_EQ(p.count.get(), -70000);
  EXPECT_EQ(p.text.get(), std::string("with\0nul", 8));
  EXPECT_EQ(p.list.get(), (Prefs::StringList{"b", "a", ""}));
  EXPECT_EQ(p.layout.get(), (Layout{"wide", 132}));
  EXPECT_EQ(p.count.names(), (std::vector<std::string>{"codeccountalias", "codeccount"}));
}

TEST_F(PrefsCodec, BadSnapshotsFailAndLeaveTheCell) {
  p.count.set(7);
  try {
    Prefs::loadValues({{"codecnosuchpref", Marshal::encode(1)}});
    FAIL() << "unknown name accepted";
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.text(), "Preference codecnosuchpref not found: inconsistent Duplia versions??");
  }
  // A value of the wrong type for the cell: a string where an int is expected.
  std::string wrong = Marshal::encode(std::make_pair(std::string("x"), std::vector<std::string>{"codeccount"}), true);
  EXPECT_THROW(Prefs::loadValues({{"codeccount", wrong}}), Util::Fatal);
  // The cut removes just the end of the name list and leaves the 8 readable. Since the cell holds
  // 7, the last check would notice a value stored before decoding had finished.
  std::string truncated = Marshal::encode(std::make_pair(8, std::vector<std::string>{"codeccount"}), true);
  truncated.pop_back();
  EXPECT_THROW(Prefs::loadValues({{"codeccount", truncated}}), Util::Fatal);
  EXPECT_EQ(p.count.get(), 7);
}

TEST_F(PrefsCodec, SnapshotTravelsAsListOfNameAndBytes) {
  p.text.set("travelling");
  auto dump = Prefs::dumpValues();
  // The snapshot itself goes out with sharing off, as every remote argument does.
  std::string wire = Marshal::encode(dump);
  EXPECT_EQ(hex(wire.substr(8, 4)), "00 00 00 00");
  auto back = Marshal::decode<std::vector<std::pair<std::string, std::string>>>(wire);
  EXPECT_EQ(back, dump);
  p.text.set("changed");
  Prefs::loadValues(back);
  EXPECT_EQ(p.text.get(), "travelling");
}

}  // namespace
