/*
 * Checks how raw attribute bytes become text, numbers and words, how device names are ordered, and
 * which directory entries can be read as attributes. The value and ordering tests work on strings
 * alone and touch no files. The file tests share a fixture that makes a directory on disk for each
 * test, fills it with real files, links and pipes, and then asks ReadAttribute for them by name.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ports/sysfs/attribute_file.h"
#include "ports/sysfs/attribute_value.h"
#include "ports/sysfs/natural_order.h"

namespace {

namespace fs = std::filesystem;
using portable::sysfs::AttributeDecimal;
using portable::sysfs::AttributeHex;
using portable::sysfs::AttributeText;
using portable::sysfs::IsValidUtf8;

// Text that is not well-formed UTF-8 gives nullopt as a whole, never a repaired string. The bad
// rows cover stray and cut bytes, overlong forms, surrogates and values past U+10FFFF: f4 90 80 80
// would be U+110000.
TEST(AttributeValueTest, TextDropsExactlyOneTrailingNewline) {
  const struct {
    // The row with a NUL inside passes explicit lengths, 11 bytes raw and 10 expected; built from
    // a plain literal, both strings would end at "nul".
    std::string raw;
    // An empty string is a value of its own here: a blank attribute gives "", while nullopt means
    // there is no usable text.
    std::optional<std::string> text;
  } cases[] = {
      {"FTDI\n", "FTDI"},
      {"FTDI", "FTDI"},
      {"", ""},
      {"\n", ""},
      {"two\n\n", "two\n"},
      {"  spaced \t\n", "  spaced \t"},
      {std::string("nul\0inside\n", 11), std::string("nul\0inside", 10)},
      {"M\xc3\xbcller \xc3\x89lectronique\n", "M\xc3\xbcller \xc3\x89lectronique"},
      {"\xe2\x82\xac \xf0\x9f\x94\x8c\n", "\xe2\x82\xac \xf0\x9f\x94\x8c"},
      {"Serial\xff\xfe\n", std::nullopt},
      {"latin1 M\xfcller\n", std::nullopt},
      {"cut \xc3", std::nullopt},
      {"overlong \xc0\xaf", std::nullopt},
      {"overlong \xe0\x80\xaf", std::nullopt},
      {"surrogate \xed\xa0\x80", std::nullopt},
      {"too high \xf4\x90\x80\x80", std::nullopt},
      {"stray \x80", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttributeText(c.raw), c.text) << "raw: " << c.raw;
  }
  EXPECT_EQ(AttributeText(std::nullopt), std::nullopt);
}

// Apart from one trailing newline, a sign, prefix, space or other stray byte spoils the whole
// number. Both bases read the same bytes, so "0403" is 0x403 (1027) in hex and 403 in decimal.
// Values past INT64_MAX are refused, not wrapped: "8000000000000000" is 2^63 in hex and too large,
// but fits as decimal.
TEST(AttributeValueTest, NumbersAreDigitsOnly) {
  const struct {
    std::string raw;
    std::optional<std::int64_t> hex;
    std::optional<std::int64_t> decimal;
  } cases[] = {
      {"0a\n", 10, std::nullopt},
      {"0403\n", 0x403, 403},
      {"FFFF\n", 0xffff, std::nullopt},
      {"00\n", 0, 0},
      {"4\n", 4, 4},
      {"4", 4, 4},
      {"", std::nullopt, std::nullopt},
      {"\n", std::nullopt, std::nullopt},
      {" 0\n", std::nullopt, std::nullopt},
      {"0x10\n", std::nullopt, std::nullopt},
      {"-1\n", std::nullopt, std::nullopt},
      {"12\n\n", std::nullopt, std::nullopt},
      {"7fffffffffffffff", INT64_MAX, std::nullopt},
      {"8000000000000000", std::nullopt, 8000000000000000},
      {"9223372036854775807", std::nullopt, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttributeHex(c.raw), c.hex) << "raw: " << c.raw;
    EXPECT_EQ(AttributeDecimal(c.raw), c.decimal) << "raw: " << c.raw;
  }
  EXPECT_EQ(AttributeHex(std::nullopt), std::nullopt);
}

// Runs of blanks, tabs and newlines make no empty words. Unlike AttributeText, the splitter keeps
// bytes that are not UTF-8.
TEST(AttributeValueTest, WordsAreSplitAtWhiteSpace) {
  using Words = std::vector<std::string>;
  const struct {
    std::string raw;
    Words words;
  } cases[] = {
      {"tty0 ttyS0\n", {"tty0", "ttyS0"}},
      {"ttyS0\n", {"ttyS0"}},
      {"ttyS0", {"ttyS0"}},
      {"", {}},
      {"\n", {}},
      {"  ttyUSB0\t ttyS1  tty0 \n\n", {"ttyUSB0", "ttyS1", "tty0"}},
      {"ttyS\xff", {"ttyS\xff"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portable::sysfs::AttributeWords(c.raw), c.words) << "raw: " << c.raw;
  }
  EXPECT_EQ(portable::sysfs::AttributeWords(std::nullopt), Words{});
}

// Digit runs count as numbers, so ttyUSB9 sorts before ttyUSB10. Names of equal value still get a
// fixed order: ttyS01 comes before ttyS1.
TEST(NaturalOrderTest, SortsNumbersInNamesByValue) {
  std::vector<std::string> names = {"ttyUSB10", "ttyS1",   "ttyUSB2", "ttyACM0", "ttyUSB1",
                                    "ttyS10",   "ttyUSB",  "ttyS01",  "ttyAMA0", "rfcomm0",
                                    "ttyUSB0",  "ttyUSB9", "tty",     "ttyS0",   "ttyUSB100"};
  std::sort(names.begin(), names.end(), portable::sysfs::NaturalLess);
  const std::vector<std::string> expected = {
      "rfcomm0", "tty",     "ttyACM0", "ttyAMA0", "ttyS0",   "ttyS01",   "ttyS1",    "ttyS10",
      "ttyUSB",  "ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB9", "ttyUSB10", "ttyUSB100"};
  EXPECT_EQ(names, expected);
  // Longer runs than any integer holds still compare by value.
  EXPECT_TRUE(portable::sysfs::NaturalLess("a99999999999999999999", "a100000000000000000000"));
  // std::sort needs a strict ordering, in which no name is less than itself.
  EXPECT_FALSE(portable::sysfs::NaturalLess("ttyS1", "ttyS1"));
}

class AttributeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("attribute-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same process id would make create_symlink and
    // mkfifo fail on existing names.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, so the bytes are flushed and the file closed before the statement
  // ends and a Read can follow.
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::optional<std::string> Read(const std::string& name) {
    return portable::sysfs::ReadAttribute(dir_, name);
  }

  fs::path dir_;
};

// The limit is inclusive, and the newline is still there in the result: trimming is left to the
// value parsers.
TEST_F(AttributeFileTest, ReadsWholeAttributesUpToAPage) {
  const std::string page(portable::sysfs::kMaxAttributeSize, 'x');
  Write("page", page);
  Write("product", "A long product name that is still an attribute\n");
  Write("empty", "");
  EXPECT_EQ(Read("page"), page);
  EXPECT_EQ(Read("product"), "A long product name that is still an attribute\n");
  EXPECT_EQ(Read("empty"), "");
}

// One byte over the limit refuses the file instead of cutting it short. The link is refused
// although its target is a regular file in the same directory.
TEST_F(AttributeFileTest, RefusesWhatNoAttributeIs) {
  Write("huge", std::string(portable::sysfs::kMaxAttributeSize + 1, 'x'));
  Write("target", "secret\n");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_directory(dir_ / "directory");
  // Nothing opens the pipe for writing, so a plain blocking open for reading would hang here. The
  // assertion matters because a pipe that was never made would read as nullopt too, and the check
  // below would prove nothing.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  for (const char* name : {"huge", "link", "directory", "pipe", "missing"}) {
    EXPECT_EQ(Read(name), std::nullopt) << name;
  }
}

}  // namespace
