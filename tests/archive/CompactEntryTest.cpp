// The compact in-memory archive entry: account ids in one word, digests inline, rare
// values out of line, 32-bit permissions. What it must keep is the stored form, byte
// for byte, of the plain records it replaces, and it must refuse what it cannot hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ArchiveValues.h"
#include "archive/Common.h"
#include "fs/Fingerprint.h"
#include "fs/Props.h"
#include "remote/Marshal.h"
#include "startup/OutOfLine.h"
#include "startup/Util.h"

namespace {

using namespace ArchiveValues;

// The plain records, as the stored form describes them: 64-bit permission fields,
// account ids as a variant holding the name, the Finder information as an optional
// text, digests as byte strings and the resource stamp inline.
namespace Plain {
// Both fields are 64 bits wide so that a test can write values the 32-bit fields of the compact
// entry have no room for, such as 1 << 40.
struct Permissions {
  std::int64_t bits, mask;
  auto fields() { return Marshal::fieldsOf(Marshal::native(bits), Marshal::native(mask)); }
  auto fields() const { return Marshal::fieldsOf(Marshal::native(bits), Marshal::native(mask)); }
};
using AccountId = std::variant<Props::Unsynced, Props::ByName, Props::ByNumber>;
// fields() ties the members by reference, and their order there is the order compared with the
// compact record's bytes. Swapping owner and group, for example, would make the two stored forms
// differ for entries where the two ids are unlike.
struct PlainProps {
  Permissions permissions;
  AccountId owner, group;
  Props::ModTime modTime;
  std::optional<std::string> finderInfo;
  Uutil::FileSize length;
  auto fields() { return std::tie(permissions, owner, group, modTime, finderInfo, length); }
  auto fields() const { return std::tie(permissions, owner, group, modTime, finderInfo, length); }
};
// Plain strings set no limit on length, which lets the damage test build digests of 17 and 40
// bytes that Fingerprint::Digest refuses.
struct FullFingerprint {
  std::string data, resource;
  auto fields() { return std::tie(data, resource); }
  auto fields() const { return std::tie(data, resource); }
};
struct ArchiveFile {
  PlainProps props;
  FullFingerprint fingerprint;
  Fileinfo::Stamp stamp;
  Osx::ResourceStamp resource;
  auto fields() { return std::tie(props, fingerprint, stamp, resource); }
  auto fields() const { return std::tie(props, fingerprint, stamp, resource); }
};
}  // namespace Plain

// Whichever alternative is held goes through the matching AccountId constructor. A number outside
// minNumber to maxNumber therefore throws std::out_of_range here, before anything is encoded.
Props::AccountId compact(const Plain::AccountId& id) {
  return std::visit([](const auto& alt) { return Props::AccountId(alt); }, id);
}

// Use this only for records that fit. The permission casts narrow without a check: -1 stays -1,
// but 1 << 40 would silently become 0. The test of damaged values therefore encodes the plain
// record directly and leaves the refusal to the decoder.
Common::ArchiveFile compact(const Plain::ArchiveFile& f) {
  const Plain::PlainProps& p = f.props;
  Props::Props props{{static_cast<std::int32_t>(p.permissions.bits), static_cast<std::int32_t>(p.permissions.mask)},
                     compact(p.owner),
                     compact(p.group),
                     p.modTime,
                     p.finderInfo,
                     p.length};
  return Common::ArchiveFile{props, {f.fingerprint.data, f.fingerprint.resource}, f.stamp, f.resource};
}

// Takes only what the cases vary; the time, length and inode are the same for all. The quarter
// second in the time is exact in a double, so comparing after a round trip needs no tolerance.
Plain::ArchiveFile plainFile(Plain::AccountId owner, Plain::AccountId group, std::optional<std::string> finder,
                             std::string data, std::string resourceDigest, Osx::ResourceStamp resource,
                             Plain::Permissions perms = {0644, 0777}) {
  return Plain::ArchiveFile{{perms, std::move(owner), std::move(group), Props::Synchronized{1.7e9 + 0.25},
                             std::move(finder), 12345},
                            {std::move(data), std::move(resourceDigest)},
                            Fileinfo::ByInode{987654},
                            std::move(resource)};
}

// The length must be given, because the leading zero byte would otherwise end the string at once
// and leave it empty. Four binary bytes and twelve of text make 16, which leaves out the literal's
// last letter.
const std::string digest16 = std::string("\x00\x01\xff\x10 digest bytes", 16);

// The cases cover each account id alternative, absent, empty and filled Finder information, three
// kinds of resource stamp, and digests that are empty or full. The number 1 << 40 needs more than
// 32 bits yet still fits an account id, unlike a permission field.
TEST(CompactEntry, StoredFormIsThatOfThePlainRecords) {
  const struct {
    const char* what;
    Plain::ArchiveFile plain;
  } cases[] = {
      {"the common entry", plainFile(Props::Unsynced{}, Props::Unsynced{}, std::nullopt, digest16, "", Osx::NoRess{})},
      {"owner and group by name",
       plainFile(Props::ByName{"alice"}, Props::ByName{"staff"}, std::nullopt, digest16, "", Osx::NoRess{})},
      {"by number, zero and large",
       plainFile(Props::ByNumber{0}, Props::ByNumber{std::int64_t{1} << 40}, std::nullopt, digest16, "",
                 Osx::NoRess{})},
      {"Finder information and a resource fork",
       plainFile(Props::Unsynced{}, Props::ByNumber{20}, std::string("FTEXTttxt"), digest16, std::string(16, 'r'),
                 Osx::AppleDoubleStamp{77, 1.5e9, 1.6e9, 4096, {}})},
      {"an empty Finder record and an HFS fork",
       plainFile(Props::Unsynced{}, Props::Unsynced{}, std::string(), digest16, digest16, Osx::HfsRess{99})},
      {"the dummy fingerprint", plainFile(Props::Unsynced{}, Props::Unsynced{}, std::nullopt, "", "", Osx::NoRess{})},
      {"every permission bit", plainFile(Props::Unsynced{}, Props::Unsynced{}, std::nullopt, digest16, "",
                                         Osx::NoRess{}, {07777, -1})},
  };
  // Writing and reading are checked apart against the same plain bytes. A mere round trip of the
  // compact entry would also pass if its encoder and decoder shared the same departure from the
  // stored form.
  for (const auto& c : cases) {
    std::string plainBytes = Marshal::encode(c.plain);
    Common::ArchiveFile entry = compact(c.plain);
    EXPECT_EQ(Marshal::encode(entry), plainBytes) << c.what;
    EXPECT_EQ(Marshal::decode<Common::ArchiveFile>(plainBytes), entry) << c.what;
    // Inside a whole archive too, where the decoder builds the map's nodes itself.
    Common::Archive archive = dir({{"d", dir({{"a", entry}, {"b", file(3)}})}, {"e", entry}});
    // The entry stands at two depths, as d/a and as e, next to an ordinary file, so a decoder that
    // consumed too much or too little for it would upset what follows.
    EXPECT_EQ(Marshal::decode<Common::Archive>(Marshal::encode(archive)), archive) << c.what;
  }
}

// Stored values that no real host writes and the compact entry cannot hold are damage,
// refused with the decoder's own error, never cut down to something else.
TEST(CompactEntry, StoredValuesItCannotHoldAreDamage) {
  // Each row spoils one field and leaves the others valid, so a refusal can only come from that
  // field. The low 32 bits of both 1 << 40 and -(1 << 33) are zero: a decoder that merely cut them
  // down would read 0 and report nothing.
  const struct {
    const char* what;
    Plain::ArchiveFile plain;
  } cases[] = {
      {"permission bits beyond 32 bits", plainFile(Props::Unsynced{}, Props::Unsynced{}, std::nullopt, digest16, "",
                                                   Osx::NoRess{}, {std::int64_t{1} << 40, 0777})},
      {"a mask beyond 32 bits", plainFile(Props::Unsynced{}, Props::Unsynced{}, std::nullopt, digest16, "",
                                          Osx::NoRess{}, {0644, -(std::int64_t{1} << 33)})},
      {"an account number beyond 62 bits",
       plainFile(Props::ByNumber{std::int64_t{1} << 62}, Props::Unsynced{}, std::nullopt, digest16, "", Osx::NoRess{})},
      {"a negative one beyond 62 bits",
       plainFile(Props::Unsynced{}, Props::ByNumber{INT64_MIN}, std::nullopt, digest16, "", Osx::NoRess{})},
      {"a data digest of 17 bytes",
       plainFile(Props::Unsynced{}, Props::Unsynced{}, std::nullopt, std::string(17, 'x'), "", Osx::NoRess{})},
      {"a long resource digest",
       plainFile(Props::Unsynced{}, Props::Unsynced{}, std::nullopt, digest16, std::string(40, 'x'), Osx::NoRess{})},
  };
  // Only Util::Fatal is caught. The std::out_of_range and std::length_error that the AccountId and
  // Digest constructors throw would escape and fail the test, so the decoder has to report such
  // values as its own error.
  for (const auto& c : cases) {
    try {
      (void)Marshal::decode<Common::ArchiveFile>(Marshal::encode(c.plain));
      ADD_FAILURE() << c.what << ": read without an error";
    } catch (const Util::Fatal& e) {
      // rfind with position 0 tries only the start of the text, so this is a prefix test: it gives
      // 0 on a match and npos otherwise.
      EXPECT_EQ(std::string(e.what()).rfind("input_value: ", 0), 0u) << c.what << ": " << e.what();
    }
  }
}

TEST(CompactEntry, ArchivesCutShortAnywhereAreRefused) {
  Common::Archive archive =
      dir({{"a", file(1, 'a')}, {"b", dir({{"x", file(2, 'b')}, {"y", symlink("t")}})}, {"c", file(3, 'c')}});
  std::string bytes = Marshal::encode(archive);
  // Every cut leaves some map half read: its nodes must all be freed (the sanitizer
  // build reports any that are not) and the error must be the decoder's.
  for (size_t cut = 20; cut < bytes.size(); ++cut) {
    std::string shortened = bytes.substr(0, cut);
    EXPECT_THROW((void)Marshal::decode<Common::Archive>(shortened), Util::Fatal) << "cut at " << cut;
  }
}

TEST(CompactEntry, AccountIdsKeepTheirAlternative) {
  // A row expects a name, a number or neither. Empty optionals keep the close cases apart: the
  // empty name is not a missing name, and number zero is not a missing number.
  const struct {
    const char* what;
    Props::AccountId id;
    bool unsynced;
    std::optional<std::string> name;
    std::optional<std::int64_t> number;
  } cases[] = {
      {"unsynced", Props::Unsynced{}, true, std::nullopt, std::nullopt},
      {"default", Props::AccountId{}, true, std::nullopt, std::nullopt},
      {"a name", Props::ByName{"alice"}, false, "alice", std::nullopt},
      {"the empty name", Props::ByName{""}, false, "", std::nullopt},
      {"number zero", Props::ByNumber{0}, false, std::nullopt, 0},
      {"a negative number", Props::ByNumber{-2}, false, std::nullopt, -2},
      {"the largest number", Props::ByNumber{Props::AccountId::maxNumber}, false, std::nullopt,
       Props::AccountId::maxNumber},
      {"the smallest number", Props::ByNumber{Props::AccountId::minNumber}, false, std::nullopt,
       Props::AccountId::minNumber},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.unsynced(), c.unsynced) << c.what;
    // name() is tested before it is followed, and the text is copied into an optional so that
    // names compare by content and an absent one equals nullopt.
    EXPECT_EQ(c.id.name() ? std::optional<std::string>(*c.id.name()) : std::nullopt, c.name) << c.what;
    EXPECT_EQ(c.id.number(), c.number) << c.what;
    EXPECT_EQ(Marshal::decode<Props::AccountId>(Marshal::encode(c.id)), c.id) << c.what;
  }
  // Names made apart are one interned name; different ones and a name against a
  // number stay apart.
  std::string built = std::string("ali") + "ce";
  EXPECT_EQ(Props::AccountId(Props::ByName{built}), Props::AccountId(Props::ByName{"alice"}));
  EXPECT_FALSE(Props::AccountId(Props::ByName{"alice"}) == Props::AccountId(Props::ByName{"Alice"}));
  EXPECT_FALSE(Props::AccountId(Props::ByName{"0"}) == Props::AccountId(Props::ByNumber{0}));
  EXPECT_FALSE(Props::AccountId(Props::Unsynced{}) == Props::AccountId(Props::ByNumber{0}));
  // One step past either limit must throw, while the limits themselves are accepted in the table
  // above.
  EXPECT_THROW(Props::AccountId(Props::ByNumber{Props::AccountId::maxNumber + 1}), std::out_of_range);
  EXPECT_THROW(Props::AccountId(Props::ByNumber{Props::AccountId::minNumber - 1}), std::out_of_range);
}

