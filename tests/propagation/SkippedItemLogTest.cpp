// Skipping an item writes the log; a log that cannot be written (a full disk) fails that
// item through its promise, like any other failure, so that a driver starting many
// items at once starts them all and hears of each failure from its promise.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/Common.h"
#include "propagation/Transport.h"
#include "remote/Lwt_unix.h"
#include "startup/Trace.h"
#include "support/TestSupport.h"

namespace {

TEST(SkippedItemLog, ALogThatCannotBeWrittenFailsEachItemThroughItsPromise) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  TestSupport::TempDir dir;
  TestSupport::PrefGuard log(Trace::logPref, true);
  TestSupport::PrefGuard logfile(Trace::logfile, std::string("/dev/full"));
  const Common::Root root1{Common::Local{}, Fspath::localString2fspath(dir / "a")};
  const Common::Root root2{Common::Local{}, Fspath::localString2fspath(dir / "b")};
  std::vector<Common::ReconItemRef> items;
  for (const char* p : {"f", "g", "h"})
    items.push_back(std::make_shared<const Common::ReconItem>(
        Common::ReconItem{Path::fromString(p), Common::CannotSync{"both replicas changed it in different ways"}}));

  // Started as the driver starts them: one after the other, before waiting for any.
  std::vector<Lwt::Promise<void>> started;
  for (size_t i = 0; i < items.size(); ++i) {
    std::optional<Lwt::Promise<void>> p;
    EXPECT_NO_THROW(p = Transport::propagateItem(root1, root2, items[i], static_cast<int>(i) + 1, nullptr));
    if (p) started.push_back(*p);
  }
  ASSERT_EQ(started.size(), items.size());
  for (Lwt::Promise<void>& p : started) {
    std::string error = TestSupport::errorText<Util::Fatal>([&] { Lwt_unix::run_until_resolved(p); });
    EXPECT_EQ(error.rfind("Error in writing the log file", 0), 0u) << error;
  }
}

}  // namespace
