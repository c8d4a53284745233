// Prefs: the preference registry, profile files and the command line.
//
// Contract:
// - Each module creates its preferences in its init function, once; creating a name
//   twice is fatal. A Pref<T> handle is a shared cell: every alias and copy sees the
//   same value.
// - Profile and registry errors are Util::Fatal with the exact texts users see;
//   command-line syntax errors end the process with code 2 (see Uarg).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "startup/Uarg.h"
#include "startup/Util.h"

namespace Prefs {

// A cell holds the value and the names of its preference, the latest alias first;
// both travel to the other host.
template <class T>
struct Cell {
  T value;
  std::vector<std::string> names;
};

template <class T>
class Pref {
 public:
  Pref() = default;
  explicit Pref(std::shared_ptr<Cell<T>> cell) : cell_(std::move(cell)) {}
  const T& get() const { return cell_->value; }
  void set(T value) const { cell_->value = std::move(value); }
  const std::vector<std::string>& names() const { return cell_->names; }
  const std::string& name() const { return cell_->names.back(); }
  Cell<T>& cell() const { return *cell_; }

 private:
  std::shared_ptr<Cell<T>> cell_;
};

template <class T>
const T& readPref(const Pref<T>& p) { return p.get(); }
template <class T>
void setPref(const Pref<T>& p, T value) { p.set(std::move(value)); }

using StringList = std::vector<std::string>;

// Thrown by a preference's parser when a text is not an acceptable value.
class IllegalValue : public Util::TextError {
 public:
  using TextError::TextError;
};

// How one preference's cell is copied between hosts; filled by the value encoding.
struct CellTransfer {
  std::function<std::string()> dump;
  std::function<void(std::string_view)> load;
};

// Defined by the value encoding for every preference type (see PrefsCodec.h).
template <class T>
CellTransfer cellTransfer(std::shared_ptr<Cell<T>> cell);

// What the registry keeps of one preference besides its entry, all working on its cell.
struct CellOps {
  std::function<StringList()> print;
  std::function<void()> reset;                 // the default and the one-element name list
  std::function<Util::Restorer()> save;        // puts value and names back as they are now
  CellTransfer transfer;
};

template <class T>
CellOps cellOps(std::shared_ptr<Cell<T>> cell, T def, std::function<StringList(const T&)> print) {
  return CellOps{[cell, print] { return print(cell->value); },
                 [cell, def, name = cell->names.front()] {
                   cell->value = def;
                   cell->names = {name};
                 },
                 [cell] { return Util::Restorer([cell, saved = *cell] { *cell = saved; }); },
                 cellTransfer<T>(cell)};
}

// The type-erased part of creation: registers the entry and its printer, resetter,
// dumper and loader.
void registerPreference(const std::string& name, const std::string& doc, Uarg::ArgSpec spec,
                        const std::string& fulldoc, CellOps ops);

Pref<bool> createBool(const std::string& name, bool def, const std::string& doc, const std::string& fulldoc);
Pref<int> createInt(const std::string& name, int def, const std::string& doc, const std::string& fulldoc);
Pref<std::string> createString(const std::string& name, const std::string& def, const std::string& doc,
                               const std::string& fulldoc);
Pref<StringList> createStringList(const std::string& name, const std::string& doc, const std::string& fulldoc);

// A preference of any type: parse gets (current value, text) and may throw IllegalValue.
template <class T>
Pref<T> createPreference(const std::string& name, T def, const std::string& doc, const std::string& fulldoc,
                         std::function<T(const T&, const std::string&)> parse,
                         std::function<StringList(const T&)> print) {
  auto cell = std::make_shared<Cell<T>>(Cell<T>{def, {name}});
  registerPreference(name, doc,
                     Uarg::StringValue{[cell, parse](const std::string& s) { cell->value = parse(cell->value, s); }},
                     fulldoc, cellOps<T>(cell, def, print));
  return Pref<T>(cell);
}

// Adds a hidden alias name to the preference.
void addAliasName(std::vector<std::string>& names, const std::string& newName);

template <class T>
void addAlias(const Pref<T>& pref, const std::string& newName) {
  addAliasName(pref.cell().names, newName);
}

void resetToDefaults();

// The whole registry (entries, aliases included), every preference's value and names,
// and profileName, as they are now. Restoring forgets preferences created since.
Util::Restorer saveState();

// The profile of this run, set by the start-up of a run.
extern std::optional<std::string> profileName;

struct ProfileLine {
  std::string file;
  int line;
  std::string name;
  std::string value;
};

std::string profilePath(const std::string& name);
std::string currentProfileFile();
std::vector<ProfileLine> readProfileLines(const std::string& name);
void loadProfile();
void applyProfileLines(const std::vector<ProfileLine>& lines);
// The file appendToProfile writes to: the profile `addprefsto` names, else the
// profile of this run.
std::string addedPrefsFile();
std::string appendToProfile(const std::string& line);
std::string addPreferenceLine(const std::string& name, const std::string& value);
std::string addCommentLine(const std::string& text);

// Raw values per option name, most recent first; no preference changes.
std::map<std::string, StringList> scanCommandLine(const std::string& usage);
void parseCommandLine(const std::string& usage);
// The same two over an explicit argument vector (argv[0] is the program name).
std::map<std::string, StringList> scanArguments(const std::vector<std::string>& argv, const std::string& usage);
void parseArgumentVector(const std::vector<std::string>& argv, const std::string& usage);

// The visible options, as printUsage lists them.
std::vector<Uarg::Option> optionList();
void printUsage(const std::string& usage);
void printFullDocs();
void printAll();

std::vector<std::pair<std::string, std::string>> dumpValues();
void loadValues(const std::vector<std::pair<std::string, std::string>>& values);

// Whether a preference of this name exists (aliases included).
bool exists(const std::string& name);

void init();

}  // namespace Prefs

#include "startup/PrefsCodec.h"
