// Decoding the marks the kernel puts in a line's bytes with PARMRK, and
// telling the kinds of error apart with the driver's counters.
#include "ports/line_status.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using serial_line::LineError;
using serial_line::LineErrorAt;
using serial_line::LineStatusDecoder;

// Each error becomes its name, "@", its offset and a trailing space, so two errors read "break@2
// parity@5 " and an empty list gives "". Expected strings in the tests below must keep that last
// space.
std::string Show(const std::vector<LineErrorAt>& errors) {
  std::string text;
  for (const LineErrorAt& error : errors) {
    text += std::string(serial_line::LineErrorName(error.error)) + "@" +
            std::to_string(error.offset) + " ";
  }
  return text;
}

struct Decoded {
  std::string data;
  std::string errors;  // as Show writes them, offsets from the stream's start
};

// `raw` decoded in the calls that `cuts` (ascending positions) split it into.
Decoded DecodeInPieces(const std::string& raw, const std::vector<std::size_t>& cuts) {
  // One decoder serves all the pieces, because a mark cut between two calls can only be recognised
  // by state kept from the earlier call.
  LineStatusDecoder decoder;
  std::string data;
  std::vector<LineErrorAt> all;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  // The end of `raw` closes the last piece, so with no cuts the loop makes one call over the whole
  // input. A cut at 0 or at the very end adds a call with no bytes.
  ends.push_back(raw.size());
  for (const std::size_t to : ends) {
    // Decode appends to `data`, so its size before the call is where this call's offsets start
    // counting.
    const std::size_t before = data.size();
    std::vector<LineErrorAt> errors;
    decoder.Decode(reinterpret_cast<const std::uint8_t*>(raw.data()) + from, to - from, data,
                   errors);
    for (LineErrorAt error : errors) {
      // Equality is allowed: an error that follows the last byte a call appended has an offset
      // equal to the number of bytes appended.
      EXPECT_LE(error.offset, data.size() - before) << "offset past this call's data";
      // Example: "ab" FF 00 00 "c" cut at 4 gives "ab" from the first call. The second call
      // completes the mark and reports break@0, which becomes break@2 with `before` at 2.
      error.offset += before;
      all.push_back(error);
    }
    from = to;
  }
  return {data, Show(all)};
}

struct DecodeCase {
  std::string raw;
  std::string data;
  std::string errors;
};

// Kept apart from the text that follows it, since a hex escape takes in every hex digit after it:
// "\xFFb" would be one escape, not two characters.
const std::string kFF = "\xFF";
// Built by count, because a string made from the literal "\0" would stop at the terminator and be
// empty.
const std::string kNul(1, '\0');

// FF FF stands for one FF of data, FF 00 00 for a break, and FF 00 followed by another byte for an
// error on that byte, which is dropped. An offset is the number of data bytes decoded before the
// mark.
TEST(LineStatusDecoderTest, DecodesEveryMarkWhereverTheReadsSplitIt) {
  const DecodeCase cases[] = {
      {"", "", ""},
      {"plain bytes", "plain bytes", ""},
      {kFF + kFF, kFF, ""},
      {"a" + kFF + kFF + "b" + kFF + kFF + kFF + kFF, "a" + kFF + "b" + kFF + kFF, ""},
      {kFF + kNul + kNul, "", "break@0 "},
      {"ab" + kFF + kNul + kNul + "c", "abc", "break@2 "},
      // The byte with the error is not data.
      {"a" + kFF + kNul + "x" + "b", "ab", "parity@1 "},
      {kFF + kNul + kFF + "z", "z", "parity@0 "},
      {kFF + kNul + kNul + kFF + kNul + kNul, "", "break@0 break@0 "},
      {kFF + kNul + "x" + kFF + kFF + kFF + kNul + kNul + "end", kFF + "end", "parity@0 break@1 "},
      {kNul + "a" + kNul, kNul + "a" + kNul, ""},
      // Nothing the kernel writes, but not to be lost either.
      {kFF + "A", kFF + "A", ""},
  };
  for (const DecodeCase& c : cases) {
    const Decoded whole = DecodeInPieces(c.raw, {});
    EXPECT_EQ(whole.data, c.data) << testing::PrintToString(c.raw);
    EXPECT_EQ(whole.errors, c.errors) << testing::PrintToString(c.raw);
    // Split in two at every place, and one byte a call.
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 0; cut <= c.raw.size(); ++cut) {
      const Decoded split = DecodeInPieces(c.raw, {cut});
      EXPECT_EQ(split.data, c.data) << testing::PrintToString(c.raw) << " cut at " << cut;
      EXPECT_EQ(split.errors, c.errors) << testing::PrintToString(c.raw) << " cut at " << cut;
      // The two end positions are left out, so the cuts run from 1 to size - 1 and each call gets
      // exactly one byte.
      if (cut > 0 && cut < c.raw.size()) everyByte.push_back(cut);
    }
    const Decoded bytes = DecodeInPieces(c.raw, everyByte);
    EXPECT_EQ(bytes.data, c.data) << testing::PrintToString(c.raw) << " byte by byte";
    EXPECT_EQ(bytes.errors, c.errors) << testing::PrintToString(c.raw) << " byte by byte";
  }
}

