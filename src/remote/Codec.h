// Codec: how one value of a remote command's argument or result becomes bytes and back,
// and the tagged packets that carry them.
//
// Contract:
// - Encoded values are buffer lists: chunks that share the byte strings they view, so
//   appending an encoding to a message copies no bytes.
// - `defaultCodec` is the value encoding with sharing off; a value too big to encode is
//   Util::Fatal(tooMuchDataMessage).
// - Tags are unique program-wide: a second registration of a tag is Util::Fatal
//   "tag %s is already registered". The tag set is filled during initialisation.
// - A tagged packet is a 4-byte little-endian length of tag plus value, the tag, the
//   value. Decoding one that does not start with its tag is Util::Fatal
//   "[safeUnmarshal] expected %s but got %s".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/Marshal.h"
#include "startup/Util.h"

namespace Remote {

using Bytes = std::shared_ptr<const std::string>;

// A piece of a byte string; the chunk keeps the string alive.
struct Chunk {
  Bytes bytes;
  size_t offset = 0;
  size_t length = 0;
  std::string_view view() const { return std::string_view(*bytes).substr(offset, length); }
};
using BufferList = std::vector<Chunk>;

Chunk chunkOf(std::string s);
std::string flatten(const BufferList& buffers);

// An encoding followed by the list it was appended to; `length` counts only the bytes
// this encoding added.
struct Encoded {
  BufferList buffers;
  size_t length = 0;
};

template <class T>
struct Codec {
  std::function<Encoded(const T&, BufferList)> encode;
  std::function<T(const Bytes& packet, size_t offset)> decode;
  // When set: `prefix` then the same bytes as `encode`, in one string, so that a small
  // message is one allocation instead of a chunk per piece.
  std::function<std::string(const T&, std::string_view prefix)> flat = nullptr;
};

// The texts of the failures every encoder reports when a value is too big to send.
extern const char* const tooMuchDataMessage;

Encoded prepend(Chunk chunk, BufferList rest);

// The 4-byte little-endian form of lengths and ids on the wire.
std::string littleEndian32(uint32_t v);
// The value of 4 little-endian bytes at `at`; the caller checks they are there.
uint32_t readLittleEndian32(std::string_view s, size_t at);

// The value encoding with sharing off.
template <class T>
std::string marshalAfter(std::string_view prefix, const T& v) {
  try {
    return Marshal::encode(v, false, prefix);
  } catch (const std::bad_alloc&) {
    throw Util::Fatal(tooMuchDataMessage);
  } catch (const std::length_error&) {
    throw Util::Fatal(tooMuchDataMessage);
  }
}

template <class T>
Codec<T> defaultCodec() {
  return Codec<T>{[](const T& v, BufferList rest) { return prepend(chunkOf(marshalAfter({}, v)), std::move(rest)); },
                  [](const Bytes& packet, size_t offset) { return Marshal::decode<T>(*packet, offset); },
                  [](const T& v, std::string_view prefix) { return marshalAfter(prefix, v); }};
}

// Adds a tag to the program-wide set; Fatal "tag %s is already registered" if present.
void registerTag(const std::string& tag);
bool tagRegistered(const std::string& tag);

// The packet's value under this tag, or Fatal "[safeUnmarshal] expected %s but got %s"
// when the packet does not start with it.
void checkTag(const std::string& tag, std::string_view packet);

template <class T>
T safeUnmarshal(const Codec<T>& codec, const std::string& tag, const Bytes& packet) {
  checkTag(tag, *packet);
  return codec.decode(packet, tag.size());
}

// 4-byte little-endian length of tag plus value, the tag, the value, then `rest`.
Encoded taggedEncoding(const std::string& tag, Encoded value, BufferList rest);

// The start of a tagged packet written in one string after `before`: `before`, room for
// the length, the tag, built in `room` when it fits. taggedInPlace fills the length in
// once the value follows, and makes the string the packet's one chunk, before `rest`.
struct TaggedPrefix {
  char room[64];
  std::string spill;
  std::string_view bytes;
  TaggedPrefix(std::string_view before, const std::string& tag);
  TaggedPrefix(const TaggedPrefix&) = delete;
  TaggedPrefix& operator=(const TaggedPrefix&) = delete;
};
Encoded taggedInPlace(const std::string& tag, size_t beforeLength, std::string bytes, BufferList rest);

template <class T>
struct TaggedCodec {
  std::string tag;
  Codec<T> codec;

  Encoded encode(const T& v, BufferList rest = {}) const { return encodeAfter({}, v, std::move(rest)); }
  // The packet after `before` (counted in the encoding's length).
  Encoded encodeAfter(std::string_view before, const T& v, BufferList rest = {}) const {
    if (codec.flat) {
      TaggedPrefix prefix(before, tag);
      return taggedInPlace(tag, before.size(), codec.flat(v, prefix.bytes), std::move(rest));
    }
    Encoded e = taggedEncoding(tag, codec.encode(v, {}), std::move(rest));
    if (before.empty()) return e;
    Encoded whole = prepend(chunkOf(std::string(before)), std::move(e.buffers));
    whole.length = before.size() + e.length;
    return whole;
  }
  T decode(const Bytes& packet) const { return safeUnmarshal(codec, tag, packet); }
};

// Registers the tag and pairs it with the codec.
template <class T>
TaggedCodec<T> makeTaggedCodec(const std::string& tag, Codec<T> codec) {
  registerTag(tag);
  return TaggedCodec<T>{tag, std::move(codec)};
}

// One piece of a file being received: the transfer it belongs to and its bytes. It
// travels as the id (4 bytes, little-endian) and the raw bytes, without the value
// encoding; decoding keeps a view of the packet instead of copying.
struct TransferInstruction {
  int id;
  Chunk data;
};
Codec<TransferInstruction> transferInstructionCodec();

// The tag set as it is now.
Util::Restorer saveTags();

}  // namespace Remote
