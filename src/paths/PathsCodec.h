// The value-codec encodings of Name, Path and Fspath: each travels as its text.
//
// Contract:
// - Decoding goes through the checked constructors, so a name or path read from an
//   archive file or from the other host obeys the Name invariant ("." / ".." / NUL /
//   '/' are refused) and a Path is rebuilt component by component (no host-specific
//   separator rewriting). A refused text is the codec's Fatal "input_value: ...".
// - Name has no default value, so lists of (Name, T) pairs and optional Names decode
//   through a placeholder that is always overwritten before the value is handed out.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "paths/Fspath.h"
#include "paths/Name.h"
#include "paths/Path.h"
#include "remote/Marshal.h"

namespace Marshal {

template <>
struct Traits<Name::Name> {
  static void write(Writer& w, const Name::Name& n) { w.writeString(n.str()); }
  static void read(Reader& r, Name::Name& n) {
    std::string s;
    Traits<std::string>::read(r, s);
    try {
      n = Name::fromString(s);
    } catch (const std::invalid_argument& e) {
      fail(std::string("input_value: bad name: ") + e.what());
    }
  }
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
    if (s.find('\0') != std::string::npos) fail("input_value: bad path: NUL byte");
    f = Fspath::localString2fspath(s);
  }
};

namespace detail {
inline Name::Name placeholderName() { return Name::fromString("_"); }
}  // namespace detail

template <>
struct Traits<std::optional<Name::Name>> {
  static void write(Writer& w, const std::optional<Name::Name>& v) { Traits<std::optional<std::string>>::write(w, v ? std::optional<std::string>(v->str()) : std::nullopt); }
  static void read(Reader& r, std::optional<Name::Name>& v) {
    Item it = r.next();
    if (it.kind == Item::Int && it.integer == 0) {
      v.reset();
    } else if (it.kind == Item::Block && it.tag == 0 && it.size == 1) {
      v.emplace(detail::placeholderName());
      readValue(r, *v);
    } else {
      Reader::wrongShape("an optional value", it);
    }
  }
};

template <class T>
struct Traits<std::pair<Name::Name, T>> {
  static void write(Writer& w, const std::pair<Name::Name, T>& v) {
    w.writeBlockHeader(0, 2);
    writeValue(w, v.first);
    writeValue(w, v.second);
  }
  static void read(Reader& r, std::pair<Name::Name, T>& v) {
    r.expectBlock(0, 2, "a pair");
    readValue(r, v.first);
    readValue(r, v.second);
  }
};

// A list of (Name, T) entries: the spine of the generic list, with each element
// built around a placeholder name first.
template <class T>
struct Traits<std::vector<std::pair<Name::Name, T>>> {
  using Entry = std::pair<Name::Name, T>;
  using C = std::vector<Entry>;
  static void write(Writer& w, const C& list) { ListTraits<C>::write(w, list); }
  static void read(Reader& r, C& list) {
    list.clear();
    std::vector<uint64_t> cells;
    for (;;) {
      if (r.atReference()) {
        uint64_t n = r.takeReference();
        C tail;
        r.replay(n, [&] { readValue(r, tail); });
        for (auto& x : tail) list.push_back(std::move(x));
        break;
      }
      uint64_t number = r.count();
      Item it = r.next();
      if (it.kind == Item::Int && it.integer == 0) break;
      if (it.kind != Item::Block || it.tag != 0 || it.size != 2) Reader::wrongShape("a list", it);
      if (r.sharingTable()) cells.push_back(number);
      list.emplace_back(detail::placeholderName(), T{});
      readValue(r, list.back());
    }
    for (uint64_t n : cells) r.completed(n);
  }
};

}  // namespace Marshal
