// Writes seed inputs for the fuzz target: a selector byte, an object-count byte, then
// the data items of a real encoding (the target adds the header).
#include <fstream>
#include <string>

#include "../bench/ArchiveShape.h"
#include "remote/Marshal.h"

namespace {

// The number n only names the file; selector picks the type to decode, and the two differ for the
// last two seeds. The directory must exist, as ofstream creates none.
void seed(const std::string& dir, int n, unsigned selector, const std::string& encoded) {
  std::string data = encoded.substr(Marshal::headerSize);
  // The object count is the third big-endian word of the header, bytes 8 to 11.
  std::string objects = encoded.substr(8, 4);
  std::string out;
  out.push_back(static_cast<char>(selector | 0x80));
  // The last byte is the lowest one, so only a count below 256 is passed on whole.
  out.push_back(objects[3]);
  out += data;
  std::ofstream(dir + "/seed" + std::to_string(n), std::ios::binary) << out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string dir = argv[1];
  int counter = 0;
  ArchiveShape::Archive small = ArchiveShape::makeTree(3, 2, counter);
  seed(dir, 0, 0, Marshal::encode(small));
  seed(dir, 1, 1, Marshal::encode(std::vector<std::pair<std::string, std::string>>{{"batch", "\x84\x95"}, {"root", ""}}));
  seed(dir, 2, 2, Marshal::encode(std::make_pair(5, std::vector<std::string>{"alias", "name"}), true));
  // One vector is pointed to three times, so that the seed has a repeated pointer and not three
  // equal vectors.
  auto s = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b"});
  seed(dir, 3, 4, Marshal::encode(std::vector<std::shared_ptr<const std::vector<std::string>>>{s, s, s}, true));
  seed(dir, 4, 3,
       Marshal::encode(std::make_tuple(1, true, 'c', std::monostate{}, std::string(40, 's'), 2.5, int64_t{1} << 40,
                                       std::optional<int>(3), std::vector<std::string>{"x"},
                                       Marshal::Array<int>{{1, 2}}, Marshal::Array<double>{{1.5}},
                                       std::map<int, std::string>{{1, "a"}, {2, "b"}, {3, "c"}}, 0)));
  return 0;
}
