#pragma once

#include <chrono>
#include <exception>
#include <mutex>
#include <string>

// The process-wide log: one line per record on standard output, flushed at
// once, serialised by one mutex so records from many threads never mix.
namespace logging {

// Writes "[HH:MM:SS.mmm] LEVEL message" (level padded to five) and flushes.
void Log(const char* level, const std::string& message);

// Local time of day with milliseconds, e.g. "09:05:03.007".
std::string Timestamp();

// The time stamp of one clock reading; Timestamp() is this of "now".
std::string FormatTimestamp(std::chrono::system_clock::time_point when);

// The text of a failure as a record shows it: what() for most exceptions;
// for the networking library's system errors, the failed operation and the
// error's message without the library's code and source location suffix.
std::string ErrorText(const std::exception& error);

// The mutex that Log holds while stamping and writing a record.
std::mutex& Mutex();

}  // namespace logging
