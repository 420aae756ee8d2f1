/*
 * Turns the JSON requests of a serial connection into checked structs, opens the requested port
 * and builds the replies. Each parser returns either its result or an INVALID_ARGS error, so
 * callers test the variant before using it. ParseOpen checks only the form of a request;
 * OpenListedPort then decides whether that port may be opened and hands back the claim together
 * with the line. No state is kept here between calls.
 */
#include "serial/commands.h"

#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/dispatch.h"
#include "ports/com_port_scanner.h"

namespace serial {

namespace {

RequestError InvalidArgs(std::string message) { return {"INVALID_ARGS", std::move(message)}; }

// A JSON integer in [minimum, maximum]; floats such as 9600.0 are not.
std::optional<std::uint64_t> IntegerIn(const nlohmann::json& value, std::uint64_t minimum,
                                       std::uint64_t maximum) {
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values, and reading one above the int64 maximum as signed would turn it negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number >= minimum && number <= maximum) return number;
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 would otherwise wrap to 18446744073709551615 and pass
    // wherever the maximum is the full 64-bit range.
    if (number >= 0 && static_cast<std::uint64_t>(number) >= minimum &&
        static_cast<std::uint64_t>(number) <= maximum) {
      return static_cast<std::uint64_t>(number);
    }
  }
  return std::nullopt;
}

// A field with one of `choices`, or its default when absent.
template <typename Value>
std::optional<Value> Choice(const nlohmann::json& request, const char* field, Value fallback,
                            const std::vector<std::pair<const char*, Value>>& choices) {
  const auto member = request.find(field);
  if (member == request.end()) return fallback;
  // Only an absent field gets the default; an explicit null is present, is not a string, and is
  // refused.
  if (!member->is_string()) return std::nullopt;
  for (const auto& [name, value] : choices) {
    // The text must match exactly, so "None" is refused where "none" is accepted.
    if (member->get_ref<const std::string&>() == name) return value;
  }
  return std::nullopt;
}

std::optional<int> OneOf(const nlohmann::json& request, const char* field, int fallback, int first,
                         int second) {
  const auto member = request.find(field);
  if (member == request.end()) return fallback;
  // This range only rules out non-integers and large numbers; the comparisons below make the
  // choice. A caller offering a value above 16 would have to widen it.
  const auto number = IntegerIn(*member, 0, 16);
  if (number && (*number == static_cast<std::uint64_t>(first) ||
                 *number == static_cast<std::uint64_t>(second))) {
    return static_cast<int>(*number);
  }
  return std::nullopt;
}

}  // namespace

// Fields are checked in a fixed order and the first bad one ends the parse, so a request with
// several faults reports just one.
std::variant<OpenRequest, RequestError> ParseOpen(const nlohmann::json& request) {
  OpenRequest open;
  const auto com = request.find("com");
  if (com == request.end() || !com->is_string() || com->get_ref<const std::string&>().empty()) {
    return InvalidArgs("'com' must be the path of a listed port");
  }
  open.com = com->get<std::string>();

  const auto baud = request.find("baudRate");
  // There is no default rate: an absent field ends in the same error as 0 or 9600.0.
  const auto rate = baud == request.end()
                        ? std::nullopt
                        : IntegerIn(*baud, 1, std::numeric_limits<std::uint32_t>::max());
  if (!rate) return InvalidArgs("'baudRate' must be a positive integer");
  // The upper bound above makes this narrowing exact; 4294967296 is refused instead of becoming 0.
  open.settings.baudRate = static_cast<std::uint32_t>(*rate);

  const auto dataBits = OneOf(request, "dataBits", 8, 7, 8);
  if (!dataBits) return InvalidArgs("'dataBits' must be 7 or 8");
  open.settings.dataBits = *dataBits;

  const auto stopBits = OneOf(request, "stopBits", 1, 1, 2);
  if (!stopBits) return InvalidArgs("'stopBits' must be 1 or 2");
  open.settings.stopBits = *stopBits;

  using serial_line::Parity;
  const auto parity =
      Choice<Parity>(request, "parity", Parity::kNone,
                     {{"none", Parity::kNone}, {"even", Parity::kEven}, {"odd", Parity::kOdd}});
  if (!parity) return InvalidArgs("'parity' must be \"none\", \"even\" or \"odd\"");
  open.settings.parity = *parity;

  using serial_line::FlowControl;
  const auto flow =
      Choice<FlowControl>(request, "flowControl", FlowControl::kNone,
                          {{"none", FlowControl::kNone}, {"hardware", FlowControl::kHardware}});
  if (!flow) return InvalidArgs("'flowControl' must be \"none\" or \"hardware\"");
  open.settings.flowControl = *flow;

  if (const auto window = request.find("readWindow"); window != request.end()) {
    // An absent field leaves readWindow empty, which means no limit, so a present but invalid
    // value must be an error and not fall through to that meaning.
    open.readWindow = IntegerIn(*window, 1, std::numeric_limits<std::uint64_t>::max());
    if (!open.readWindow) return InvalidArgs("'readWindow' must be a positive integer");
  }
  return open;
}

