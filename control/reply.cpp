#include "control/reply.h"

#include <algorithm>
#include <cstring>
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

// Destroying a JSON object makes the library first move its members into a
// vector of their own, so that deeply nested values cannot overflow the
// stack. For the flat objects of this protocol, emptying the object's map
// first frees the same memory without that allocation and those moves.
class EmptiedOnExit {
 public:
  explicit EmptiedOnExit(nlohmann::json& value) : value_(value) {}
  ~EmptiedOnExit() {
    if (value_.is_object()) {
      value_.get_ref<nlohmann::json::object_t&>().clear();
    }
  }
  EmptiedOnExit(const EmptiedOnExit&) = delete;
  EmptiedOnExit& operator=(const EmptiedOnExit&) = delete;

 private:
  nlohmann::json& value_;
};

nlohmann::json MakeReply(std::string_view message) {
  // Checked before parsing: the library parses any depth, but copying the
  // "id" into the reply or printing it would recurse once per level.
  if (NestedDeeperThan(message, kMaxRequestDepth)) {
    return BadJson("Request nested deeper than " + std::to_string(kMaxRequestDepth) + " levels");
  }
  try {
    nlohmann::json request = nlohmann::json::parse(message);
    const EmptiedOnExit emptied(request);
    // Given up to the reply, but left as it was when there is none.
    if (std::optional<nlohmann::json> reply = Dispatch(std::move(request))) {
      return std::move(*reply);
    }
    return ErrorResponse(request, "UNKNOWN_COMMAND",
                         "Unrecognized cmd: " + request.at("cmd").get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    return BadJson(e.what());
  }
}

// Where the serializer writes: a byte buffer that keeps its capacity from
// one reply to the next. The library's own string sink makes an outlying
// call for every character.
class ByteSink : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char c) override {
    Reserve(1);
    bytes_[size_++] = c;
  }
  void write_characters(const char* s, std::size_t length) override {
    Reserve(length);
    std::memcpy(bytes_.get() + size_, s, length);
    size_ += length;
  }

  void Clear() { size_ = 0; }
  void Trim(std::size_t keepBytes) {
    if (capacity_ > keepBytes) {
      bytes_.reset();
      size_ = 0;
      capacity_ = 0;
    }
  }
  std::string_view Text() const { return std::string_view(bytes_.get(), size_); }

 private:
  void Reserve(std::size_t more) {
    if (capacity_ - size_ >= more) {
      return;
    }
    const std::size_t capacity = std::max(2 * capacity_, size_ + more);
    std::unique_ptr<char[]> bytes(new char[capacity]);
    if (size_ > 0) {
      std::memcpy(bytes.get(), bytes_.get(), size_);
    }
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace

// The serializer that dump() makes for every call, made once: compact, UTF-8
// as is. The parser's error message quotes the bytes it read last, which may
// stop in the middle of a multi-byte character ("1\xC3\xA9" gives "last
// read: '\xC3'"); a strict serializer would throw on that byte and end the
// connection without a reply, so invalid bytes become U+FFFD instead.
struct ReplyWriter::Serializer {
  Serializer()
      : sink(std::make_shared<ByteSink>()),
        serializer(sink, ' ', nlohmann::json::error_handler_t::replace) {}

  std::shared_ptr<ByteSink> sink;
  nlohmann::detail::serializer<nlohmann::json> serializer;
};

ReplyWriter::ReplyWriter() : serializer_(std::make_unique<Serializer>()) {}

ReplyWriter::~ReplyWriter() = default;

std::string_view ReplyWriter::Reply(std::string_view message) {
  nlohmann::json reply = MakeReply(message);
  const EmptiedOnExit emptied(reply);
  ByteSink& sink = *serializer_->sink;
  sink.Clear();
  serializer_->serializer.dump(reply, false, false, 0);
  return sink.Text();
}

void ReplyWriter::Trim(std::size_t keepBytes) { serializer_->sink->Trim(keepBytes); }

std::string ReplyText(const std::string& message) {
  ReplyWriter writer;
  return std::string(writer.Reply(message));
}

}  // namespace portable
