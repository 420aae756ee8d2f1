#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "ports/serial_line.h"
#include "serial/port_claims.h"

// The requests of a serial connection: reading their fields and opening the
// port they name. Replies use the control channel's envelope.
namespace serial {

// An "open" request's fields.
struct OpenRequest {
  std::string com;
  serial_line::LineSettings settings;
  // Bytes of port data the page may be sent beyond what it has granted
  // back; none: as fast as the connection takes them.
  std::optional<std::uint64_t> readWindow;
};

// A refused request: the error reply's code and message.
struct RequestError {
  std::string code;
  std::string message;
};

// The request's fields, or an INVALID_ARGS error naming the field at fault.
std::variant<OpenRequest, RequestError> ParseOpen(const nlohmann::json& request);
std::variant<serial_line::SignalChange, RequestError> ParseSetSignals(
    const nlohmann::json& request);
// The bytes a "credit" grants.
std::variant<std::uint64_t, RequestError> ParseCredit(const nlohmann::json& request);

// What a "discard" drops: the bytes held for the device (default), those
// held for the page, or both.
struct DiscardRequest {
  bool toDevice = true;
  bool fromDevice = false;
};
std::variant<DiscardRequest, RequestError> ParseDiscard(const nlohmann::json& request);

// A port this connection holds: this process's claim and the line itself.
struct OpenedPort {
  PortClaim claim;
  serial_line::OpenLine line;
};

// Opens `request.com` only when a scan lists it at this moment; otherwise
// PORT_NOT_FOUND, PORT_BUSY or OPEN_FAILED.
std::variant<OpenedPort, RequestError> OpenListedPort(const OpenRequest& request);

// {"status":"ok"} with the request's envelope.
nlohmann::json OkReply(const nlohmann::json& request);
nlohmann::json SignalsReply(const serial_line::InputSignals& signals,
                            const nlohmann::json& request);
nlohmann::json ErrorReply(const RequestError& error, const nlohmann::json& request);

// The system's text for an errno value, e.g. "Permission denied".
std::string SystemText(int error);

}  // namespace serial