TEST(CompactEntry, DigestsHoldUpToSixteenBytes) {
  // The sixteen zero bytes must not pass for an empty digest, so the size cannot be worked out
  // from the contents.
  for (const std::string& text : {std::string(), std::string("A"), digest16, std::string(16, '\0')}) {
    Fingerprint::Digest d(text);
    EXPECT_EQ(d.str(), text);
    EXPECT_EQ(d.size(), text.size());
    EXPECT_EQ(d.empty(), text.empty());
    EXPECT_TRUE(d == text);
  }
  // These differ in length alone. If unused bytes are zero, comparing the sixteen bytes without
  // the size would call them equal.
  EXPECT_FALSE(Fingerprint::Digest(std::string(16, '\0')) == Fingerprint::Digest(std::string(15, '\0')));
  EXPECT_FALSE(Fingerprint::Digest("a") == Fingerprint::Digest("b"));
  EXPECT_THROW(Fingerprint::Digest(std::string(17, 'x')), std::length_error);
}

TEST(CompactEntry, OutOfLineValuesAreDeepCopies) {
  OutOfLine<std::optional<std::string>> a;
  EXPECT_EQ(a.get(), std::nullopt);
  a = std::optional<std::string>("F1");
  OutOfLine<std::optional<std::string>> b = a;
  // Changing a after the copy shows whether b has a value of its own; with shared storage b would
  // now read F2.
  a.set(std::string("F2"));
  EXPECT_EQ(b.get(), std::optional<std::string>("F1"));
  EXPECT_EQ(a.get(), std::optional<std::string>("F2"));
  EXPECT_FALSE(a == b);
  // Here b already holds F1, so this assignment replaces a value, unlike the copy construction
  // above.
  b = a;
  EXPECT_TRUE(a == b);
  // Clearing a must release only its own value; b, assigned from it just before, still reads F2.
  a.set(std::nullopt);
  EXPECT_EQ(a.get(), std::nullopt);
  EXPECT_EQ(b.get(), std::optional<std::string>("F2"));
  // The stored form is the value's own.
  EXPECT_EQ(Marshal::encode(b), Marshal::encode(std::optional<std::string>("F2")));
  // Reading back gives a separately made object, so this equality has to compare the values and
  // not where they are kept.
  EXPECT_EQ(Marshal::decode<OutOfLine<std::optional<std::string>>>(Marshal::encode(b)), b);
}

// sizeof counts only the inline part, not the values kept out of line. The limits are upper
// bounds: a smaller layout passes, while a new or wider field may break them.
TEST(CompactEntry, AnEntryStaysSmall) {
  // What an archive of millions of entries pays per entry besides its name's text.
  EXPECT_LE(sizeof(Props::Props), 56u);
  EXPECT_LE(sizeof(Common::Archive), 128u);
}

}  // namespace
