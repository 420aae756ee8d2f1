/*
 * Compares the object table's totals before and after each test, and swaps the registry source
 * during it.
 */
#include "tests/stand_in/registry_test.h"

#include <utility>

namespace registry_fixture {

void ExpectRegistryBalanced(const stand_in::Accounting& before) {
  const stand_in::Accounting after = stand_in::ReadAccounting();
  // Totals are compared with the earlier reading, not with zero, so objects already live
  // beforehand do not count against this test.
  EXPECT_EQ(after.liveHandles, before.liveHandles) << "registry handles left unreleased";
  EXPECT_EQ(after.liveValues, before.liveValues) << "property values left unreleased";
  EXPECT_EQ(after.faults, before.faults) << "latest fault: " << after.lastFault;
}

void RegistryTest::SetUp() { before_ = stand_in::ReadAccounting(); }

void RegistryTest::TearDown() {
  source_.reset();
  ExpectRegistryBalanced(before_);
}

void RegistryTest::UseRegistry(stand_in::RegistrySnapshot snapshot) {
  // The old source's destructor installs the default, so it must finish before the new one is
  // installed.
  source_.reset();
  source_.emplace(std::move(snapshot));
}

void RegistryTest::UseFailingRegistry() {
  source_.reset();
  source_.emplace(stand_in::FailingRegistrySource());
}

}  // namespace registry_fixture
