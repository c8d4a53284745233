// The value-codec encodings of Name, Path and Fspath: each travels as its text.
//
// Contract:
// - Decoding goes through the checked constructors, so a name or path read from an
//   archive file or from the other host obeys the Name invariant ("." / ".." / NUL /
//   '/' are refused) and a Path is rebuilt component by component (no host-specific
//   separator rewriting). A refused text is the codec's Fatal "input_value: ...".
// - Name and Fspath have no default value: the reader decodes into a placeholder
//   (Blank) that is always overwritten before the value is handed out.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "paths/Fspath.h"
#include "paths/Name.h"
#include "paths/Path.h"
#include "remote/Marshal.h"

namespace Marshal {

template <>
struct Traits<Name::Name> {
  static void write(Writer& w, const Name::Name& n) { w.writeString(n.str()); }
  // Most names are short byte strings: made straight from the input, one copy.
  static Name::Name take(Reader& r) {
    std::string_view bytes;
    std::string s;
    if (!r.takeShortString(bytes)) {
      Traits<std::string>::read(r, s);
      bytes = s;
    }
    try {
      return Name::fromString(bytes);
    } catch (const std::invalid_argument& e) {
      fail(std::string("input_value: bad name: ") + e.what());
    }
  }
  static void read(Reader& r, Name::Name& n) { n = take(r); }
};

template <>
struct Traits<Path::Path> {
  static void write(Writer& w, const Path::Path& p) { w.writeString(p.str()); }
  static void read(Reader& r, Path::Path& p) {
    std::string s;
    Traits<std::string>::read(r, s);
    Path::Path out;
    size_t start = 0;
    while (start < s.size()) {
      size_t slash = s.find('/', start);
      if (slash == std::string::npos) slash = s.size();
      try {
        out = Path::child(out, Name::fromString(std::string_view(s).substr(start, slash - start)));
      } catch (const std::invalid_argument& e) {
        fail(std::string("input_value: bad path: ") + e.what());
      }
      // A trailing or doubled slash would otherwise vanish silently.
      if (slash + 1 == s.size()) fail("input_value: bad path: trailing '/'");
      start = slash + 1;
    }
    p = std::move(out);
  }
};

template <>
struct Traits<Fspath::Fspath> {
  static void write(Writer& w, const Fspath::Fspath& f) { w.writeString(f.str()); }
  static void read(Reader& r, Fspath::Fspath& f) {
    std::string s;
    Traits<std::string>::read(r, s);
    if (s.empty()) fail("input_value: bad path: empty");
    if (s.find('\0') != std::string::npos) fail("input_value: bad path: NUL byte");
    try {
      f = Fspath::localString2fspath(s);
    } catch (const std::invalid_argument& e) {
      fail(std::string("input_value: bad path: ") + e.what());
    }
  }
};

template <>
struct Blank<Name::Name> {
  static Name::Name make() { return Name::fromString("_"); }
};
template <>
struct Blank<Fspath::Fspath> {
  static Fspath::Fspath make() { return Fspath::localString2fspath("/"); }
};

}  // namespace Marshal
