// OutOfLine: a value that is almost always its type's default, kept behind one pointer
// so that the records holding it stay small (archives hold millions of them).
//
// Contract:
// - Behaves as a T value: copies are deep, equality compares values, and it converts to
//   const T& (a shared default while the value is the default).
// - Holding the default costs no allocation; any other value costs one.
// - Encoded exactly as T.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "remote/Marshal.h"

template <class T>
class OutOfLine {
 public:
  OutOfLine() = default;
  // From anything a T is made from (a T, std::nullopt for an optional, ...).
  template <class U>
    requires(!std::is_same_v<std::decay_t<U>, OutOfLine> && std::is_constructible_v<T, U &&>)
  OutOfLine(U&& v) {  // NOLINT: stands for a T
    set(T(std::forward<U>(v)));
  }
  OutOfLine(const OutOfLine& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  OutOfLine(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(const OutOfLine& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  OutOfLine& operator=(OutOfLine&&) noexcept = default;

  const T& get() const { return p_ ? *p_ : defaultValue(); }
  operator const T&() const { return get(); }  // NOLINT: stands for a T
  void set(T v) {
    if (v == defaultValue())
      p_.reset();
    else
      p_ = std::make_unique<T>(std::move(v));
  }

  friend bool operator==(const OutOfLine& a, const OutOfLine& b) { return a.get() == b.get(); }
  template <class U>
    requires(!std::is_same_v<U, OutOfLine> && requires(const T& t, const U& u) { t == u; })
  friend bool operator==(const OutOfLine& a, const U& b) {
    return a.get() == b;
  }

 private:
  static const T& defaultValue() {
    static const T v{};
    return v;
  }
  std::unique_ptr<T> p_;
};

namespace Marshal {
template <class T>
struct Traits<OutOfLine<T>> {
  static void write(Writer& w, const OutOfLine<T>& v) { writeValue(w, v.get()); }
  static void read(Reader& r, OutOfLine<T>& v) {
    // The default is what is almost always stored; when it is the one-byte code 0 (an
    // empty optional, a variant's first constant), that byte is all there is to read.
    static const bool defaultIsZero = encode(T{}).substr(headerSize) == std::string_view("\x40", 1);
    if (defaultIsZero && r.takeCode(0x40)) {
      v = OutOfLine<T>();
      return;
    }
    T x{};
    readValue(r, x);
    v.set(std::move(x));
  }
};
}  // namespace Marshal
