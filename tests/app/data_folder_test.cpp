/*
 * Checks which folder app::DataFolder derives from a home directory and an XDG_DATA_HOME value,
 * and when it gives none. The build's platform picks the first rows, the last three apply
 * everywhere, and one loop runs them all.
 */
#include "app/data_folder.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(DataFolderTest, FollowsTheUsersFolders) {
  struct Case {
    const char* home;
    const char* xdgDataHome;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
#ifdef __APPLE__
      {"/Users/ann", nullptr, "/Users/ann/Library/Application Support/RigvaneBridge"},
      {"/Users/ann/", "/elsewhere", "/Users/ann/Library/Application Support/RigvaneBridge"},
#else
      {"/home/ann", nullptr, "/home/ann/.local/share/rigvane-bridge"},
      {"/home/ann/", "", "/home/ann/.local/share/rigvane-bridge"},
      {"/home/ann", "/data/ann", "/data/ann/rigvane-bridge"},
      {nullptr, "/data/ann", "/data/ann/rigvane-bridge"},
      // A relative XDG_DATA_HOME is invalid and ignored.
      {"/home/ann", "data", "/home/ann/.local/share/rigvane-bridge"},
      {nullptr, "data", std::nullopt},
#endif
      // The key never goes where the working directory happens to be.
      {nullptr, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"relative/home", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto folder = app::DataFolder(c.home, c.xdgDataHome);
    // Null must be replaced before it reaches a std::string, and "(unset)" also keeps it apart
    // from an empty value in failure messages.
    const std::string name = std::string(c.home ? c.home : "(unset)") + ", " +
                             (c.xdgDataHome ? c.xdgDataHome : "(unset)");
    // Stops on a mismatch, so that c.expected surely holds a value when it is dereferenced below.
    ASSERT_EQ(folder.has_value(), c.expected.has_value()) << name;
    if (folder) {
      EXPECT_EQ(folder->string(), *c.expected) << name;
    }
  }
}

}  // namespace
