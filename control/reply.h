#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace portable {

// The serialised reply to one text message of a control connection: the
// command's reply, "UNKNOWN_COMMAND" for a command name nobody knows, or
// "BAD_JSON" when the text is not one JSON document, is nested too deeply or
// holds a member of the wrong type. Only running out of memory escapes.
std::string ReplyText(const std::string& message);

// ReplyText for one connection's stream of messages. It keeps the JSON
// library's serializer and the output buffer from one reply to the next, so
// a steady stream of requests does not build them anew for every reply.
class ReplyWriter {
 public:
  ReplyWriter();
  ~ReplyWriter();
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // What ReplyText(message) gives; valid until the next call.
  std::string_view Reply(std::string_view message);

  // Gives back the reply buffer when it has grown beyond `keepBytes`.
  void Trim(std::size_t keepBytes);

 private:
  struct Serializer;
  std::unique_ptr<Serializer> serializer_;
};

}  // namespace portable
