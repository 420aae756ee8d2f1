#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "tests/stand_in/accounting.h"
#include "tests/stand_in/registry_model.h"
#include "tests/stand_in/scoped_registry_source.h"

namespace registry_fixture {

// Fails the current test unless every registry handle and value obtained
// since `before` was read has been released exactly once, and no object was
// over-released or used after release.
void ExpectRegistryBalanced(const stand_in::Accounting& before);

// A test that answers registry calls from a fixture snapshot and checks,
// after the test body, that everything obtained was released exactly once.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every later matching call answers from a copy of `snapshot`.
  void UseRegistry(stand_in::RegistrySnapshot snapshot);
  // Every later matching call fails.
  void UseFailingRegistry();

 private:
  stand_in::Accounting before_;
  std::optional<stand_in::ScopedRegistrySource> source_;
};

}  // namespace registry_fixture
