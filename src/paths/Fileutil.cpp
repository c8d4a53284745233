/*
 * Splits, joins and normalises path strings without touching the file system. basename, dirname
 * and join all rest on lastSeparator, which follows the platform's separators. Searches for
 * backslashes step over double-byte characters, whose second byte can have the same value as a
 * backslash.
 */
#include "paths/Fileutil.h"

#include "startup/Util.h"

namespace Fileutil {

namespace {

bool isLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF); }
bool isSecondByte(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

bool windows() { return Util::osType() == Util::OsType::Win32; }

bool isSeparator(char c) { return c == '/' || (windows() && (c == '\\' || c == ':')); }

// Calls f(index) for every byte that stands alone, skipping both bytes of each
// double-byte character.
template <class F>
void forEachSingleByte(std::string_view s, F&& f) {
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // In the pair 0x83 0x5C the second byte equals '\\' but is skipped as part of a character. A
    // lead byte at the very end counts as a single byte.
    if (isLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < n &&
        isSecondByte(static_cast<unsigned char>(s[i + 1]))) {
      i += 2;
    } else {
      f(i);
      ++i;
    }
  }
}

}  // namespace

std::string toForwardSlashes(std::string_view s) {
  std::string out(s);
  if (s.find('\\') == std::string_view::npos) return out;
  forEachSingleByte(s, [&](size_t i) {
    if (out[i] == '\\') out[i] = '/';
  });
  return out;
}

std::string removeTrailingSlashes(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '/') --end;
  return std::string(s.substr(0, end));
}

int lastSeparator(std::string_view s) {
  if (!windows()) {
    // '/' is never the second byte of a double-byte character, so no scan is needed.
    size_t i = s.rfind('/');
    return i == std::string_view::npos ? -1 : static_cast<int>(i);
  }
  // Scans forwards, because whether a byte is a second byte depends on those before it.
  int last = -1;
  forEachSingleByte(s, [&](size_t i) {
    if (isSeparator(s[i])) last = static_cast<int>(i);
  });
  return last;
}

std::string basename(std::string_view s) {
  int i = lastSeparator(s);
  if (i < 0) return std::string(s);
  // A trailing separator leaves no name: "a/" gives ".".
  if (static_cast<size_t>(i) == s.size() - 1) return ".";
  return std::string(s.substr(static_cast<size_t>(i) + 1));
}

std::string dirname(std::string_view s) {
  int i = lastSeparator(s);
  if (i < 0) return ".";
  // Cutting at index 0 would leave an empty string, so "/x" gives the root.
  if (i == 0) return windows() ? "\\" : "/";
  return std::string(s.substr(0, static_cast<size_t>(i)));
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // The empty test is needed: lastSeparator gives -1 for an empty dir, which equals size - 1 and
  // would pass for a trailing separator.
  if (dir.empty() || lastSeparator(dir) != static_cast<int>(dir.size()) - 1) out += windows() ? '\\' : '/';
  out += name;
  return out;
}

}  // namespace Fileutil
