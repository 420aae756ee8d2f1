/*
 * Keeps one registry source per test and checks the accounting around it: SetUp takes a reading,
 * and TearDown removes the source and compares a second reading with the first.
 */
#ifndef __APPLE__

#include "tests/support/registry_test.h"

#include <utility>

namespace registry_fixture {

void ExpectRegistryBalanced(const platform::Accounting& before) {
  const platform::Accounting after = platform::ReadAccounting();
  EXPECT_EQ(after.liveHandles, before.liveHandles) << "registry handles left unreleased";
  EXPECT_EQ(after.liveValues, before.liveValues) << "property values left unreleased";
  EXPECT_EQ(after.faults, before.faults) << "latest fault: " << after.lastFault;
}

void RegistryTest::SetUp() { before_ = platform::ReadAccounting(); }

void RegistryTest::TearDown() {
  source_.reset();
  ExpectRegistryBalanced(before_);
}

void RegistryTest::UseRegistry(platform::RegistrySnapshot snapshot) {
  // The old source goes first, because only one may be installed at a time.
  source_.reset();
  source_.emplace(std::move(snapshot));
}

void RegistryTest::UseFailingRegistry() {
  source_.reset();
  source_.emplace(platform::FailingRegistrySource());
}

}  // namespace registry_fixture

#endif  // __APPLE__
