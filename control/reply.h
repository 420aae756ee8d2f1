#pragma once

#include <string>
#include <string_view>

namespace portable {

// The serialised reply to one text message of a control connection: what
// Dispatch makes of the parsed request, or "BAD_JSON" when the text is not
// one JSON document or is nested too deeply. Only running out of memory
// escapes.
std::string ReplyText(std::string_view message);

// The same reply written into `reply`, replacing what it held, so that a
// connection can keep one string for all its replies and reuse its memory.
void WriteReplyText(std::string_view message, std::string& reply);

}  // namespace portable
