/*
 * Checks what Common::checksum covers and which malformed directories it refuses. Equal trees must
 * agree however they were built, since the two hosts' archives are compared by this number, while
 * stamps that differ between hosts must not count. The later tests build directories whose
 * children break the name order and check that the error gives the path of the faulty directory.
 */
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveValues.h"
#include "archive/Common.h"
#include "paths/PathsTestSupport.h"
#include "support/TestSupport.h"

using namespace Common;
using namespace ArchiveValues;

namespace {

TEST(ArchiveChecksum, NoArchiveIs135WhateverTheSeed) {
  // The seed is dropped for NoArchive, so every seed gives 135.
  for (int h : {0, 1, 135, 99999, -7}) { EXPECT_EQ(checksum(NoArchive{}, h), 135) << h; }
  EXPECT_EQ(checksum(NoArchive{}), 135);
}

TEST(ArchiveChecksum, FollowsContentsNotSharing) {
  Archive a = dir({{"a", file(1, 'x')}, {"b", dir({{"c", symlink("t")}})}});
  Archive same = dir({{"a", file(1, 'x')}, {"b", dir({{"c", symlink("t")}})}});
  EXPECT_EQ(checksum(a), checksum(same));
  // Decoding builds a separate tree, so an equal checksum here can't come from shared nodes.
  EXPECT_EQ(checksum(a), checksum(Marshal::decode<Archive>(Marshal::encode(a))));

  // Each of these differs from a in one place the checksum covers.
  std::vector<std::pair<const char*, Archive>> different = {
      {"fingerprint", dir({{"a", file(1, 'y')}, {"b", dir({{"c", symlink("t")}})}})},
      {"link target", dir({{"a", file(1, 'x')}, {"b", dir({{"c", symlink("u")}})}})},
      {"name", dir({{"a", file(1, 'x')}, {"b", dir({{"d", symlink("t")}})}})},
      {"extra child", dir({{"a", file(1, 'x')}, {"b", dir({{"c", symlink("t")}, {"e", NoArchive{}}})}})},
      {"dir time", dir({{"a", file(1, 'x')}, {"b", dir({{"c", symlink("t")}}, 5000.0)}})},
      {"file time", dir({{"a", file(1, 'x', 7777.0)}, {"b", dir({{"c", symlink("t")}})}})},
  };
  // The extra child is a NoArchive entry, so even a name with nothing recorded under it must
  // change the result.
  for (const auto& [what, other] : different) { EXPECT_NE(checksum(a), checksum(other)) << what; }
  // The stamp is not part of it: the other host records other inode numbers.
  Archive otherStamp = ArchiveFile{props(1), fp('x'), Fileinfo::ByInode{999}, Osx::NoRess{}};
  EXPECT_EQ(checksum(file(1, 'x')), checksum(otherStamp));
  // The seed matters everywhere except for NoArchive.
  EXPECT_NE(checksum(a, 0), checksum(a, 1));
}

// The checksum itself is dropped; a tree that passes yields "(no error)".
std::string fatalText(const Archive& a) {
  return TestSupport::errorText<Util::Fatal>([&] { checksum(a); });
}

// Keeps the children exactly as listed, which lets a test store misordered or repeated names.
Archive unchecked(std::vector<std::pair<std::string, Archive>> children) {
  std::vector<ArchiveChildren::Entry> entries;
  for (auto& [n, a] : children) entries.emplace_back(nm(n), std::move(a));
  return ArchiveDir{props(0), ArchiveChildren::fromSequenceUnchecked(std::move(entries))};
}

TEST(ArchiveChecksum, OrderChecksNameTheDirectory) {
  EXPECT_EQ(fatalText(unchecked({{"b", file(1)}, {"a", file(2)}})),
            "Corrupted archive: the files are not correctely ordered in directory /");
  // The path grows with the descent: the outer directories are in order, and the fault is found
  // two levels down, at /top/sub.
  EXPECT_EQ(fatalText(dir({{"top", dir({{"sub", unchecked({{"z", file(1)}, {"y", file(1)}})}})}})),
            "Corrupted archive: the files are not correctely ordered in directory /top/sub");
  // Two equal neighbours get the message for repeated names, not the one for wrong order.
  EXPECT_EQ(fatalText(dir({{"d", unchecked({{"x", file(1)}, {"x", symlink("t")}})}})),
            "Corrupted archive: the file x occurs twice in path /d");
  // The error names the archive's position when the caller gives it.
  Archive misordered = unchecked({{"b", file(1)}, {"a", file(2)}});
  // The third argument is where the archive sits below the root, so its own top level is reported
  // as /r/s instead of /.
  EXPECT_EQ(TestSupport::errorText<Util::Fatal>([&] { checksum(misordered, 0, Path::fromString("r/s")); }),
            "Corrupted archive: the files are not correctely ordered in directory /r/s");
}

}  // namespace
