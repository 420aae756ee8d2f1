#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace portable {

// The reply to one parsed request, whatever it holds: the command's reply,
// "INVALID_ARGS" for anything but an object with a string "cmd",
// "UNKNOWN_COMMAND" for a name no command has, and "BAD_JSON" for a "vid"
// or "pid" that is not a string. The request is given up: its "cmd" and "id"
// move into the reply. Only running out of memory escapes.
nlohmann::json Dispatch(nlohmann::json request);

// An error reply carrying the request's "cmd" and "id" where it has them.
nlohmann::json ErrorResponse(const nlohmann::json& request, const std::string& code,
                             const std::string& message);

// Copies the request's "cmd" and "id" into the reply.
nlohmann::json WithRequestEnvelope(nlohmann::json reply, const nlohmann::json& request);

}  // namespace portable
