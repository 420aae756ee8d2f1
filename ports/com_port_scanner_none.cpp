#include "ports/com_port_scanner.h"

// No reader for the serial ports of this system yet: every scan lists none.
std::vector<ComPortInfo> ComPortScanner::Scan(const std::string&, const std::string&) { return {}; }