TEST(LineStatusDecoderTest, KeepsAnEscapeThatEndsARead) {
  LineStatusDecoder decoder;
  std::string data;
  std::vector<LineErrorAt> errors;
  const std::uint8_t first[] = {'a', 0xFF};
  decoder.Decode(first, sizeof first, data, errors);
  // The closing FF may begin a mark, so it is held back until the next call shows what follows it.
  EXPECT_EQ(data, "a");
  const std::uint8_t second[] = {0xFF, 'b', 0xFF, 0x00};
  // The first FF here completes the held one into a single data FF. The closing FF 00 is again
  // undecided: a third byte must tell a break from a parity error.
  decoder.Decode(second, sizeof second, data, errors);
  EXPECT_EQ(data, "a" + kFF + "b");
  EXPECT_TRUE(errors.empty());
  // This call's offsets count from what it appended, not from `data`.
  const std::uint8_t third[] = {0x00, 'c', 0xFF, 0x00, 'q'};
  decoder.Decode(third, sizeof third, data, errors);
  EXPECT_EQ(data, "a" + kFF + "bc");
  EXPECT_EQ(Show(errors), "break@0 parity@1 ");
}

TEST(LineStatusTest, OnlyLinesWithParityAreMarked) {
  serial_line::LineSettings settings;
  EXPECT_FALSE(serial_line::MarksLineErrors(settings));
  settings.parity = serial_line::Parity::kEven;
  EXPECT_TRUE(serial_line::MarksLineErrors(settings));
  settings.parity = serial_line::Parity::kOdd;
  EXPECT_TRUE(serial_line::MarksLineErrors(settings));
}

// All five arguments have the same type, so a swapped pair would compile; the order is frame,
// parity, breaks, overrun, bufferOverrun.
serial_line::LineCounters Counters(std::uint32_t frame, std::uint32_t parity, std::uint32_t breaks,
                                   std::uint32_t overrun, std::uint32_t bufferOverrun) {
  serial_line::LineCounters counters;
  counters.frame = frame;
  counters.parity = parity;
  counters.breaks = breaks;
  counters.overrun = overrun;
  counters.bufferOverrun = bufferOverrun;
  return counters;
}

// A framing error and a parity error carry the same mark, so only the counters separate them. With
// one of each counted, the earlier mark stays parity and the later one becomes framing. Break
// marks keep their kind.
TEST(LineStatusTest, CountersTellFramingFromParityAndRevealOverruns) {
  const std::vector<LineErrorAt> marked = {
      {1, LineError::kParity}, {3, LineError::kBreak}, {5, LineError::kParity}};
  const struct {
    serial_line::LineCounters delta;
    std::string errors;
  } cases[] = {
      // No counters (macOS, a pseudo-terminal) or none moved: as marked.
      {Counters(0, 0, 0, 0, 0), "parity@1 break@3 parity@5 "},
      {Counters(0, 2, 1, 0, 0), "parity@1 break@3 parity@5 "},
      {Counters(2, 0, 1, 0, 0), "framing@1 break@3 framing@5 "},
      {Counters(1, 1, 1, 0, 0), "parity@1 break@3 framing@5 "},
      // Counts for bytes not read yet do not change the marks read.
      {Counters(5, 0, 0, 0, 0), "framing@1 break@3 framing@5 "},
      // Never marked: one overrun after the read's data, however many.
      {Counters(0, 0, 0, 1, 0), "parity@1 break@3 parity@5 overrun@8 "},
      {Counters(0, 0, 0, 0, 4000), "parity@1 break@3 parity@5 overrun@8 "},
      {Counters(0, 0, 0, 7, 2), "parity@1 break@3 parity@5 overrun@8 "},
  };
  for (const auto& c : cases) {
    // The 8 is the length of the read's data, and so the offset at which an overrun is reported.
    EXPECT_EQ(Show(serial_line::ClassifyLineErrors(marked, 8, c.delta)), c.errors) << c.errors;
  }
  EXPECT_EQ(Show(serial_line::ClassifyLineErrors({}, 0, Counters(0, 0, 0, 1, 0))), "overrun@0 ");
  // Frame, parity and break counts only reclassify marks that are present; without a mark they add
  // no error.
  EXPECT_EQ(Show(serial_line::ClassifyLineErrors({}, 3, Counters(9, 9, 9, 0, 0))), "");
}

