// Uarg: the command-line parser. Options are "-name", "-name=value" or "-name value";
// every error prints one message and the option list and ends the process with 2.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "startup/Util.h"

namespace Uarg {

struct UnitAction { std::function<void()> f; };
struct SetFlag { bool* flag; };
struct ClearFlag { bool* flag; };
struct BoolValue { std::function<void(bool)> f; };
struct StringValue { std::function<void(const std::string&)> f; };
struct IntValue { std::function<void(int)> f; };
struct FloatValue { std::function<void(double)> f; };
struct RestOfLine { std::function<void(const std::string&)> f; };

using ArgSpec = std::variant<UnitAction, SetFlag, ClearFlag, BoolValue, StringValue, IntValue, FloatValue, RestOfLine>;

// Thrown by an option handler to report a command-line error.
class Bad : public Util::TextError {
 public:
  using TextError::TextError;
};

struct UnknownOption { std::string option; };
struct WrongArgument { std::string option, argument, expected; };
struct MissingArgument { std::string option; };
struct OtherError { std::string text; };
using ArgError = std::variant<UnknownOption, WrongArgument, MissingArgument, OtherError>;

struct Option {
  std::string key;  // "-name"
  ArgSpec spec;
  std::string help;
};

// Index of the word being parsed; reset before each parse.
extern int currentArgument;

// The message of an error, as printed before the option list.
std::string errorMessage(const std::string& program, const ArgError& error);

// Parses argv[1..] against the options. On error: the message on standard error (none
// for "-help"), the option list on standard output, exit 2.
void parseArguments(const std::vector<std::string>& argv, const std::vector<Option>& options,
                    const std::function<void(const std::string&)>& anonymous, const std::string& header);

// The same parse, but the error is returned instead of ending the process.
std::optional<ArgError> tryParseArguments(const std::vector<std::string>& argv, const std::vector<Option>& options,
                                          const std::function<void(const std::string&)>& anonymous);

void printOptionList(const std::vector<Option>& options, const std::string& header);

// The process arguments as given to main; parseArguments callers use them.
void setProcessArguments(int argc, char** argv);
const std::vector<std::string>& processArguments();

}  // namespace Uarg
