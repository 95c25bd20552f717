#pragma once
// The WebSocket client's error type and the protocol layer's error texts.
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace qv::ws {

struct WebsocketError {
  enum class Kind { SendFailed, ConnectFailed, ConnectionRejected, ConnectionClosed, Unknown };
  Kind kind;
  std::string detail;
  // What lies behind a text that is shorter than its cause (the address dialled,
  // the certificate check that failed), for a note on the exception; often empty.
  std::string note;

  static WebsocketError send_failed(std::string d) { return {Kind::SendFailed, std::move(d), {}}; }
  static WebsocketError connect_failed(std::string d) { return {Kind::ConnectFailed, std::move(d), {}}; }
  static WebsocketError rejected(std::string d) { return {Kind::ConnectionRejected, std::move(d), {}}; }
  static WebsocketError closed(std::string d) { return {Kind::ConnectionClosed, std::move(d), {}}; }
  static WebsocketError unknown(std::string d) { return {Kind::Unknown, std::move(d), {}}; }

  [[nodiscard]] std::string display() const;
};

// The outgoing queue's refusals.
inline constexpr std::string_view kReceiverGone = "send failed because receiver is gone";
inline constexpr std::string_view kChannelFull = "send failed because channel is full";

// The protocol layer's text for a failure of a socket, TLS or WebSocket operation:
// "IO error: ...", "TLS error: ...", "WebSocket protocol error: ...", ...
std::string protocol_error_text(const boost::system::error_code& ec);

}  // namespace qv::ws
