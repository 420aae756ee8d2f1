#include "control/reply.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "control/dispatch.h"
#include "control/json_teardown.h"
#include "control/nesting_limit.h"

namespace portable {

namespace {

nlohmann::json BadJson(const std::string& message) {
  // Made from an empty object so that nothing of an unreadable request is
  // echoed back.
  return ErrorResponse(nlohmann::json::object(), "BAD_JSON", message);
}

nlohmann::json MakeReply(std::string_view message) {
  // Checked before parsing: the library parses any depth, but copying the
  // "id" into the reply or printing it would recurse once per level.
  if (NestedDeeperThan(message, kMaxRequestDepth)) {
    return BadJson("Request nested deeper than " + std::to_string(kMaxRequestDepth) + " levels");
  }
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(message);
  } catch (const nlohmann::json::exception& e) {
    return BadJson(e.what());
  }
  return Dispatch(std::move(request));
}

}  // namespace

std::string ReplyText(std::string_view message) {
  // Compact, UTF-8 as is. The parser's error message quotes the bytes it
  // read last, which may stop in the middle of a multi-byte character
  // ("1\xC3\xA9" gives "last read: '\xC3'"); a strict serializer would throw
  // on that byte and end the connection without a reply, so invalid bytes
  // become U+FFFD instead.
  nlohmann::json reply = MakeReply(message);
  const EmptiedOnExit emptied(reply);
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace portable
