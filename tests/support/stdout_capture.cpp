/*
 * Points descriptor 1 at an unnamed temporary file and reads the file back in Finish.
 */
#include "tests/support/stdout_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

StdoutCapture::StdoutCapture() {
  // Text buffered earlier would otherwise end up in the capture.
  std::fflush(stdout);
  char name[] = "/tmp/rigvane-stdout-XXXXXX";
  file_ = ::mkstemp(name);
  if (file_ < 0) {
    throw std::runtime_error("mkstemp failed");
  }
  ::unlink(name);
  saved_ = ::dup(1);
  ::dup2(file_, 1);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  std::string content;
  // Already finished: a second call, or the destructor after Finish, does nothing.
  if (saved_ < 0) {
    return content;
  }
  // Pushes buffered text into the file while descriptor 1 still leads there.
  std::fflush(stdout);
  ::dup2(saved_, 1);
  ::close(saved_);
  saved_ = -1;
  ::lseek(file_, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t got; (got = ::read(file_, chunk, sizeof chunk)) > 0;) {
    content.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(file_);
  file_ = -1;
  return content;
}

}  // namespace test_support
