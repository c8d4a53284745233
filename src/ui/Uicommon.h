// Uicommon: logic shared by user interfaces: the usage texts and the description of
// errors shown to the user.
#pragma once

#include <exception>
#include <string>

namespace Uicommon {

extern const std::string usageHeader;
extern const std::string usageText;       // header of the option list
extern const std::string shortUsageText;  // shown when a run is started without roots

// "Terminated!", "Fatal error: ...", "Error: ..." or "Uncaught exception ...".
std::string describeError(std::exception_ptr error);

}  // namespace Uicommon
