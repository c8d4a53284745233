/*
 * Checks that abort requests make Abort::check throw for the right item ids, and that isAbortError
 * tells that error from similar ones. The requests are process-wide state, so the fixture resets
 * them before and after each test.
 */
#include <exception>
#include <string>

#include "archive/Abort.h"
#include "support/TestSupport.h"

namespace {

class AbortTest : public ::testing::Test {
 protected:
  void SetUp() override { Abort::reset(); }
  void TearDown() override { Abort::reset(); }
};

std::string checkText(int id) {
  return TestSupport::errorText<Util::Transient>([&] { Abort::check(id); });
}

TEST_F(AbortTest, OneItemThenAllThenReset) {
  EXPECT_EQ(checkText(3), "(no error)");
  Abort::file(3);
  EXPECT_EQ(checkText(3), "Aborted");
  EXPECT_EQ(checkText(4), "(no error)");
  Abort::all();
  // Ids 0, 1000 and -1 were never passed to Abort::file, so all() has to reach ids without a
  // request of their own.
  for (int id : {0, 4, 1000, -1}) { EXPECT_EQ(checkText(id), "Aborted") << id; }
  Abort::reset();
  EXPECT_EQ(checkText(3), "(no error)");
  EXPECT_EQ(checkText(4), "(no error)");
}

TEST_F(AbortTest, RecognisesOnlyTheAbortError) {
  Abort::file(1);
  std::exception_ptr aborted;
  try {
    Abort::check(1);
  } catch (...) {
    aborted = std::current_exception();
  }
  EXPECT_TRUE(Abort::isAbortError(aborted));
  // Type and text must both match: first one character too many, then the right text in a Fatal,
  // then a null pointer.
  EXPECT_FALSE(Abort::isAbortError(std::make_exception_ptr(Util::Transient("Aborted!"))));
  EXPECT_FALSE(Abort::isAbortError(std::make_exception_ptr(Util::Fatal("Aborted"))));
  EXPECT_FALSE(Abort::isAbortError(std::exception_ptr()));
  EXPECT_TRUE(Abort::isAbortError(Util::Transient("Aborted")));
}

}  // namespace
