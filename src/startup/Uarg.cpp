/*
 * Turns a word list into calls on option handlers, driven by a table of options. tryParseArguments
 * walks the words from index 1: a word starting with '-' goes to parseOption, which finds its
 * table entry and dispatches on the kind of spec, and any other word goes to the anonymous
 * handler. Both functions share currentArgument, which parseOption moves forward when an option
 * takes the next word as its value. Errors travel as ArgError values up to parseArguments, which
 * prints them and ends the process.
 */
#include "startup/Uarg.h"

#include <cstdio>
#include <cstdlib>

namespace Uarg {

// A handler that started another parse would move this index under the outer loop, so parses must
// not nest.
int currentArgument = 0;

namespace {

std::vector<std::string> theProcessArguments;

// Merges one lambda per variant alternative into a single callable for std::visit; an alternative
// without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Keys match exactly, and the first of two equal keys wins. The pointer refers into the caller's
// vector.
const Option* lookup(const std::vector<Option>& options, const std::string& key) {
  for (const Option& o : options)
    if (o.key == key) return &o;
  return nullptr;
}

std::optional<double> parseFloat(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so 1.5x leaves the x unread and is refused.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// Parses one option word (and perhaps its argument); returns an error or nothing.
std::optional<ArgError> parseOption(const std::vector<std::string>& argv, const std::vector<Option>& options) {
  const std::string& word = argv[currentArgument];
  // Runs of '=' count as one separator and empty pieces vanish: -n=5 gives -n and 5, while -n=
  // gives only -n, so a valued option then takes the next word.
  std::vector<std::string> parts = Util::splitIntoWords(word, '=');
  std::string key = parts.empty() ? std::string() : parts[0];
  const Option* option = lookup(options, key);
  if (!option) return UnknownOption{key};
  std::vector<std::string> values(parts.begin() + (parts.empty() ? 0 : 1), parts.end());

  // The argument of a valued option: the "=" part, or the next word.
  auto takeArgument = [&]() -> std::variant<std::string, ArgError> {
    if (values.size() == 1) return values[0];
    if (values.size() > 1) return OtherError{"Garbled argument " + key};
    if (currentArgument + 1 >= static_cast<int>(argv.size())) return MissingArgument{key};
    // The next word is taken whatever it starts with, so -n -5 passes -5 as the value. Advancing
    // the index keeps the main loop from reading that word again.
    ++currentArgument;
    return argv[currentArgument];
  };

  try {
    return std::visit(
        Overloaded{
            [&](const UnitAction& a) -> std::optional<ArgError> {
              a.f();
              return std::nullopt;
            },
            [&](const SetFlag& a) -> std::optional<ArgError> {
              *a.flag = true;
              return std::nullopt;
            },
            [&](const ClearFlag& a) -> std::optional<ArgError> {
              *a.flag = false;
              return std::nullopt;
            },
            [&](const BoolValue& a) -> std::optional<ArgError> {
              // The next word is not looked at: in -b false the handler gets true, and false is
              // parsed as a separate word.
              if (values.empty()) {
                a.f(true);
              } else if (values.size() == 1 && (values[0] == "true" || values[0] == "false")) {
                a.f(values[0] == "true");
              } else {
                // With several pieces, everything after the first '=' is reported: for -b=x=y the
                // key has 2 characters, so substr(3) gives x=y.
                return WrongArgument{key, values.size() == 1 ? values[0] : word.substr(key.size() + 1), "a boolean"};
              }
              return std::nullopt;
            },
            [&](const StringValue& a) -> std::optional<ArgError> {
              auto arg = takeArgument();
              if (auto* e = std::get_if<ArgError>(&arg)) return *e;
              a.f(std::get<std::string>(arg));
              return std::nullopt;
            },
            [&](const IntValue& a) -> std::optional<ArgError> {
              auto arg = takeArgument();
              if (auto* e = std::get_if<ArgError>(&arg)) return *e;
              const std::string& s = std::get<std::string>(arg);
              auto n = Util::parseInteger(s);
              // parseInteger works in 64 bits, so the range is checked before the narrowing cast;
              // 2147483648 is refused rather than wrapped.
              if (!n || *n < INT32_MIN || *n > INT32_MAX) return WrongArgument{key, s, "an integer"};
              a.f(static_cast<int>(*n));
              return std::nullopt;
            },
            [&](const FloatValue& a) -> std::optional<ArgError> {
              auto arg = takeArgument();
              if (auto* e = std::get_if<ArgError>(&arg)) return *e;
              const std::string& s = std::get<std::string>(arg);
              auto v = parseFloat(s);
              if (!v) return WrongArgument{key, s, "a float"};
              a.f(*v);
              return std::nullopt;
            },
            [&](const RestOfLine& a) -> std::optional<ArgError> {
              while (++currentArgument < static_cast<int>(argv.size())) a.f(argv[currentArgument]);
              // The index now equals argv.size(), so the main loop ends after its own increment.
              return std::nullopt;
            },
        },
        option->spec);
  } catch (const Bad& e) {
    return OtherError{e.text()};
  }
}

}  // namespace

std::string errorMessage(const std::string& program, const ArgError& error) {
  return std::visit(Overloaded{
                        [&](const UnknownOption& e) {
                          return Util::format("%s: unknown option `%s'.\n", program.c_str(), e.option.c_str());
                        },
                        [&](const WrongArgument& e) {
                          return Util::format("%s: wrong argument `%s'; option `%s' expects %s.\n", program.c_str(),
                                              e.argument.c_str(), e.option.c_str(), e.expected.c_str());
                        },
                        [&](const MissingArgument& e) {
                          return Util::format("%s: option `%s' needs an argument.\n", program.c_str(),
                                              e.option.c_str());
                        },
                        [&](const OtherError& e) { return Util::format("%s: %s.\n", program.c_str(), e.text.c_str()); },
                    },
                    error);
}

// Stops at the first error, by which time the handlers of earlier words have already run. A lone -
// counts as an option, an empty word as an anonymous one.
std::optional<ArgError> tryParseArguments(const std::vector<std::string>& argv, const std::vector<Option>& options,
                                          const std::function<void(const std::string&)>& anonymous) {
  for (currentArgument = 1; currentArgument < static_cast<int>(argv.size()); ++currentArgument) {
    const std::string& word = argv[currentArgument];
    if (!word.empty() && word[0] == '-') {
      if (auto error = parseOption(argv, options)) return error;
    } else {
      try {
        anonymous(word);
      } catch (const Bad& e) {
        return OtherError{e.text()};
      }
    }
  }
  return std::nullopt;
}

void parseArguments(const std::vector<std::string>& argv, const std::vector<Option>& options,
                    const std::function<void(const std::string&)>& anonymous, const std::string& header) {
  currentArgument = 0;
  auto error = tryParseArguments(argv, options, anonymous);
  if (!error) return;
  std::string program = argv.empty() ? "(?)" : argv[0];
  // -help needs no table entry: the failed lookup arrives here as UnknownOption and only the
  // message is left out. A table that defines -help runs its own action instead.
  auto* unknown = std::get_if<UnknownOption>(&*error);
  if (!(unknown && unknown->option == "-help")) {
    std::string text = errorMessage(program, *error);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  printOptionList(options, header);
  std::exit(2);
}

// Options whose help is empty or begins with '*' are left out of the list but still parse.
void printOptionList(const std::vector<Option>& options, const std::string& header) {
  std::string out = header + "\n";
  for (const Option& o : options)
    if (!o.help.empty() && o.help[0] != '*') out += "  " + o.key + " " + o.help + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void setProcessArguments(int argc, char** argv) { theProcessArguments.assign(argv, argv + argc); }

const std::vector<std::string>& processArguments() { return theProcessArguments; }

}  // namespace Uarg
