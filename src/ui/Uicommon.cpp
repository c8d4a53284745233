#include "ui/Uicommon.h"

#include "startup/ProjectInfo.h"
#include "startup/Util.h"

namespace Uicommon {

namespace {
const std::string n = ProjectInfo::programName;
}

const std::string usageHeader = "Usage: " + n + " [options]\n" + "    or " + n + " root1 root2 [options]\n" +
                                "    or " + n + " profilename [options]\n";

const std::string usageText = usageHeader + "\nOptions: ";

const std::string shortUsageText = usageHeader + "\n" + "For a list of options, type \"" + n + " -help\".\n" +
                                   "For a tutorial on basic usage, type \"" + n + " -doc tutorial\".\n" +
                                   "For other documentation, type \"" + n + " -doc topics\".\n";

std::string describeError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Util::Interrupted&) {
    return "Terminated!";
  } catch (const Util::Fatal& e) {
    return "Fatal error: " + e.text();
  } catch (const Util::Transient& e) {
    return "Error: " + e.text();
  } catch (const std::exception& e) {
    return std::string("Uncaught exception ") + e.what();
  } catch (...) {
    return "Uncaught exception (unknown)";
  }
}

}  // namespace Uicommon
