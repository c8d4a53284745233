// Strings: the program's manual, as documentation topics.
#pragma once

#include <string>
#include <vector>

namespace Strings {

struct Topic {
  std::string name;  // empty: printed only by "-doc all"
  std::string title;
  std::string text;  // begins with the title line
};

// In manual order. The entry titled "Junk" is never printed.
const std::vector<Topic>& docs();

}  // namespace Strings
