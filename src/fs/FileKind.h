// The kind of object at a path. Part of module Fileinfo; kept in its own header so that
// lower layers (the resource-fork module) can name a kind without the whole record.
//
// Contract: the enumerators carry their fixed stored codes, so ordering comparisons
// between kinds follow the codes, and the codes are what archives and the wire hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Fileinfo {

enum class FileKind : std::int32_t {
  ABSENT = 884347577,
  FILE = 779916924,
  DIRECTORY = 194863693,
  SYMLINK = 428288097,
};

// The stored code of a kind, and the kind of a stored code (absent for an unknown one).
constexpr std::int32_t kindCode(FileKind k) { return static_cast<std::int32_t>(k); }
inline std::optional<FileKind> kindOfCode(std::int32_t code) {
  switch (code) {
    case kindCode(FileKind::ABSENT): return FileKind::ABSENT;
    case kindCode(FileKind::FILE): return FileKind::FILE;
    case kindCode(FileKind::DIRECTORY): return FileKind::DIRECTORY;
    case kindCode(FileKind::SYMLINK): return FileKind::SYMLINK;
    default: return std::nullopt;
  }
}

// "nonexistent", "file", "dir" or "symlink".
std::string kindToString(FileKind kind);

}  // namespace Fileinfo
