#pragma once

#include <cstdint>
#include <optional>
#include <string>

// How a port's USB identity is written, the same whichever system it was
// read from.
namespace portable {

// Exactly four lower-case hexadecimal digits of the low 16 bits ("0403").
std::string UsbIdText(long long number);

// The interface number a user knows a port by: a CDC data interface (class
// 10) reports the number of the control interface just below its own.
std::int32_t PortInterfaceNumber(long long number, std::optional<long long> interfaceClass);

}  // namespace portable
