/*
 * Keeps every preference in one registry and feeds it from profile files, the command line and the
 * other host's values. Creating a preference makes a shared cell and registers closures over it,
 * so the option handler, printer, resetter, saver, dumper, loader and the returned handle all work
 * on the same value. Profiles are first read into lines and then applied through the same handlers
 * that command-line options use. Scanning swaps those handlers for recorders, which lets a caller
 * look at the arguments before anything is set. Modules must have created their preferences before
 * a profile or command line is processed, since unknown names are errors.
 */
#include "startup/Prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "fs/Fd.h"

namespace Prefs {

// While unset, loadProfile does nothing, whereas currentProfileFile throws Transient.
std::optional<std::string> profileName;

namespace {

// What a name leads to. An alias has an Entry of its own with a copy of the spec, whose handler
// still writes the original's cell.
struct Entry {
  std::string doc;
  Uarg::ArgSpec spec;
  std::string fulldoc;
};

// Aliases add to entries alone; the other members get one item per created preference, under its
// original name. Copying a Registry copies closures that share the same cells, not the values in
// them.
struct Registry {
  std::map<std::string, Entry> entries;
  // In creation order; the operations that want "most recent first" walk them backwards.
  std::vector<std::pair<std::string, std::function<StringList()>>> printers;
  std::vector<std::function<void()>> resetters;
  std::vector<std::function<Util::Restorer()>> savers;
  std::vector<std::pair<std::string, std::function<std::string()>>> dumpers;
  std::map<std::string, std::function<void(std::string_view)>> loaders;
};

// Built on first use: modules register from their init functions, whatever the order
// of static initialisation.
Registry& registry() {
  static Registry r;
  return r;
}

// Empty until init runs; addedPrefsFile reads it, so init has to come first.
Pref<std::string> addprefsto;

// The reference survives later registrations, since a map does not move its nodes, but not a
// restore from saveState, which assigns the whole registry.
const Entry& entryOf(const std::string& name) {
  auto it = registry().entries.find(name);
  if (it == registry().entries.end()) throw Util::Fatal("Preference " + name + " not found");
  return it->second;
}

void addEntry(const std::string& name, Entry entry) {
  // On a duplicate name emplace leaves the first entry untouched and reports false.
  if (!registry().entries.emplace(name, std::move(entry)).second)
    throw Util::Fatal("Preference " + name + " registered twice");
}

// The marker that tells what kind of argument an option takes.
std::string argumentMarker(const Uarg::ArgSpec& spec) {
  // The three markers are equally wide, which keeps the help columns aligned.
  if (std::holds_alternative<Uarg::BoolValue>(spec)) return "   ";
  if (std::holds_alternative<Uarg::StringValue>(spec)) return "xxx";
  if (std::holds_alternative<Uarg::IntValue>(spec)) return "n  ";
  return "";
}

std::string helpText(const std::string& name, const Entry& e) {
  if (!e.doc.empty() && e.doc[0] == '*') return e.doc;
  std::string marker = argumentMarker(e.spec);
  size_t used = name.size() + marker.size();
  // Name, marker and padding fill 18 columns, with at least 2 blanks. For the string option
  // "socket" that is 6 + 3 = 9 used and 9 blanks; a 14-letter name uses 17, and 17 + 2 exceeds 18,
  // so it gets 2. The name counts although the returned text does not contain it.
  size_t padding = used + 2 > 18 ? 2 : 18 - used;
  return marker + std::string(padding, ' ') + e.doc;
}

template <class T>
Pref<T> createWith(const std::string& name, T def, const std::string& doc, const std::string& fulldoc,
                   const std::function<Uarg::ArgSpec(std::shared_ptr<Cell<T>>)>& makeSpec,
                   const std::function<StringList(const T&)>& print) {
  // The cell is shared by the handler, the registry's operations and the returned handle, so a
  // value set through one is seen by the others.
  auto cell = std::make_shared<Cell<T>>(Cell<T>{def, {name}});
  registerPreference(name, doc, makeSpec(cell), fulldoc, cellOps<T>(cell, def, print));
  return Pref<T>(cell);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  // Directories and paths that cannot be examined both give false; a symbolic link counts as what
  // it points to.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string readLineStrippingCr(std::istream& in, bool& ok) {
  std::string line;
  // A last line without a newline still counts as read; ok turns false when nothing is left.
  ok = static_cast<bool>(std::getline(in, line));
  if (ok && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Appends the lines of one profile to out, with those of an included profile at the place of its
// include line, so that later lines override earlier ones for plain values. The including vector
// is the chain of profiles now being read, not all seen so far: a profile may be included twice
// side by side, but not inside itself.
void readProfileInto(const std::string& name, std::vector<std::string>& including, std::vector<ProfileLine>& out) {
  std::string path = profilePath(name);
  // Resolved paths are compared, so "work" and "work.prf" count as the same profile when both lead
  // to work.prf.
  if (std::find(including.begin(), including.end(), path) != including.end())
    throw Util::Fatal(Util::format("Profile %s includes itself (directly or through other profiles)", name.c_str()));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Util::Fatal(Util::format("Preference file %s not found", name.c_str()));
  including.push_back(path);
  int lineNumber = 0;
  for (bool ok = true;;) {
    std::string line = readLineStrippingCr(in, ok);
    if (!ok) break;
    ++lineNumber;
    // A comment needs its '#' in the first column.
    if (line.empty() || line[0] == '#') continue;
    // Tested before the search for '=', so "include = x" is an include line with three words and
    // is reported as garbled.
    if (Util::startsWith(line, "include ")) {
      std::vector<std::string> words = Util::splitIntoWords(line, ' ');
      if (words.size() != 2)
        throw Util::Fatal(Util::format("File \"%s\", line %d:\nGarbled 'include' directive: %s", name.c_str(),
                                       lineNumber, line.c_str()));
      readProfileInto(words[1], including, out);
      continue;
    }
    // The first '=' separates, so "a = b=c" gives the name "a" and the value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      throw Util::Fatal(
          Util::format("File \"%s\", line %d:\nGarbled line (no '='):\n%s", name.c_str(), lineNumber, line.c_str()));
    // Each line keeps the name and numbering of the profile it stands in, not of the one that
    // includes it, for the messages of applyProfileLines.
    out.push_back(ProfileLine{name, lineNumber, Util::trimWhitespace(line.substr(0, eq)),
                              Util::trimWhitespace(line.substr(eq + 1))});
  }
  including.pop_back();
}

// Option handlers that only record the raw texts, most recent first.
std::vector<Uarg::Option> recordingOptions(std::map<std::string, StringList>& seen) {
  std::vector<Uarg::Option> options;
  for (const auto& [name, entry] : registry().entries) {
    // Each recorder owns a copy of its name but refers to seen, which must therefore outlive the
    // options.
    auto record = [&seen, name = name](const std::string& text) {
      auto& list = seen[name];
      list.insert(list.begin(), text);
    };
    // The replacement keeps the kind of argument, so the command line is split up just as in a
    // real parse. Preferences with their own parser are string options here, and their text is
    // recorded unparsed.
    Uarg::ArgSpec spec = entry.spec;
    if (std::holds_alternative<Uarg::BoolValue>(entry.spec))
      spec = Uarg::BoolValue{[record](bool b) { record(b ? "true" : "false"); }};
    else if (std::holds_alternative<Uarg::IntValue>(entry.spec))
      spec = Uarg::IntValue{[record](int n) { record(std::to_string(n)); }};
    else if (std::holds_alternative<Uarg::StringValue>(entry.spec))
      spec = Uarg::StringValue{record};
    // Inserting at the front reverses the map's order, so options come in descending order of
    // name, as in optionList.
    options.insert(options.begin(), Uarg::Option{"-" + name, spec, helpText(name, entry)});
  }
  return options;
}

}  // namespace

void registerPreference(const std::string& name, const std::string& doc, Uarg::ArgSpec spec,
                        const std::string& fulldoc, CellOps ops) {
  // Comes first because it throws on a duplicate name, before any of the lists below has changed.
  addEntry(name, Entry{doc, std::move(spec), fulldoc});
  Registry& r = registry();
  r.printers.emplace_back(name, std::move(ops.print));
  r.resetters.push_back(std::move(ops.reset));
  r.savers.push_back(std::move(ops.save));
  r.dumpers.emplace_back(name, std::move(ops.transfer.dump));
  r.loaders[name] = std::move(ops.transfer.load);
}

Pref<bool> createBool(const std::string& name, bool def, const std::string& doc, const std::string& fulldoc) {
  return createWith<bool>(
      name, def, doc, fulldoc,
      [](std::shared_ptr<Cell<bool>> cell) -> Uarg::ArgSpec {
        return Uarg::BoolValue{[cell](bool b) { cell->value = b; }};
      },
      [](const bool& b) { return StringList{b ? "true" : "false"}; });
}

Pref<int> createInt(const std::string& name, int def, const std::string& doc, const std::string& fulldoc) {
  return createWith<int>(
      name, def, doc, fulldoc,
      [](std::shared_ptr<Cell<int>> cell) -> Uarg::ArgSpec {
        return Uarg::IntValue{[cell](int n) { cell->value = n; }};
      },
      [](const int& n) { return StringList{std::to_string(n)}; });
}

Pref<std::string> createString(const std::string& name, const std::string& def, const std::string& doc,
                               const std::string& fulldoc) {
  return createWith<std::string>(
      name, def, doc, fulldoc,
      [](std::shared_ptr<Cell<std::string>> cell) -> Uarg::ArgSpec {
        return Uarg::StringValue{[cell](const std::string& s) { cell->value = s; }};
      },
      [](const std::string& s) { return StringList{s}; });
}

Pref<StringList> createStringList(const std::string& name, const std::string& doc, const std::string& fulldoc) {
  return createWith<StringList>(
      name, {}, doc, fulldoc,
      [](std::shared_ptr<Cell<StringList>> cell) -> Uarg::ArgSpec {
        // Unlike the other kinds, each use adds to the value instead of replacing it, newest
        // first: setting a and then b gives {b, a}.
        return Uarg::StringValue{[cell](const std::string& s) { cell->value.insert(cell->value.begin(), s); }};
      },
      [](const StringList& l) { return l; });
}

void addAliasName(std::vector<std::string>& names, const std::string& newName) {
  const Entry& original = entryOf(names.front());
  // The entry is added before names changes, so a name already taken throws and leaves the cell as
  // it was. The empty full text keeps the alias out of printFullDocs.
  addEntry(newName, Entry{"*", original.spec, ""});
  // The newest alias goes to the front and the original name stays last, where Pref::name() looks
  // for it: {"a"} becomes {"b", "a"}.
  names.insert(names.begin(), newName);
}

// Resets values and the name lists in the cells; alias entries stay in the registry and go on
// working as options.
void resetToDefaults() {
  for (auto& reset : registry().resetters) reset();
}

bool exists(const std::string& name) { return registry().entries.count(name) > 0; }

Util::Restorer saveState() {
  std::vector<Util::Restorer> cells;
  // The registry copy alone would not do, because its closures point at the live cells; each saver
  // therefore copies the value and names of one cell.
  for (const auto& save : registry().savers) cells.push_back(save());
  return [saved = registry(), cells = std::move(cells), profile = profileName] {
    // Assigned by copy, so the restorer can be run more than once.
    registry() = saved;
    for (const Util::Restorer& restore : cells) restore();
    profileName = profile;
  };
}

// ---------------------------------------------------------------- profiles

std::string profilePath(const std::string& name) {
  std::string plain = Util::fileInProgramDirectory(name);
  // An existing file of the exact name wins. Otherwise the ".prf" path is returned whether or not
  // it exists, so a new profile "work" is created as work.prf.
  if (isRegularFile(plain)) return plain;
  return Util::fileInProgramDirectory(name + ".prf");
}

std::string currentProfileFile() {
  if (!profileName) throw Util::Transient("No preference file has been specified");
  return profilePath(*profileName);
}

std::vector<ProfileLine> readProfileLines(const std::string& name) {
  std::vector<std::string> including;
  std::vector<ProfileLine> lines;
  readProfileInto(name, including, lines);
  return lines;
}

// Applies lines in order and stops at the first error, leaving the earlier lines in force; a
// caller that needs all or nothing can take a saveState first.
void applyProfileLines(const std::vector<ProfileLine>& lines) {
  for (const ProfileLine& l : lines) {
    // Every error names the line, so that the user knows which file to edit where.
    auto atLine = [&l](const std::string& text) {
      return Util::Fatal("File \"" + l.file + "\", line " + std::to_string(l.line) + ": " + text);
    };
    auto it = registry().entries.find(l.name);
    if (it == registry().entries.end()) throw atLine("`" + l.name + "' is not a valid option");
    const Uarg::ArgSpec& spec = it->second.spec;
    if (auto* b = std::get_if<Uarg::BoolValue>(&spec)) {
      // Exactly "true" or "false" is accepted, so a boolean with an empty value after '=' is an
      // error.
      if (l.value != "true" && l.value != "false")
        throw atLine(l.name + " expects a boolean value, but \n" + l.value + " is not a boolean value : ");
      b->f(l.value == "true");
    } else if (auto* n = std::get_if<Uarg::IntValue>(&spec)) {
      auto v = Util::parseInteger(l.value);
      // The range test precedes the cast: 2147483648 parses as an integer but does not fit an int,
      // and gets the same message as a non-number.
      if (!v || *v < INT32_MIN || *v > INT32_MAX)
        throw atLine(l.name + " expects an integer value, but\n" + l.value + " is not an integer");
      n->f(static_cast<int>(*v));
    } else if (auto* s = std::get_if<Uarg::StringValue>(&spec)) {
      try {
        s->f(l.value);
      } catch (const IllegalValue& e) {
        // The parser knows just the text, so its complaint is rethrown as a Fatal that adds the
        // file and line.
        throw atLine(e.text());
      }
    }
  }
}

void loadProfile() {
  if (!profileName) return;
  // All lines, included profiles too, are read before the first is applied, so a garbled line or
  // missing file changes no preference.
  applyProfileLines(readProfileLines(*profileName));
}

std::string addedPrefsFile() {
  return addprefsto.get().empty() ? currentProfileFile() : profilePath(addprefsto.get());
}

std::string appendToProfile(const std::string& line) {
  // Outside the try: with neither addprefsto nor a profile set, the Transient error goes to the
  // caller.
  std::string file = addedPrefsFile();
  Util::debug("prefs", [&] { Util::printMessage("Adding '%s' to %s\n", line.c_str(), file.c_str()); });
  try {
    // A newly created profile is readable and writable by its owner alone; an existing one keeps
    // its mode and contents.
    Fd::Fd fd = Fd::open(file, O_WRONLY | O_APPEND | O_CREAT, 0600);
    Fd::writeAll(fd.get(), line + "\n", file);
    // Closed inside the try, so a SystemError from the close is also reported as a failed write.
    fd.close(file);
  } catch (const Util::SystemError& e) {
    std::string text = Util::format("Could not write preferences file (%s)\n", e.what());
    Util::warning(text);
    // A failed write is not thrown; the caller gets a text to show in either case.
    return text;
  }
  return "'" + line + "' added to profile " + file;
}

std::string addPreferenceLine(const std::string& name, const std::string& value) {
  // The blanks around '=' are trimmed on reading, so "ui = text" comes back as "ui" and "text".
  return appendToProfile(name + " = " + value);
}

std::string addCommentLine(const std::string& text) { return appendToProfile("# " + text); }

// ---------------------------------------------------------------- command line

std::vector<Uarg::Option> optionList() {
  std::vector<Uarg::Option> options;
  for (const auto& [name, entry] : registry().entries)
    options.insert(options.begin(), Uarg::Option{"-" + name, entry.spec, helpText(name, entry)});
  return options;
}

// Options that were not given have no key in the result, and words that belong to no option are
// collected under "rest". No preference of that name is needed here, unlike in
// parseArgumentVector.
std::map<std::string, StringList> scanArguments(const std::vector<std::string>& argv, const std::string& usage) {
  std::map<std::string, StringList> seen;
  std::vector<Uarg::Option> options = recordingOptions(seen);
  Uarg::parseArguments(
      argv, options,
      [&seen](const std::string& word) {
        auto& list = seen["rest"];
        list.insert(list.begin(), word);
      },
      usage);
  return seen;
}

std::map<std::string, StringList> scanCommandLine(const std::string& usage) {
  return scanArguments(Uarg::processArguments(), usage);
}

void parseArgumentVector(const std::vector<std::string>& argv, const std::string& usage) {
  std::vector<Uarg::Option> options = optionList();
  auto anonymous = [&options, &usage](const std::string& word) {
    // Looked up when such a word turns up, so a program without a "rest" preference still accepts
    // command lines made of options alone.
    auto rest = registry().entries.find("rest");
    if (rest == registry().entries.end()) {
      std::fputs("Anonymous arguments not allowed\n", stdout);
      Uarg::printOptionList(options, usage);
      std::exit(1);
    }
    // Requires "rest" to be a string-valued option; std::get throws for another kind.
    std::get<Uarg::StringValue>(rest->second.spec).f(word);
  };
  try {
    Uarg::parseArguments(argv, options, anonymous, usage);
  } catch (const IllegalValue& e) {
    // Turns a parser's refusal into a Fatal with the usage text in front, as there is no file and
    // line to name.
    throw Util::Fatal(usage + " \n" + e.text() + "\n");
  }
}

void parseCommandLine(const std::string& usage) { parseArgumentVector(Uarg::processArguments(), usage); }

void printUsage(const std::string& usage) { Uarg::printOptionList(optionList(), usage); }

void printFullDocs() {
  std::string out = "\\begin{description}\n";
  // Goes by name in ascending order, not in creation order, and writes LaTeX source.
  for (const auto& [name, entry] : registry().entries)
    if (!entry.fulldoc.empty())
      out += Util::format("\\item [{%s \\tt %s}]\n%s\n\n", name.c_str(), argumentMarker(entry.spec).c_str(),
                          entry.fulldoc.c_str());
  out += "\\end{description}\n";
  // Goes to standard error, unlike the version and manual texts that Main prints.
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void printAll() {
  std::string out = "Preferences:\n";
  const auto& printers = registry().printers;
  for (auto it = printers.rbegin(); it != printers.rend(); ++it)
    for (const std::string& text : it->second()) out += it->first + " = " + text + "\n";
  Util::printMessageText(out);
}

std::vector<std::pair<std::string, std::string>> dumpValues() {
  std::vector<std::pair<std::string, std::string>> values;
  // Pairs come in creation order under original names; aliases have no dumper and so no pair.
  for (const auto& [name, dump] : registry().dumpers) values.emplace_back(name, dump());
  return values;
}

// Preferences not named in values keep what they have. An unknown name is fatal, with the pairs
// before it already loaded.
void loadValues(const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, bytes] : values) {
    auto it = registry().loaders.find(name);
    if (it == registry().loaders.end())
      throw Util::Fatal("Preference " + name + " not found: inconsistent Duplia versions??");
    it->second(bytes);
  }
}

void init() { addprefsto = createString("addprefsto", "", "file to add new prefs to", ""); }

}  // namespace Prefs
