// Md5Lanes: the MD5 digests of many whole buffers at once. One MD5 is a chain of
// dependent steps that leaves most of a processor's arithmetic idle; eight independent
// messages advanced side by side in vector registers fill it, so the small files that
// make up most of a tree digest several times faster than one after the other.
//
// Contract:
// - digests(buffers) gives the 16-byte MD5 digest of each buffer, in order: the same
//   bytes as Fingerprint::ofString of each. Any thread may call it; it keeps no state.
// - Buffers are digested eight at a time where the processor has AVX2 and enough of
//   them are left; the rest, and every buffer elsewhere, one after the other.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Md5Lanes {

std::vector<std::string> digests(std::span<const std::string_view> buffers);

// The same computed one message after the other, whatever the processor: the
// reference the lanes are checked against, and what a benchmark compares them with.
std::vector<std::string> digestsOneByOne(std::span<const std::string_view> buffers);

}  // namespace Md5Lanes
