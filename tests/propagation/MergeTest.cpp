// The external merge and diff with real programs (/bin/sh, diff3, merge, diff), with
// replica 2 on this host and on another one (a connection inside this process whose
// every command travels encoded as over the wire).
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "propagation/Files.h"
#include "propagation/PropagationTestSupport.h"
#include "propagation/Stasher.h"
#include "remote/Remote.h"
#include "startup/Globals.h"
#include "support/TestSupport.h"

namespace {

using namespace PropagationTest;
using TestSupport::PrefGuard;

Pred::PatternList patterns(std::vector<std::string> p) { return Pred::PatternList(std::move(p)); }

bool onPath(const std::string& program) {
  return ::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

enum class Host { Same, Other };

class MergeTest : public TwoReplicas, public ::testing::WithParamInterface<Host> {
 protected:
  void SetUp() override {
    TwoReplicas::SetUp();
    if (GetParam() == Host::Same) return;
    auto ends = Remote::MemoryConnection::makePair();
    Remote::addHostConnection("peer", ends.first);
    server = ends.second;
    Globals::setInstalledRoots({a.root(), rootB()});
    // As canonizing them on each host would.
    Remote::registerServedRoot(a.fspath().str());
    Remote::registerServedRoot(b.fspath().str());
  }
  void TearDown() override {
    if (GetParam() == Host::Same) return;
    Remote::removeHostConnection("peer");
    Remote::forgetServedRootsForTests();
  }
  // Replica 2 as the merge and the diff see it.
  Common::Root rootB() const {
    if (GetParam() == Host::Same) return b.root();
    return Common::Root{Common::Remote{"peer"}, b.fspath()};
  }
  std::shared_ptr<Remote::MemoryConnection> server;

  PrefGuard<Pred::PatternList> mergePatterns{Pred::preference(Globals::merge), patterns({})};
  PrefGuard<Pred::PatternList> current{Pred::preference(Stasher::backupcurrent), patterns({})};
  PrefGuard<Pred::PatternList> backup{Pred::preference(Stasher::backup), patterns({})};
  PrefGuard<std::string> location{Stasher::backuplocation, "local"};
  PrefGuard<bool> keep{Files::keeptempfilesaftermerge, false};

  void useTemplate(const std::string& templ) {
    Pred::preference(Globals::merge).set(patterns({"Name * -> " + templ}));
  }

  // path synchronized with `original`, then edited to x in a and y in b; the stash
  // of a (local location) keeps the original when asked.
  void editedBoth(const std::string& path, const std::string& original, const std::string& x, const std::string& y,
                  bool stash) {
    a.file(path, original);
    b.file(path, original);
    recordBoth();
    if (stash) {
      Pred::preference(Stasher::backupcurrent).set(patterns({"Name *"}));
      Stasher::stashCurrentVersion(true, a.fspath(), P(path));
    }
    a.file(path, x, oldTime + 10);
    b.file(path, y, oldTime + 20);
  }

  // Runs the merge of path; the error text, or "" on success.
  std::string merge(const std::string& path, std::function<bool(bool, const std::string&, const std::string&)> display =
                                                 nullptr) {
    if (!display) display = [this](bool ok, const std::string& title, const std::string& text) {
      shown = {ok, title, text};
      return true;
    };
    try {
      run(Files::runMerge(a.root(), rootB(), P(path), Uutil::ItemId(1), detect(a, path), detect(b, path), display));
    } catch (const Util::Transient& e) {
      return e.text();
    }
    return "";
  }

  static std::optional<Fingerprint::FullFingerprint> archivedFingerprint(const Replica& r, const std::string& p) {
    Common::Archive entry = archived(r, p);
    const auto* f = std::get_if<Common::ArchiveFile>(&entry);
    return f ? std::optional(f->fingerprint) : std::nullopt;
  }
  static Fingerprint::FullFingerprint fingerprintNow(const Replica& r, const std::string& p) {
    return Os::fingerprintFile(r.fspath(), P(p), Fileinfo::query(false, r.fspath(), P(p)));
  }
  // Both replicas hold `contents` and both archives record it.
  void mergedTo(const std::string& p, const std::string& contents) {
    EXPECT_EQ(a.read(p), contents);
    EXPECT_EQ(b.read(p), contents);
    EXPECT_EQ(archivedFingerprint(a, p), fingerprintNow(a, p));
    EXPECT_EQ(archivedFingerprint(b, p), fingerprintNow(b, p));
  }
  // Only these names are left in a's top directory.
  void onlyLeft(const std::vector<std::string>& names) { EXPECT_EQ(a.tree(), names); }

  struct Shown {
    bool ok = false;
    std::string title, text;
  } shown;
};

TEST_P(MergeTest, Diff3WithTheStashAsCommonAncestor) {
  if (!onPath("diff3")) GTEST_SKIP() << "needs diff3 (Debian package diffutils)";
  editedBoth("f", "1\n2\n3\n", "one\n2\n3\n", "1\n2\nthree\n", true);
  useTemplate("diff3 -m CURRENT1 CURRENTARCH CURRENT2 > NEW");
  EXPECT_EQ(merge("f"), "");
  mergedTo("f", "one\n2\nthree\n");
  EXPECT_TRUE(shown.ok);
  EXPECT_EQ(shown.title, "Results of merging f");
  EXPECT_NE(shown.text.find("diff3 -m '" + a.at(".dupliamerge1-f") + "' '" + a.at(".bak.000.f") + "' '" +
                            a.at(".dupliamerge2-f") + "' > '" + a.at(".dupliamergenew1-f") + "'"),
            std::string::npos)
      << shown.text;
  // Recording the merged version stashed it; the old stash became a safety backup in
  // front of the backup of a's own version.
  onlyLeft({".bak.000.f", ".bak.001.f", ".bak.002.f", "f"});
  EXPECT_EQ(a.read(".bak.000.f"), "one\n2\nthree\n");
  EXPECT_EQ(a.read(".bak.001.f"), "1\n2\n3\n");
  EXPECT_EQ(a.read(".bak.002.f"), "one\n2\n3\n");
  EXPECT_EQ(b.read(".bak.001.f"), "1\n2\nthree\n");
}

// When replica 1's host kept no version of the ancestor, replica 2's host may have:
// it is fetched, and the command names the copy in the working directory.
TEST_P(MergeTest, AncestorKeptOnlyWithReplica2) {
  if (!onPath("diff3")) GTEST_SKIP() << "needs diff3 (Debian package diffutils)";
  editedBoth("f", "1\n2\n3\n", "one\n2\n3\n", "1\n2\nthree\n", false);
  Pred::preference(Stasher::backupcurrent).set(patterns({"Name *"}));
  b.file(".bak.000.f", "1\n2\n3\n");
  useTemplate("diff3 -m CURRENT1 CURRENTARCH CURRENT2 > NEW");
  EXPECT_EQ(merge("f"), "");
  mergedTo("f", "one\n2\nthree\n");
  EXPECT_NE(shown.text.find("' '" + a.at(".dupliamergearch-f") + "' '"), std::string::npos) << shown.text;
  // No temporary copy stays with replica 2; its own version is kept behind the old
  // stash, which the merged version replaced.
  EXPECT_EQ(b.tree(), (std::vector<std::string>{".bak.000.f", ".bak.001.f", ".bak.002.f", "f"}));
  EXPECT_EQ(b.read(".bak.000.f"), "one\n2\nthree\n");
  EXPECT_EQ(b.read(".bak.001.f"), "1\n2\n3\n");
  EXPECT_EQ(b.read(".bak.002.f"), "1\n2\nthree\n");
}

TEST_P(MergeTest, RcsMergeWithTheStashAsCommonAncestor) {
  if (!onPath("merge")) GTEST_SKIP() << "needs merge (Debian package rcs)";
  editedBoth("f", "1\n2\n3\n", "one\n2\n3\n", "1\n2\nthree\n", true);
  useTemplate("merge -p CURRENT1 CURRENTARCH CURRENT2 > NEW");
  EXPECT_EQ(merge("f"), "");
  mergedTo("f", "one\n2\nthree\n");
}

// A conflicting three-way merge exits with 1 and leaves markers: not a result.
TEST_P(MergeTest, ConflictingDiff3IsNotInstalled) {
  if (!onPath("diff3")) GTEST_SKIP() << "needs diff3 (Debian package diffutils)";
  editedBoth("f", "1\n", "a\n", "b\n", true);
  useTemplate("diff3 -m CURRENT1 CURRENTARCH CURRENT2 > NEW");
  EXPECT_EQ(merge("f"),
            "The merge program left only NEW1 and exited with a non-zero status; nothing was changed. Check the merge "
            "command template.");
  EXPECT_FALSE(shown.ok);
  EXPECT_NE(shown.text.find("Exited with status 1"), std::string::npos) << shown.text;
  EXPECT_EQ(a.read("f"), "a\n");
  EXPECT_EQ(b.read("f"), "b\n");
  onlyLeft({".bak.000.f", "f"});
}

TEST_P(MergeTest, DecisionTable) {
  struct Case {
    std::string templ;
    std::string result;  // both replicas and archives, when error is empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cat CURRENT1 > NEW1; cat CURRENT1 > NEW2", "A\n", ""},
      {"cat CURRENT1 > NEW1; cat CURRENT2 > NEW2", "A\n", ""},
      {"cat CURRENT1 > NEW1; cat CURRENT2 > NEW2; exit 1", "",
       "Merge command exited with non-zero status and left the two files unequal"},
      {"echo m > NEW1; echo m > NEW2; echo other > NEWARCH", "m\n", ""},
      {"cat CURRENT2 > NEW", "B\n", ""},
      {"echo x > NEW2", "",
       "The merge program left only NEW2; nothing was changed. Check the merge command template."},
      {"echo x > NEWARCH", "",
       "The merge program left only NEWARCH; nothing was changed. Check the merge command template."},
      {"true", "", "Merge program didn't change either temp file"},
      {"exit 2", "", "Merge program didn't change either temp file"},
      {"cp CURRENT1 CURRENT2", "A\n", ""},
      {"echo z > CURRENT1", "z\n", ""},
      {"echo z > CURRENT2", "z\n", ""},
      {"echo x > CURRENT1; echo y > CURRENT2", "y\n", ""},
      {"echo x > CURRENT1; echo y > CURRENT2; exit 3", "",
       "Error: the merge function changed both of its inputs but did not make them equal"},
      {"rm CURRENT2", "A\n", ""},
      {"rm CURRENT1", "B\n", ""},
      {"rm CURRENT1 CURRENT2", "", "Error: the merge program deleted both of its inputs and generated no output!"},
      {"rm CURRENT1 CURRENT2; exit 1", "", "Error: the merge program failed but did not leave both files equal"},
      {"rm CURRENT2; exit 1", "", "Error: the merge program failed but did not leave both files equal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templ);
    editedBoth("f", "O\n", "A\n", "B\n", false);
    auto before1 = archivedFingerprint(a, "f");
    useTemplate(c.templ);
    EXPECT_EQ(merge("f"), c.error);
    if (c.error.empty()) {
      mergedTo("f", c.result);
      // Each replica's own version is kept, though "backup" selects nothing.
      EXPECT_EQ(a.read(".bak.001.f"), "A\n");
      EXPECT_EQ(b.read(".bak.001.f"), "B\n");
      for (const Replica* r : {&a, &b}) std::filesystem::remove(r->at(".bak.001.f"));
    } else {
      EXPECT_EQ(a.read("f"), "A\n");
      EXPECT_EQ(b.read("f"), "B\n");
      EXPECT_EQ(archivedFingerprint(a, "f"), before1);
    }
    onlyLeft({"f"});
  }
}

TEST_P(MergeTest, DecliningTheResultChangesNothing) {
  editedBoth("f", "O\n", "A\n", "B\n", false);
  useTemplate("cat CURRENT1 > NEW");
  EXPECT_EQ(merge("f", [](bool, const std::string&, const std::string&) { return false; }),
            "Merge command failed or cancelled by the user");
  EXPECT_EQ(a.read("f"), "A\n");
  EXPECT_EQ(b.read("f"), "B\n");
  onlyLeft({"f"});
}

// The working files go next to the file of the replica on this host, also when that is
// replica 2; CURRENT1 and NEW1 still stand for replica 1.
TEST_P(MergeTest, WorkingFilesAreWithTheLocalReplica) {
  bool other = GetParam() == Host::Other;
  const Replica& home = other ? b : a;
  Common::Root root1 = other ? Common::Root{Common::Remote{"peer"}, a.fspath()} : a.root();
  editedBoth("f", "O\n", "A\n", "B\n", false);
  useTemplate("{ cat CURRENT1; cat CURRENT2; } > NEW1; cat NEW1 > NEW2; ls -a " + Files::quoteFileName(home.at("")));
  std::string seen;
  run(Files::runMerge(root1, b.root(), P("f"), Uutil::ItemId(1), detect(a, "f"), detect(b, "f"),
                      [&](bool, const std::string&, const std::string& text) {
                        seen = text;
                        return true;
                      }));
  mergedTo("f", "A\nB\n");
  EXPECT_NE(seen.find(home.at(".dupliamerge1-f")), std::string::npos) << seen;
  EXPECT_NE(seen.find("\n.dupliamerge1-f\n.dupliamerge2-f\n"), std::string::npos) << seen;
  EXPECT_EQ(a.tree(), (std::vector<std::string>{".bak.001.f", "f"}));
  EXPECT_EQ(b.tree(), (std::vector<std::string>{".bak.001.f", "f"}));
}

// A replica's file changes while the merge program runs: the merge fails before either
// replica is replaced, the newer edit stays, and neither archive records the merge. No
// working or temporary file stays behind.
TEST_P(MergeTest, AnEditDuringTheMergeFailsItWithNeitherReplicaChanged) {
  for (const Replica* edited : {&a, &b}) {
    SCOPED_TRACE(edited == &a ? "replica 1" : "replica 2");
    editedBoth("f", "O\n", "A\n", "B\n", false);
    auto before1 = archivedFingerprint(a, "f"), before2 = archivedFingerprint(b, "f");
    useTemplate("echo merged > NEW; echo edited meanwhile > " + Files::quoteFileName(edited->at("f")));
    EXPECT_EQ(merge("f"), "Destination updated during synchronization");
    EXPECT_EQ(a.read("f"), edited == &a ? "edited meanwhile\n" : "A\n");
    EXPECT_EQ(b.read("f"), edited == &b ? "edited meanwhile\n" : "B\n");
    EXPECT_EQ(archivedFingerprint(a, "f"), before1);
    EXPECT_EQ(archivedFingerprint(b, "f"), before2);
    onlyLeft({"f"});
    EXPECT_EQ(b.tree(), std::vector<std::string>{"f"});
  }
}

TEST_P(MergeTest, ReplacedVersionsAreKeptAsBackups) {
  editedBoth("f", "O\n", "A\n", "B\n", false);
  Pred::preference(Stasher::backup).set(patterns({"Name *"}));
  useTemplate("echo merged > NEW");
  EXPECT_EQ(merge("f"), "");
  mergedTo("f", "merged\n");
  EXPECT_EQ(a.read(".bak.001.f"), "A\n");
  EXPECT_EQ(b.read(".bak.001.f"), "B\n");
}

TEST_P(MergeTest, OutputStreamsAndStatusAreShown) {
  editedBoth("f", "O\n", "A\n", "B\n", false);
  useTemplate("echo out; echo err >&2; cat CURRENT1 > NEW");
  EXPECT_EQ(merge("f"), "");
  EXPECT_TRUE(shown.ok);
  EXPECT_EQ(shown.text.substr(shown.text.find("\n\n")), "\n\nout\n\nError Output:err\n\n");
}

TEST_P(MergeTest, ArchivedVersionPlaceholders) {
  editedBoth("f", "O\n", "A\n", "B\n", false);
  // No stash: the optional placeholder vanishes without leaving an empty argument.
  useTemplate("printf '[%s]' CURRENT1 CURRENTARCHOPT CURRENT2 > NEW");
  EXPECT_EQ(merge("f"), "");
  mergedTo("f", "[" + a.at(".dupliamerge1-f") + "][" + a.at(".dupliamerge2-f") + "]");
  EXPECT_EQ(a.read(".bak.001.f"), "A\n");

  editedBoth("g", "O\n", "A\n", "B\n", false);
  useTemplate("cat CURRENTARCH > NEW");
  EXPECT_EQ(merge("g"), "No archive found whereas the 'merge' command template expects one");
  EXPECT_EQ(a.read("g"), "A\n");
}

TEST_P(MergeTest, TemplateErrors) {
  editedBoth("f", "O\n", "A\n", "B\n", false);
  EXPECT_EQ(merge("f"), "'merge' preference not set for f");
  Pred::preference(Globals::merge).set(patterns({"Name f"}));
  EXPECT_EQ(merge("f"), "'merge' preference does not provide a command template for f");
}

TEST_P(MergeTest, KeepTempFilesAfterMerge) {
  PrefGuard k(Files::keeptempfilesaftermerge, true);
  editedBoth("f", "O\n", "A\n", "B\n", false);
  useTemplate("cat CURRENT1 > NEW");
  EXPECT_EQ(merge("f"), "");
  onlyLeft({".bak.001.f", ".dupliamerge1-f", ".dupliamerge2-f", ".dupliamergearch-f", ".dupliamergenew1-f", "f"});
}

// Names the shell would expand or run reach the program as one word each: were any
// of them run, a file "pwned" would appear in the working directory of the command.
TEST_P(MergeTest, NastyNamesReachTheProgramAsOneWord) {
  const std::string name = "it's a $(touch pwned) `touch pwned` -x \"q\" \\ $HOME\nline";
  editedBoth(name, "O\n", "A\n", "B\n", false);
  useTemplate("cd " + Files::quoteFileName(a.at("")) + " && { printf '%s' PATH; printf '|%s' \"$#\"; cat CURRENT2; } > NEW");
  EXPECT_EQ(merge(name), "");
  EXPECT_EQ(a.read(name), name + "|0B\n");
  EXPECT_FALSE(a.exists("pwned"));
  EXPECT_FALSE(b.exists("pwned"));
}

TEST(MergeCommand, QuotingAndTheSingleScan) {
  PrefGuard m(Pred::preference(Globals::merge), patterns({}));
  struct Case {
    std::string templ;
    std::optional<std::string> arch;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"m CURRENT1 CURRENT2 CURRENTARCH NEW1 NEW2 NEWARCH NEW PATH", "/ar",
       "m '/c1' '/c2' '/ar' '/n1' '/n2' '/na' '/n1' 'd/it'\\''s'"},
      {"m CURRENTARCHOPTCURRENTARCH", "/ar", "m '/ar''/ar'"},
      {"m CURRENTARCHOPT x", std::nullopt, "m  x"},
      {"NEWNEW1NEW2NEWARCHNE", std::nullopt, "'/n1''/n1''/n2''/na'NE"},
      // Inserted text is not scanned again: c1's value holds a placeholder name.
      {"x CURRENT1", std::nullopt, "x '/c1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templ);
    Pred::preference(Globals::merge).set(patterns({"Name * -> " + c.templ}));
    EXPECT_EQ(Files::formatMergeCommand(P("d/it's"), "/c1", "/c2", c.arch, "/n1", "/n2", "/na"), c.command);
  }
  Pred::preference(Globals::merge).set(patterns({"Name * -> CURRENT1"}));
  EXPECT_EQ(Files::formatMergeCommand(P("a"), "/NEW2/CURRENT2", "/c2", std::nullopt, "/n1", "/n2", "/na"),
            "'/NEW2/CURRENT2'");
  EXPECT_EQ(Files::quoteFileName("a'b"), "'a'\\''b'");
  EXPECT_EQ(Files::quoteFileName(""), "''");
}

TEST(DiffCommand, PlaceholdersOrNamesAppended) {
  PrefGuard d(Files::diff, std::string("diff -u"));
  EXPECT_EQ(Files::formatDiffCommand("/a b", "/c'd"), "diff -u '/a b' '/c'\\''d'");
  Files::diff.set("mydiff CURRENT2 -- CURRENT1");
  EXPECT_EQ(Files::formatDiffCommand("/one", "/CURRENT2"), "mydiff '/CURRENT2' -- '/one'");
}

// Either root may be the one on another host: its file is copied next to the local
// replica's file for the diff and removed afterwards, and replica 1's file comes first.
TEST_P(MergeTest, DiffShowsUnifiedDifferences) {
  a.file("d f", "same\nleft\n");
  b.file("d f", "same\nright\n");
  const std::string copyName = "d f#dupliadiff-";
  struct Case {
    Common::Root root1, root2;
    const Replica* withCopy;  // where the other host's file is copied, if anywhere
  };
  std::vector<Case> cases = {{a.root(), b.root(), nullptr}};
  if (GetParam() == Host::Other)
    cases = {{a.root(), rootB(), &a}, {Common::Root{Common::Remote{"peer"}, a.fspath()}, b.root(), &b}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Common::rootToString(c.root1));
    // A copy left behind by an interrupted diff does not stop the next one.
    if (c.withCopy) c.withCopy->file(copyName, "stale\n");
    std::string title, text;
    run(Files::diffFiles(
        c.root1, P("d f"), detect(a, "d f"), c.root2, P("d f"), detect(b, "d f"),
        [&](const std::string& t, const std::string& x) {
          title = t;
          text = x;
        },
        Uutil::ItemId(1)));
    std::string file1 = c.withCopy == &b ? b.at(copyName) : a.at("d f");
    std::string file2 = c.withCopy == &a ? a.at(copyName) : b.at("d f");
    EXPECT_EQ(title, "diff -u '" + file1 + "' '" + file2 + "'");
    EXPECT_NE(text.find("\n-left\n+right"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(a.tree(), std::vector<std::string>{"d f"});
    EXPECT_EQ(b.tree(), std::vector<std::string>{"d f"});
  }
}

// The copy of the other host's file goes also when showing the differences fails.
TEST_P(MergeTest, DiffCopyIsRemovedWhenTheDisplayFails) {
  a.file("f", "left\n");
  b.file("f", "right\n");
  std::string text = TestSupport::transientText([&] {
    run(Files::diffFiles(a.root(), P("f"), detect(a, "f"), rootB(), P("f"), detect(b, "f"),
                         [](const std::string&, const std::string&) { throw Util::Transient("the pager broke"); },
                         Uutil::ItemId(1)));
  });
  EXPECT_EQ(text, "the pager broke");
  EXPECT_EQ(a.tree(), std::vector<std::string>{"f"});
  EXPECT_EQ(b.read("f"), "right\n");
}

INSTANTIATE_TEST_SUITE_P(Replica2, MergeTest, ::testing::Values(Host::Same, Host::Other),
                         [](const ::testing::TestParamInfo<Host>& i) {
                           return i.param == Host::Same ? "OnThisHost" : "OnAnotherHost";
                         });

}  // namespace
