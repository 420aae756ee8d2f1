#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace portable {

// Runs one parsed request; no value when "cmd" is a string naming no command.
std::optional<nlohmann::json> Dispatch(const nlohmann::json& request);

// The same for a request that is given up: its "cmd" and "id" move into the
// reply instead of being copied. When no reply comes back (an unknown
// command) or an exception leaves, the request is as it was.
std::optional<nlohmann::json> Dispatch(nlohmann::json&& request);

// An error reply carrying the request's "cmd" and "id" where it has them.
nlohmann::json ErrorResponse(const nlohmann::json& request, const std::string& code,
                             const std::string& message);

// Copies the request's "cmd" and "id" into the reply.
nlohmann::json WithRequestEnvelope(nlohmann::json reply, const nlohmann::json& request);

}  // namespace portable
