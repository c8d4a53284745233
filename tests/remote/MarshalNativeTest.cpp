// Values that the format stores as native integers but that C++ holds in 64 bits.
#include <gtest/gtest.h>

#include "fs/Fileinfo.h"
#include "fs/Props.h"
#include "remote/Marshal.h"

namespace {

std::string dataBytes(const std::string& encoded) { return encoded.substr(20); }

TEST(MarshalNative, PermissionsAndInodesAreIntegerItems) {
  // A two-field block, then 420 and 511 as two-byte integers.
  EXPECT_EQ(dataBytes(Marshal::encode(Props::Permissions{0644, 0777})),
            std::string("\xA0\x01\x01\xA4\x01\x01\xFF", 7));
  EXPECT_EQ(dataBytes(Marshal::encode(Fileinfo::ByInode{5})), std::string("\x90\x45", 2));
}

TEST(MarshalNative, ValuesBeyond32BitsSurviveTheRoundTrip) {
  for (std::int64_t inode : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{INT32_MAX},
                             std::int64_t{1} << 40, -(std::int64_t{1} << 40)}) {
    auto back = Marshal::decode<Fileinfo::ByInode>(Marshal::encode(Fileinfo::ByInode{inode}));
    EXPECT_EQ(back.inode, inode);
  }
  // Only the out-of-range value uses the 64-bit custom item.
  EXPECT_EQ(dataBytes(Marshal::encode(Fileinfo::ByInode{std::int64_t{1} << 40}))[1], '\x12');
}

TEST(MarshalNative, AStringWhereAnIntegerBelongsIsRefused) {
  std::string wrong = Marshal::encode(std::tuple<std::string>("x"));
  EXPECT_THROW(Marshal::decode<Fileinfo::ByInode>(wrong), Util::Fatal);
}

}  // namespace
