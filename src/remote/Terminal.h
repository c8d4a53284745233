// Terminal: remote shells that ask questions on their terminal (a password, whether
// to trust an unknown host key) while the program talks to the server through pipes.
//
// Contract:
// - startSession starts the command with the three descriptors as its standard input,
//   output and error, inside a new session whose controlling terminal is a fresh
//   pseudo-terminal with echo off; both sides of that terminal come back.
//   When no pseudo-terminal can be opened it starts a plain child instead (no
//   terminal). The given descriptors stay the caller's; none of the program's other
//   descriptors marked close-on-exec reaches the child.
// - startProcess starts a plain child with the three descriptors in place, searching
//   the executable path; a command that cannot be started is a Util::SystemError.
// - answerPrompts owns the terminal descriptor from then on: a cooperative thread hands
//   every read of terminal output (except a lone "\r\n") to the handler and writes its
//   answer and "\n" back; once the terminal has ended (its shell side closed by the
//   shell and by the caller) or reading or writing fails, the thread ends quietly. It
//   closes the descriptor however it ends (a handler's exception goes on to the event
//   loop).
// - readTerminalInput blocks until the terminal has output; none at its end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Terminal {

struct Session {
  std::optional<int> terminal;  // the program's side of the pseudo-terminal
  // The shell's side, which the program holds open until the session is over (the
  // caller closes it then). A terminal whose shell side nobody holds reads as ended:
  // that happens right after the shell starts, before it opens its terminal, and
  // between two questions of a shell that opens it anew for each; the prompt thread
  // would end before the questions it is there to answer.
  std::optional<int> shellSide;
  pid_t pid = -1;
};

// Answers what the shell wrote to its terminal; the event loop waits while it runs.
using PromptHandler = std::function<std::string(const std::string& text)>;
// What an interface offers when it can ask its user: the handler for one root's shell.
using PromptCallback = std::function<PromptHandler(const std::string& rootName)>;

Session startSession(const std::string& command, const std::vector<std::string>& argv, int in, int out, int err);
pid_t startProcess(const std::string& command, const std::vector<std::string>& argv, int in, int out, int err);

void answerPrompts(int terminal, PromptHandler handler);
std::optional<std::string> readTerminalInput(int terminal);

// For interfaces choosing how to ask the user.
bool isPasswordPrompt(std::string_view text);
bool isHostKeyQuestion(std::string_view text);

}  // namespace Terminal
