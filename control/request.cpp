#include "control/request.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "control/dispatch.h"
#include "control/json_teardown.h"
#include "control/json_writer.h"
#include "control/nesting_limit.h"

namespace portable {

namespace {

const std::string kCmdKey = "cmd";

nlohmann::json BadJson(const std::string& message) {
  // Made from an empty object so that nothing of an unreadable request is
  // echoed back.
  return ErrorResponse(nlohmann::json::object(), "BAD_JSON", message);
}

}  // namespace

bool ReadRequest(std::string_view message, nlohmann::json& request, nlohmann::json& error) {
  // Checked before parsing: the library parses any depth, but copying the
  // "id" into the reply or printing it would recurse once per level.
  if (NestedDeeperThan(message, kMaxRequestDepth)) {
    error = BadJson("Request nested deeper than " + std::to_string(kMaxRequestDepth) + " levels");
    return false;
  }
  try {
    request = nlohmann::json::parse(message);
  } catch (const nlohmann::json::exception& e) {
    error = BadJson(e.what());
    return false;
  }
  // find() gives end() for anything but an object.
  const auto cmd = request.find(kCmdKey);
  if (cmd == request.end() || !cmd->is_string()) {
    error = NotARequest(request);
    return false;
  }
  return true;
}

const std::string& CommandName(const nlohmann::json& request) {
  return request.find(kCmdKey)->get_ref<const std::string&>();
}

nlohmann::json NotARequest(const nlohmann::json& request) {
  return ErrorResponse(request, "INVALID_ARGS",
                       "Message must be a JSON object with a string 'cmd' field.");
}

nlohmann::json UnknownCommand(const nlohmann::json& request) {
  return ErrorResponse(request, "UNKNOWN_COMMAND", "Unrecognized cmd: " + CommandName(request));
}

void WriteReply(nlohmann::json& reply, std::string& out) {
  // Compact, UTF-8 as is. The parser's error message quotes the bytes it
  // read last, which may stop in the middle of a multi-byte character
  // ("1\xC3\xA9" gives "last read: '\xC3'"); a strict serializer would throw
  // on that byte and end the connection without a reply, so invalid bytes
  // become U+FFFD instead: AppendJson writes what
  // dump(-1, ' ', false, error_handler_t::replace) would.
  const EmptiedOnExit emptied(reply);
  out.clear();
  AppendJson(reply, out);
}

}  // namespace portable
