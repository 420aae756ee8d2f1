#pragma once

#include <string>

// Catches what this process writes to its standard output (file descriptor
// 1, so also records of logging::Log) between construction and Finish(),
// for unit tests that check log records.
namespace test_support {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();  // puts standard output back if Finish() was not called
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Puts standard output back and returns what was written meanwhile.
  std::string Finish();

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace test_support
