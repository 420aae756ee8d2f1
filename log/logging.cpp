#include "log/logging.h"

#include <cstdio>
#include <ctime>

#include <boost/system/system_error.hpp>

namespace logging {

std::mutex& Mutex() {
  // Never destroyed: detached connection threads may still log while the
  // process is exiting, and a destroyed mutex would fault them.
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char clock[32] = {};
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  long long millis = (micros / 1000) % 1000;
  if (millis < 0) {
    millis += 1000;
  }
  // Three digits by hand: snprintf would cost more than the rest together,
  // twice on every connection.
  std::string text(clock);
  text += '.';
  text += static_cast<char>('0' + millis / 100);
  text += static_cast<char>('0' + millis / 10 % 10);
  text += static_cast<char>('0' + millis % 10);
  return text;
}

std::string Timestamp() { return FormatTimestamp(std::chrono::system_clock::now()); }

std::string ErrorText(const std::exception& error) {
  std::string text = error.what();
  const auto* const system = dynamic_cast<const boost::system::system_error*>(&error);
  if (system == nullptr) {
    return text;
  }
  // what() is "[operation: ]message [category:value at location]"; the
  // bracketed part tells a reader of the log nothing the message does not.
  const std::string detailed = system->code().what();
  if (text.size() >= detailed.size() &&
      text.compare(text.size() - detailed.size(), detailed.size(), detailed) == 0) {
    text.replace(text.size() - detailed.size(), detailed.size(), system->code().message());
  }
  return text;
}

void Log(const char* level, const std::string& message) {
  std::lock_guard<std::mutex> lock(Mutex());
  const std::string stamp = Timestamp();
  std::fprintf(stdout, "[%s] %-5s %s\n", stamp.c_str(), level, message.c_str());
  std::fflush(stdout);
}

}  // namespace logging
