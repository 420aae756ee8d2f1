#include "endpoint/target.h"

namespace ws_common {

ParsedTarget ParseTarget(const std::string& target) {
  ParsedTarget parsed;
  const std::size_t question = target.find('?');
  parsed.path = target.substr(0, question);
  if (question == std::string::npos) {
    return parsed;
  }

  // Values are kept exactly as sent: the session only tells connections
  // apart in the log, so decoding would gain nothing and could only mislead.
  const std::string query = target.substr(question + 1);
  std::size_t position = 0;
  while (position < query.size()) {
    const std::size_t amp = query.find('&', position);
    const std::size_t end = amp == std::string::npos ? query.size() : amp;
    const std::size_t equals = query.find('=', position);
    if (equals < end && query.compare(position, equals - position, "session") == 0) {
      parsed.session = query.substr(equals + 1, end - equals - 1);
    }
    if (amp == std::string::npos) {
      break;
    }
    position = amp + 1;
  }
  return parsed;
}

}  // namespace ws_common
