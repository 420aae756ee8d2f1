#include "control/reply.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "control/dispatch.h"
#include "control/nesting_limit.h"

namespace portable {

namespace {

nlohmann::json BadJson(const std::string& message) {
  // Made from an empty object so that nothing of an unreadable request is
  // echoed back.
  return ErrorResponse(nlohmann::json::object(), "BAD_JSON", message);
}

nlohmann::json MakeReply(const std::string& message) {
  // Checked before parsing: the library parses any depth, but copying the
  // "id" into the reply or printing it would recurse once per level.
  if (NestedDeeperThan(message, kMaxRequestDepth)) {
    return BadJson("Request nested deeper than " + std::to_string(kMaxRequestDepth) + " levels");
  }
  try {
    const nlohmann::json request = nlohmann::json::parse(message);
    if (std::optional<nlohmann::json> reply = Dispatch(request)) {
      return std::move(*reply);
    }
    return ErrorResponse(request, "UNKNOWN_COMMAND",
                         "Unrecognized cmd: " + request.at("cmd").get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    return BadJson(e.what());
  }
}

}  // namespace

std::string ReplyText(const std::string& message) {
  // The parser's message quotes the bytes it read last, which may stop in
  // the middle of a multi-byte character ("1\xC3\xA9" gives "last read:
  // '\xC3'"). A strict dump would throw on that byte and end the connection
  // without a reply; replaced by U+FFFD it leaves a valid text message.
  return MakeReply(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace portable
