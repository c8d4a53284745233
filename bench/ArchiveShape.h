// A stand-in shaped like a replica's archive (directories as name-ordered maps, file
// entries with properties, fingerprints and stamps), used to measure and fuzz the value
// encoding before the archive module exists.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "remote/Marshal.h"

namespace ArchiveShape {

// Builds a reproducible tree of files and directories in memory, with values made from a running
// number instead of read from disk. makeTree fills the nested maps from the bottom up, so the same
// arguments and starting counter give the same tree. Structs with data members expose them through
// fields(), a tuple of references: the const overload only reads, the other lets a caller assign
// members in place. A tuple knows its members by position alone, so both overloads must keep one
// order.
struct Permissions {
  int bits, mask;
  auto fields() { return std::tie(bits, mask); }
  auto fields() const { return std::tie(bits, mask); }
};
struct Unsynced {};
struct ByName {
  std::string name;
  auto fields() { return std::tie(name); }
  auto fields() const { return std::tie(name); }
};
struct ByNumber {
  int id;
  auto fields() { return std::tie(id); }
  auto fields() const { return std::tie(id); }
};
using AccountId = std::variant<Unsynced, ByName, ByNumber>;
struct Synchronized {
  double time;
  auto fields() { return std::tie(time); }
  auto fields() const { return std::tie(time); }
};
// Holds the same double as Synchronized, so only the active alternative of ModTime tells the two
// apart.
struct Unsynchronized {
  double time;
  auto fields() { return std::tie(time); }
  auto fields() const { return std::tie(time); }
};
using ModTime = std::variant<Synchronized, Unsynchronized>;

struct Props {
  Permissions permissions;
  AccountId owner, group;
  ModTime modTime;
  std::optional<std::string> finderInfo;
  int64_t length;
  auto fields() { return std::tie(permissions, owner, group, modTime, finderInfo, length); }
  auto fields() const { return std::tie(permissions, owner, group, modTime, finderInfo, length); }
};

struct FullFingerprint {
  std::string data;
  std::optional<std::string> resource;
  auto fields() { return std::tie(data, resource); }
  auto fields() const { return std::tie(data, resource); }
};
struct ByInode {
  int inode;
  auto fields() { return std::tie(inode); }
  auto fields() const { return std::tie(inode); }
};
struct ByCtime {
  double ctime;
  auto fields() { return std::tie(ctime); }
  auto fields() const { return std::tie(ctime); }
};
using Stamp = std::variant<ByInode, ByCtime>;
struct NoStamp {};
struct ResourceLength {
  int64_t length;
  auto fields() { return std::tie(length); }
  auto fields() const { return std::tie(length); }
};
using ResourceStamp = std::variant<NoStamp, ResourceLength>;

// Declared early because the tree is recursive: Children names Archive, which in turn holds
// ArchiveDir. An alias for a variant could not be forward-declared.
struct Archive;
using Children = std::map<std::string, Archive>;
struct NoArchive {};
struct ArchiveDir {
  Props props;
  Children children;
  auto fields() { return std::tie(props, children); }
  auto fields() const { return std::tie(props, children); }
};
struct ArchiveFile {
  Props props;
  FullFingerprint fingerprint;
  Stamp stamp;
  ResourceStamp resource;
  auto fields() { return std::tie(props, fingerprint, stamp, resource); }
  auto fields() const { return std::tie(props, fingerprint, stamp, resource); }
};
struct ArchiveSymlink {
  std::string target;
  auto fields() { return std::tie(target); }
  auto fields() const { return std::tie(target); }
};
// The inherited constructors let makeTree return an ArchiveDir directly as an Archive. A
// default-constructed Archive holds NoArchive, the first alternative.
struct Archive : std::variant<NoArchive, ArchiveDir, ArchiveFile, ArchiveSymlink> {
  using variant::variant;
};

inline Props fileProps(int i) {
  return Props{{0644, 0x1FF}, Unsynced{}, Unsynced{}, Synchronized{1.7e9 + i}, std::nullopt, 1000 + i};
}

// fanout^depth files under fanout^(depth-1) directories (and their parents).
inline Archive makeTree(int fanout, int depth, int& counter) {
  // depth must start at 1 or more, since the recursion stops only at 1.
  Children children;
  for (int i = 0; i < fanout; ++i) {
    char name[32];
    if (depth == 1) {
      // Zero padding makes name order equal creation order up to 99999, so the end() hint below is
      // right and insertion needs no search.
      snprintf(name, sizeof name, "file%05d.txt", i);
      int n = counter++;
      std::string digest(16, '\0');
      // For n = 1, byte 2 is 131 + 34 = 165. Only n modulo 256 matters, so digests repeat every
      // 256 files.
      for (int b = 0; b < 16; ++b) digest[b] = static_cast<char>((n * 131 + b * 17) & 0xFF);
      children.emplace_hint(children.end(), name,
                            ArchiveFile{fileProps(n), FullFingerprint{digest, std::nullopt}, ByInode{n},
                                        NoStamp{}});
    } else {
      snprintf(name, sizeof name, "dir%05d", i);
      children.emplace_hint(children.end(), name, makeTree(fanout, depth - 1, counter));
    }
  }
  // Moving the map hands the finished subtree to its parent without copying it.
  return ArchiveDir{Props{{0755, 0x1FF}, Unsynced{}, Unsynced{}, Synchronized{1.7e9}, std::nullopt, 0},
                    std::move(children)};
}

}  // namespace ArchiveShape
