#pragma once
// The URI of a WebSocket request: the syntax check made when a request is built,
// and the pieces a dial needs.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/header_list.hpp"
#include "websocket/error.hpp"

namespace qv::ws {

// Checks `text` as an HTTP URI reference (absolute URI, origin-form path, authority
// form or "*"). The reason on failure: "empty string", "invalid uri character",
// "invalid scheme", "invalid authority", "invalid port", "invalid format",
// "uri too long", "scheme too long".
std::expected<void, std::string> check_uri(std::string_view text);

using qv::HeaderList;

// The HTTP upgrade request that opens a connection.
struct HandshakeRequest {
  std::string uri;      // as given, for log lines
  bool secure = false;  // wss
  std::string host;     // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string host_header;  // host[:port] as sent in Host
  std::string target;       // path and query, "/" when empty
  HeaderList headers;       // extra headers, validated
};

// Builds the handshake request; failures carry the protocol layer's text
// ("URL error: ...", "HTTP format error: ...") as ConnectFailed.
std::expected<HandshakeRequest, WebsocketError> build_handshake(std::string_view uri, const HeaderList& headers);

}  // namespace qv::ws
