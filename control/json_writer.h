#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace portable {

// Appends the compact text of `value` to `out`, byte for byte what
// value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
// gives, without building a string and a serializer per call. Only running
// out of memory escapes.
void AppendJson(const nlohmann::json& value, std::string& out);

}  // namespace portable
