// The decoder of a line's error marks, fed the input split into reads
// wherever the input says. Whatever the bytes and the splits, it must give
// what a plain decoder of the whole stream gives, place every error inside
// the data of its own read, and never give more bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "ports/line_status.h"

namespace {

using serial_line::LineError;
using serial_line::LineErrorAt;

// The marks read the simplest way: the whole stream at once, looking
// ahead. An escape cut off by the end of the stream gives nothing.
void ReferenceDecode(const std::string& raw, std::string& data, std::vector<LineErrorAt>& errors) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(raw[i]); };
  std::size_t i = 0;
  while (i < raw.size()) {
    if (at(i) != 0xFF) {
      data.push_back(raw[i++]);
    } else if (i + 1 >= raw.size()) {
      return;
    } else if (at(i + 1) == 0xFF) {
      data.push_back(raw[i]);
      i += 2;
    } else if (at(i + 1) != 0x00) {
      data.push_back(raw[i]);
      data.push_back(raw[i + 1]);
      i += 2;
    } else if (i + 2 >= raw.size()) {
      return;
    } else {
      errors.push_back({data.size(), at(i + 2) == 0 ? LineError::kBreak : LineError::kParity});
      i += 3;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  // Each field is one read; the reads together are the stream.
  fuzz_input::Reader reader(input, size);
  std::vector<std::string> reads;
  std::string stream;
  while (!reader.Done()) {
    reads.push_back(reader.Field());
    stream += reads.back();
  }

  serial_line::LineStatusDecoder decoder;
  std::string data;
  std::vector<LineErrorAt> errors;
  std::size_t rawSoFar = 0;
  for (const std::string& read : reads) {
    const std::size_t before = data.size();
    std::vector<LineErrorAt> found;
    decoder.Decode(reinterpret_cast<const std::uint8_t*>(read.data()), read.size(), data, found);
    rawSoFar += read.size();
    // At most the one 0xFF held back from the read before.
    FUZZ_CHECK(data.size() - before <= read.size() + 1);
    FUZZ_CHECK(data.size() <= rawSoFar);
    FUZZ_CHECK(found.size() <= read.size());
    std::size_t last = 0;
    for (LineErrorAt error : found) {
      FUZZ_CHECK(error.offset >= last);
      FUZZ_CHECK(error.offset <= data.size() - before);
      FUZZ_CHECK(error.error == LineError::kBreak || error.error == LineError::kParity);
      last = error.offset;
      error.offset += before;
      errors.push_back(error);
    }
  }

  std::string expectedData;
  std::vector<LineErrorAt> expectedErrors;
  ReferenceDecode(stream, expectedData, expectedErrors);
  FUZZ_CHECK(data == expectedData);
  FUZZ_CHECK(errors.size() == expectedErrors.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    FUZZ_CHECK(errors[i].offset == expectedErrors[i].offset);
    FUZZ_CHECK(errors[i].error == expectedErrors[i].error);
  }
  return 0;
}