std::variant<serial_line::SignalChange, RequestError> ParseSetSignals(
    const nlohmann::json& request) {
  serial_line::SignalChange change;
  // The table points into the local `change`, so a field is written only when the request has it.
  // {"break":false} sets breakSignal to false and leaves the other two as they were, which keeps
  // "switch off" distinct from "not mentioned".
  const std::pair<const char*, std::optional<bool>*> fields[] = {
      {"dataTerminalReady", &change.dataTerminalReady},
      {"requestToSend", &change.requestToSend},
      {"break", &change.breakSignal}};
  for (const auto& [name, target] : fields) {
    const auto member = request.find(name);
    if (member == request.end()) continue;
    if (!member->is_boolean()) return InvalidArgs(std::string("'") + name + "' must be a boolean");
    *target = member->get<bool>();
  }
  return change;
}

std::variant<std::uint64_t, RequestError> ParseCredit(const nlohmann::json& request) {
  const auto bytes = request.find("bytes");
  // The field is required, but zero is a valid grant that adds nothing.
  const auto number = bytes == request.end()
                          ? std::nullopt
                          : IntegerIn(*bytes, 0, std::numeric_limits<std::uint64_t>::max());
  if (!number) return InvalidArgs("'bytes' must be a non-negative integer");
  return *number;
}

std::variant<DiscardRequest, RequestError> ParseDiscard(const nlohmann::json& request) {
  DiscardRequest discard;
  // Absent fields keep the struct's defaults, so {"fromDevice":true} alone drops both directions;
  // dropping only the page's side also needs "toDevice":false.
  const std::pair<const char*, bool*> fields[] = {{"toDevice", &discard.toDevice},
                                                  {"fromDevice", &discard.fromDevice}};
  for (const auto& [name, target] : fields) {
    const auto member = request.find(name);
    if (member == request.end()) continue;
    if (!member->is_boolean()) return InvalidArgs(std::string("'") + name + "' must be a boolean");
    *target = member->get<bool>();
  }
  return discard;
}

std::variant<OpenedPort, RequestError> OpenListedPort(const OpenRequest& request) {
  // The only paths ever opened are those a scan lists right now, so a page
  // cannot reach any other file or device through this command.
  bool listed = false;
  for (const ComPortInfo& port : ComPortScanner::Scan("", "")) {
    // The comparison is on the exact path text, so another spelling of the same device, such as a
    // link to it, is not found.
    if (port.com == request.com) {
      listed = true;
      break;
    }
  }
  if (!listed) return RequestError{"PORT_NOT_FOUND", "No listed port is named " + request.com};

  // From here on, each error return destroys the local claim, which frees the path for a later
  // attempt.
  std::optional<PortClaim> claim = PortClaim::Take(request.com);
  if (!claim) return RequestError{"PORT_BUSY", "The port is open on another connection"};

  serial_line::OpenResult opened = serial_line::Open(request.com, request.settings);
  switch (opened.outcome) {
    case serial_line::OpenOutcome::kOpened:
      // The moved-from claim releases nothing. OpenedPort declares the claim before the line, so
      // on destruction the line goes first and the path becomes free last.
      return OpenedPort{std::move(*claim), std::move(opened.line)};
    case serial_line::OpenOutcome::kBusy:
      // The code is the same as for a port claimed within this process; only the message tells the
      // two apart.
      return RequestError{"PORT_BUSY",
                          "The port is in use by another program: " + SystemText(opened.error)};
    case serial_line::OpenOutcome::kFailed:
      break;
  }
  return RequestError{"OPEN_FAILED", SystemText(opened.error)};
}

// The request may be just a saved envelope: the relay answers a waiting drain or signal change
// from the "cmd" and "id" it kept.
nlohmann::json OkReply(const nlohmann::json& request) {
  nlohmann::json reply = nlohmann::json::object();
  reply["status"] = "ok";
  return portable::WithRequestEnvelope(std::move(reply), request);
}

nlohmann::json SignalsReply(const serial_line::InputSignals& signals,
                            const nlohmann::json& request) {
  nlohmann::json reply = nlohmann::json::object();
  reply["status"] = "ok";
  reply["clearToSend"] = signals.clearToSend;
  reply["dataCarrierDetect"] = signals.dataCarrierDetect;
  reply["dataSetReady"] = signals.dataSetReady;
  reply["ringIndicator"] = signals.ringIndicator;
  return portable::WithRequestEnvelope(std::move(reply), request);
}

nlohmann::json ErrorReply(const RequestError& error, const nlohmann::json& request) {
  return portable::ErrorResponse(request, error.code, error.message);
}

std::string SystemText(int error) { return std::generic_category().message(error); }

}  // namespace serial
