// Main: module initialisation in its fixed order, and the entry sequence that prints
// information, serves as a server, or starts the interface.
#pragma once

#include <array>
#include <exception>
#include <string>
#include <vector>

namespace Main {

enum class InterfaceKind { Text, Graphic };
// Its values, for the encoding of the `ui` preference.
constexpr auto marshalValues(InterfaceKind) { return std::array{InterfaceKind::Text, InterfaceKind::Graphic}; }

struct InterfaceModule {
  void (*startInterface)(InterfaceKind);  // runs a whole run and ends the process
  InterfaceKind defaultInterface;
};

// Runs every module's init in the fixed order. Registration order decides the order
// of the lists derived from the registry (printers, dumpers), so it must not depend on
// the order in which the linker lays out static objects. Idempotent.
void initModules();

// The names of the modules in initialisation order (those not built yet included).
std::vector<std::string> moduleOrder();

// Lets lower modules name files in the program's directory.
void installProgramDirectory();
void createProgramDirectory();

// The entry sequence; never returns.
[[noreturn]] void run(int argc, char** argv, const InterfaceModule& ui);

// Runs action; any error is described on standard error and the process exits with 1.
[[noreturn]] void failGuarded(std::exception_ptr error);

template <class F>
void runGuarded(F&& action) {
  try {
    action();
  } catch (...) {
    failGuarded(std::current_exception());
  }
}

void init();

}  // namespace Main
