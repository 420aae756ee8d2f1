#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The request envelope both channels share: reading a text message as one
// request, the error replies every command set gives, and writing a reply.
namespace portable {

// Reads one text message as a request. True with `request` an object that
// has a string "cmd"; otherwise false with `error` the reply owed:
// "BAD_JSON" when the text is not one JSON document or is nested more than
// kMaxRequestDepth deep (carrying nothing of the request), "INVALID_ARGS"
// for anything else. Only running out of memory escapes.
bool ReadRequest(std::string_view message, nlohmann::json& request, nlohmann::json& error);

// The "cmd" of a request ReadRequest accepted.
const std::string& CommandName(const nlohmann::json& request);

// "INVALID_ARGS" for a request that is not an object with a string "cmd".
nlohmann::json NotARequest(const nlohmann::json& request);

// "UNKNOWN_COMMAND" naming the request's "cmd".
nlohmann::json UnknownCommand(const nlohmann::json& request);

// Writes `reply` into `out`, replacing what it held, and empties `reply`
// without allocating (see json_teardown.h).
void WriteReply(nlohmann::json& reply, std::string& out);

}  // namespace portable
