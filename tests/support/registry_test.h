#pragma once

#ifndef __APPLE__

#include <gtest/gtest.h>

#include <optional>

#include "platform/accounting.h"
#include "platform/registry_model.h"
#include "platform/scoped_registry_source.h"

namespace registry_fixture {

// Fails the current test unless every registry handle and value obtained
// since `before` was read has been released exactly once, and no object was
// over-released or used after release.
void ExpectRegistryBalanced(const platform::Accounting& before);

// A test that answers registry calls from a fixture snapshot and checks,
// after the test body, that everything obtained was released exactly once.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every later matching call answers from a copy of `snapshot`.
  void UseRegistry(platform::RegistrySnapshot snapshot);
  // Every later matching call fails.
  void UseFailingRegistry();

 private:
  platform::Accounting before_;
  std::optional<platform::ScopedRegistrySource> source_;
};

}  // namespace registry_fixture

#endif  // __APPLE__
