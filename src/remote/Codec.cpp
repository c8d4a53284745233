/*
 * Builds the tagged packets of remote commands and takes their headers apart again, as lists of
 * chunks that share the strings they view. Two routes give the same layout: taggedEncoding puts a
 * header chunk before a value already encoded, while TaggedPrefix leaves room for the length in a
 * single string and taggedInPlace fills it in once the value is there. The set of tags is
 * program-wide state, which saveTags can capture and put back.
 */
#include "remote/Codec.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace Remote {

const char* const tooMuchDataMessage =
    "Trying to transfer too much data in one go.\n"
    "If this happens during update detection, try to\n"
    "synchronize smaller pieces of the replica first\n"
    "using the \"path\" directive.";

namespace {

// The first bytes of a packet as debug output shows them.
std::string preview(const BufferList& buffers, size_t length) {
  std::string head;
  for (const Chunk& c : buffers) {
    // Ten bytes are enough even when they span several chunks, so a large value is not copied for
    // the preview.
    if (head.size() >= 10) break;
    head += c.view().substr(0, 10 - head.size());
  }
  std::string out;
  for (unsigned char ch : head) {
    if (ch == '\\' || ch == '\'')
      out += std::string("\\") + static_cast<char>(ch);
    else if (ch >= 0x20 && ch < 0x7F)
      out += static_cast<char>(ch);
    else
      out += Util::format("\\%03d", ch);
  }
  // Here length is the size of the whole value, not of the bytes collected above.
  if (length > 10) out += "...";
  return out;
}

std::set<std::string>& tags() {
  // Created on first use, so a tag can be registered from another file's static initialiser.
  static std::set<std::string> t;
  return t;
}

}  // namespace

std::string littleEndian32(uint32_t v) {
  std::string s(4, '\0');
  // Lowest byte first: 258, or 0x0102, becomes the bytes 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

uint32_t readLittleEndian32(std::string_view s, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte. Without the cast to uint8_t a byte of 0x80 or more could be
  // sign-extended and set the bits above it.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

Chunk chunkOf(std::string s) {
  // Taken before the move below, which leaves s without a dependable size.
  size_t n = s.size();
  return Chunk{std::make_shared<const std::string>(std::move(s)), 0, n};
}

std::string flatten(const BufferList& buffers) {
  size_t total = 0;
  for (const Chunk& c : buffers) total += c.length;
  std::string out;
  out.reserve(total);
  for (const Chunk& c : buffers) out += c.view();
  return out;
}

Encoded prepend(Chunk chunk, BufferList rest) {
  Encoded e;
  e.length = chunk.length;
  e.buffers.reserve(rest.size() + 1);
  e.buffers.push_back(std::move(chunk));
  for (Chunk& c : rest) e.buffers.push_back(std::move(c));
  return e;
}

void registerTag(const std::string& tag) {
  if (!tags().insert(tag).second) throw Util::Fatal(Util::format("tag %s is already registered", tag.c_str()));
}

bool tagRegistered(const std::string& tag) { return tags().count(tag) > 0; }

void checkTag(const std::string& tag, std::string_view packet) {
  // A packet shorter than the tag gives a shorter prefix, which then fails the comparison.
  std::string_view prefix = packet.substr(0, std::min(tag.size(), packet.size()));
  if (prefix != tag)
    throw Util::Fatal(Util::format("[safeUnmarshal] expected %s but got %s", tag.c_str(), std::string(prefix).c_str()));
}

Encoded taggedEncoding(const std::string& tag, Encoded value, BufferList rest) {
  Util::debug("remote_emit", [&] {
    Util::printMessage("send [%s] '%s' %d bytes\n", tag.c_str(), preview(value.buffers, value.length).c_str(),
                       static_cast<int>(value.length));
  });
  // The length field counts neither itself nor rest: a 2-byte tag and a 5-byte value give 7 in the
  // field and 11 in e.length.
  size_t payload = tag.size() + value.length;
  if (payload > 0x7FFFFFFF) throw Util::Fatal(tooMuchDataMessage);
  Encoded e;
  e.length = 4 + payload;
  e.buffers.reserve(1 + value.buffers.size() + rest.size());
  e.buffers.push_back(chunkOf(littleEndian32(static_cast<uint32_t>(payload)) + tag));
  for (Chunk& c : value.buffers) e.buffers.push_back(std::move(c));
  for (Chunk& c : rest) e.buffers.push_back(std::move(c));
  return e;
}

TaggedPrefix::TaggedPrefix(std::string_view before, const std::string& tag) {
  // A total of exactly 64 bytes still fits in room. The view in bytes points into this object, so
  // it must outlive the use of the view.
  size_t n = before.size() + 4 + tag.size();
  char* at = room;
  if (n > sizeof room) {
    spill.resize(n);
    at = spill.data();
  }
  if (!before.empty()) std::memcpy(at, before.data(), before.size());
  std::memset(at + before.size(), 0, 4);
  std::memcpy(at + before.size() + 4, tag.data(), tag.size());
  bytes = std::string_view(at, n);
}

Encoded taggedInPlace(const std::string& tag, size_t beforeLength, std::string bytes, BufferList rest) {
  // The string must already hold the prefix, the length room and the tag. With beforeLength 4, a
  // 2-byte tag and a 5-byte value it has 15 bytes, and the payload is 7.
  size_t payload = bytes.size() - beforeLength - 4;
  Util::debug("remote_emit", [&] {
    size_t value = beforeLength + 4 + tag.size();
    BufferList shown{Chunk{std::make_shared<const std::string>(bytes), value, bytes.size() - value}};
    Util::printMessage("send [%s] '%s' %d bytes\n", tag.c_str(), preview(shown, bytes.size() - value).c_str(),
                       static_cast<int>(bytes.size() - value));
  });
  if (payload > 0x7FFFFFFF) throw Util::Fatal(tooMuchDataMessage);
  std::string length = littleEndian32(static_cast<uint32_t>(payload));
  // Patched before the string moves into its chunk, where it becomes const.
  std::memcpy(bytes.data() + beforeLength, length.data(), 4);
  Encoded e;
  e.length = bytes.size();
  e.buffers.reserve(1 + rest.size());
  e.buffers.push_back(chunkOf(std::move(bytes)));
  for (Chunk& c : rest) e.buffers.push_back(std::move(c));
  return e;
}

Codec<TransferInstruction> transferInstructionCodec() {
  return Codec<TransferInstruction>{
      [](const TransferInstruction& ti, BufferList rest) {
        Encoded e = prepend(chunkOf(littleEndian32(static_cast<uint32_t>(ti.id))), {});
        e.buffers.push_back(ti.data);
        for (Chunk& c : rest) e.buffers.push_back(std::move(c));
        e.length = 4 + ti.data.length;
        return e;
      },
      [](const Bytes& packet, size_t offset) {
        // Testing the offset first keeps the unsigned subtraction from wrapping round. Exactly 4
        // bytes pass and give an empty piece.
        if (packet->size() < offset || packet->size() - offset < 4)
          throw Util::Fatal("Remote: transfer instruction without its transfer id");
        int id = static_cast<int>(readLittleEndian32(*packet, offset));
        // The view shares the packet, so the whole packet stays in memory as long as the piece is
        // held.
        return TransferInstruction{id, Chunk{packet, offset + 4, packet->size() - offset - 4}};
      }};
}

Util::Restorer saveTags() {
  // The set is copied when saveTags is called; running the restorer drops tags registered since
  // then.
  return [saved = tags()] { tags() = saved; };
}

}  // namespace Remote
