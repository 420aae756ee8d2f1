#include "control/reply.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "control/dispatch.h"
#include "control/json_teardown.h"
#include "control/json_writer.h"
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

void WriteReplyText(std::string_view message, std::string& reply) {
  // Compact, UTF-8 as is. The parser's error message quotes the bytes it
  // read last, which may stop in the middle of a multi-byte character
  // ("1\xC3\xA9" gives "last read: '\xC3'"); a strict serializer would throw
  // on that byte and end the connection without a reply, so invalid bytes
  // become U+FFFD instead: AppendJson writes what
  // dump(-1, ' ', false, error_handler_t::replace) would.
  nlohmann::json value = MakeReply(message);
  const EmptiedOnExit emptied(value);
  reply.clear();
  AppendJson(value, reply);
}

std::string ReplyText(std::string_view message) {
  std::string reply;
  WriteReplyText(message, reply);
  return reply;
}

}  // namespace portable
