#pragma once

#include <string>

namespace portable {

// The serialised reply to one text message of a control connection: the
// command's reply, "UNKNOWN_COMMAND" for a command name nobody knows, or
// "BAD_JSON" when the text is not one JSON document, is nested too deeply or
// holds a member of the wrong type. Only running out of memory escapes.
std::string ReplyText(const std::string& message);

}  // namespace portable
