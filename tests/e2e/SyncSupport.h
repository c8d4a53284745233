// A pair of replicas with their own home and program directory, for runs of the real
// binary: every run sees only this pair's archives, profile and log.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace SyncSupport {

namespace fs = std::filesystem;

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

inline int countOf(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// What a directory holds: path -> "file <mode> <contents>", "dir <mode>" or "link <target>".
using Tree = std::map<std::string, std::string>;

inline Tree treeOf(const std::string& root) {
  Tree t;
  if (!fs::exists(fs::symlink_status(root))) return t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    char mode[8];
    snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode))
      t[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      t[rel] = std::string("dir ") + mode;
    else
      t[rel] = std::string("file ") + mode + " " + TestSupport::readFile(it->path().string());
  }
  return t;
}

inline std::string describe(const Tree& t) {
  std::string s;
  for (const auto& [k, v] : t) s += k + ": " + v + "\n";
  return s;
}

class Replicas {
 public:
  Replicas() : home(dir / "home"), prog(dir / "home/.duplia"), a(dir / "a"), b(dir / "b") {
    fs::create_directories(prog);
    fs::create_directories(a);
    fs::create_directories(b);
  }

  TestSupport::TempDir dir;
  const std::string home, prog, a, b;

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"HOME=" + home, "DUPLIA=" + prog, "EMACS="};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // duplia a b options...
  TestSupport::RunResult sync(std::vector<std::string> options, const std::string& input = "") const {
    std::vector<std::string> args = {a, b};
    args.insert(args.end(), options.begin(), options.end());
    return TestSupport::runDuplia(args, env(), input);
  }
  TestSupport::RunResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    return TestSupport::runDuplia(args, env(), input);
  }

  void write(const std::string& path, const std::string& contents) const {
    fs::create_directories(fs::path(path).parent_path());
    TestSupport::writeFile(path, contents);
  }

  // Files named ar* (archives), lk* (locks) ... in the program directory.
  int filesStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(prog))
      if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
  }
  int archives() const { return filesStartingWith("ar"); }

  std::string log() const {
    std::string f = home + "/duplia.log";
    return fs::exists(f) ? TestSupport::readFile(f) : std::string();
  }
  // The log written since the given length of it.
  std::string logSince(size_t length) const { return log().substr(length); }
};

}  // namespace SyncSupport
