#pragma once

#include <nlohmann/json_fwd.hpp>

#include "ports/com_port_info.h"

namespace portable {

// The port object of a scan reply: all nine keys, null for absent values.
nlohmann::json ComPortToJson(const ComPortInfo& port);

}  // namespace portable
