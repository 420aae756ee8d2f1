/*
 * Turns raw USB numbers into the id text and interface number a port is listed with.
 */
#include "ports/usb_identity.h"

#include <cstdio>

namespace portable {

std::string UsbIdText(long long number) {
  char text[8];
  // The mask also drops sign bits: -1 gives "ffff".
  std::snprintf(text, sizeof text, "%04llx", static_cast<unsigned long long>(number) & 0xFFFFull);
  return text;
}

std::int32_t PortInterfaceNumber(long long number, std::optional<long long> interfaceClass) {
  constexpr long long kCdcDataClass = 10;
  const bool cdcData = interfaceClass && *interfaceClass == kCdcDataClass && number > 0;
  return static_cast<std::int32_t>(cdcData ? number - 1 : number);
}

}  // namespace portable
