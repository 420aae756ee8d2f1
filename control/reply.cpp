/*
 * Turns message text into reply text: either ReadRequest's error or Dispatch's result lands in one
 * value, which WriteReply serialises.
 */
#include "control/reply.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "control/dispatch.h"
#include "control/json_teardown.h"
#include "control/request.h"

namespace portable {

void WriteReplyText(std::string_view message, std::string& reply) {
  nlohmann::json request;
  // Matters for a request that was parsed but refused, which never reaches Dispatch.
  const EmptiedOnExit emptied(request);
  nlohmann::json value;
  if (ReadRequest(message, request, value)) {
    value = Dispatch(std::move(request));
  }
  WriteReply(value, reply);
}

std::string ReplyText(std::string_view message) {
  std::string reply;
  WriteReplyText(message, reply);
  return reply;
}

}  // namespace portable