// The earlier reading comes first. Unsigned subtraction is modulo 2^32, so 1 - 0xFFFFFFFF gives 2
// and 0x10 - 0xFFFFFFF0 gives 0x20.
TEST(LineStatusTest, CounterDeltasCountAcrossAWrap) {
  const serial_line::LineCounters delta = serial_line::CounterDelta(
      Counters(0xFFFFFFFFu, 10, 0, 0xFFFFFFF0u, 3), Counters(1, 12, 0, 0x10, 3));
  EXPECT_EQ(delta.frame, 2u);
  EXPECT_EQ(delta.parity, 2u);
  EXPECT_EQ(delta.breaks, 0u);
  EXPECT_EQ(delta.overrun, 0x20u);
  EXPECT_EQ(delta.bufferOverrun, 0u);
}

// Counters through the device interface: a driver that has them, and one
// that answers every other call but has none.
class CountingDevice : public serial_line::SerialDevice {
 public:
  // These calls all succeed, while GetLineCounters is not overridden here, so the interface's own
  // default answers for it.
  int GetAttributes(termios&) override { return 0; }
  int SetAttributes(const termios&) override { return 0; }
  int SetCustomSpeed(std::uint32_t) override { return 0; }
  int GetModemBits(int&) override { return 0; }
  int SetModemBits(int) override { return 0; }
  int ClearModemBits(int) override { return 0; }
  int SetBreak(bool) override { return 0; }
};

class CountingDriver : public CountingDevice {
 public:
  int GetLineCounters(serial_line::LineCounters& out) override {
    out = counters;
    return 0;
  }
  // Five different values, so that a field copied into the wrong place shows up in the test.
  serial_line::LineCounters counters = Counters(1, 2, 3, 4, 5);
};

TEST(LineStatusTest, ReadsCountersOnlyFromDriversThatHaveThem) {
  CountingDriver driver;
  serial_line::LineCounters read;
  ASSERT_EQ(serial_line::ReadLineCounters(driver, read), 0);
  EXPECT_EQ(read.frame, 1u);
  EXPECT_EQ(read.parity, 2u);
  EXPECT_EQ(read.breaks, 3u);
  EXPECT_EQ(read.overrun, 4u);
  EXPECT_EQ(read.bufferOverrun, 5u);

  CountingDevice none;
  // Filled with sevens beforehand, so a write to the output on the failing path would be noticed.
  serial_line::LineCounters untouched = Counters(7, 7, 7, 7, 7);
  EXPECT_EQ(serial_line::ReadLineCounters(none, untouched), ENOTTY);
  EXPECT_EQ(untouched.frame, 7u);
}

// Show builds its text from these same names, so changing one also breaks the expected strings in
// the tests above.
TEST(LineStatusTest, NamesEachErrorAsThePageIsTold) {
  EXPECT_STREQ(serial_line::LineErrorName(LineError::kParity), "parity");
  EXPECT_STREQ(serial_line::LineErrorName(LineError::kFraming), "framing");
  EXPECT_STREQ(serial_line::LineErrorName(LineError::kBreak), "break");
  EXPECT_STREQ(serial_line::LineErrorName(LineError::kOverrun), "overrun");
}

}  // namespace
