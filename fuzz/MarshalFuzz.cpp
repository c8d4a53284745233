// Decodes arbitrary bytes as the value types the program exchanges. A decode either
// succeeds or throws Util::Fatal; a success must re-encode and decode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../bench/ArchiveShape.h"
#include "remote/Marshal.h"
#include "remote/Remote.h"

namespace {

using Kitchen = std::tuple<int, bool, char, std::monostate, std::string, double, int64_t, std::optional<int>,
                           std::vector<std::string>, Marshal::Array<int>, Marshal::Array<double>,
                           std::map<int, std::string>, Remote::Header>;
using Shared = std::vector<std::shared_ptr<const std::vector<std::string>>>;

// Compares the two encodings rather than the two values, so T needs no equality operator and a
// double that is not a number still compares by its bytes.
template <class T>
void roundTrip(std::string_view input) {
  T value;
  try {
    value = Marshal::decode<T>(input);
  } catch (const Util::Fatal&) {
    return;
  }
  // From here on nothing is caught: a Util::Fatal thrown while decoding our own encoding leaves
  // the target and ends the run as a failure.
  std::string again = Marshal::encode(value);
  T second = Marshal::decode<T>(again);
  if (Marshal::encode(second) != again) std::abort();
}

std::string withHeader(std::string_view data, uint32_t objects) {
  std::string h;
  auto be = [&](uint32_t v) {
    // Highest byte first: 300 is 0x0000012C and goes out as 00 00 01 2C.
    for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>((v >> s) & 0xFF));
  };
  be(Marshal::magicNumber);
  be(static_cast<uint32_t>(data.size()));
  be(objects);
  be(0);
  be(0);
  h.append(data);
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both control bytes must be there, since size - 2 would wrap round to a huge length for a
  // shorter input.
  if (size < 2) return 0;
  uint8_t selector = data[0];
  uint8_t objects = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  // Half of the inputs get a well-formed header so that the fuzzer works on the items.
  std::string input = (selector & 0x80) ? withHeader(rest, objects) : std::string(rest);
  // The low three bits choose the case and bit 7 the header, so 0x83 is Kitchen behind a header.
  // Values 6 and 7 read rest directly, whatever bit 7 says.
  switch (selector & 0x07) {
    case 0: roundTrip<ArchiveShape::Archive>(input); break;
    case 1: roundTrip<std::vector<std::pair<std::string, std::string>>>(input); break;
    case 2: roundTrip<std::pair<int, std::vector<std::string>>>(input); break;
    case 3: roundTrip<Kitchen>(input); break;
    case 4: roundTrip<Shared>(input); break;
    case 5: roundTrip<Remote::Header>(input); break;
    case 6:
      try {
        Remote::parseMessage(std::string(rest));
      } catch (const Util::Fatal&) {
      }
      break;
    default: {
      auto codec = Remote::transferInstructionCodec();
      try {
        auto packet = std::make_shared<const std::string>(rest);
        auto ti = codec.decode(packet, 0);
        // A decode that returns must account for the packet up to its last byte.
        if (ti.data.offset + ti.data.length != packet->size()) std::abort();
      } catch (const Util::Fatal&) {
      }
      break;
    }
  }
  return 0;
}
