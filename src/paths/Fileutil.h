// Fileutil: small utilities on path strings of the local host.
//
// Contract:
// - File names may hold double-byte characters of the Japanese Windows code page: a
//   byte 0x81..0x9F or 0xE0..0xEF followed by a byte 0x40..0x7E or 0x80..0xFC is one
//   character, and its second byte is never taken for a separator, even when it is '\'.
// - Separators for lastSeparator/basename/dirname/join: on a Windows host '\', '/' and
//   ':'; on a Unix host only '/', because there '\' and ':' are ordinary name bytes and
//   treating them as separators would put a file "a:b" into a directory "a".
#pragma once

#include <string>
#include <string_view>

namespace Fileutil {

// Every '\' that is not the second byte of a double-byte character becomes '/'.
std::string toForwardSlashes(std::string_view s);
// "a//" gives "a", "/" gives "".
std::string removeTrailingSlashes(std::string_view s);
// Index of the last separator outside double-byte characters, or -1.
int lastSeparator(std::string_view s);
// No separator: the string; separator last: "."; else the part after it.
std::string basename(std::string_view s);
// No separator: "."; separator at index 0: the root ('\' on Windows, '/' on Unix); else
// the part before it.
std::string dirname(std::string_view s);
// dir + name when dir ends with a separator, else dir + the host's separator + name.
std::string join(std::string_view dir, std::string_view name);

}  // namespace Fileutil
