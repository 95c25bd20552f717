/*
 * Turns a WebsocketError into its user-facing text, and maps Boost.Asio, SSL, Beast WebSocket and
 * HTTP error codes to the protocol layer's prefixed messages.
 */
#include "websocket/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "core/strcat.hpp"

namespace qv::ws {

std::string WebsocketError::display() const {
  switch (kind) {
    case Kind::SendFailed: return str_cat("Failed sending websocket message: ", detail);
    case Kind::ConnectFailed: return str_cat("Failed to connect: ", detail);
    case Kind::ConnectionRejected: return str_cat("Connection rejected: ", detail);
    case Kind::ConnectionClosed: return str_cat("Connection closed: ", detail);
    case Kind::Unknown: return str_cat("Unknown error: ", detail);
  }
  // Reached only for a kind outside the enumerators, such as one cast from an integer; it reads
  // the same as Unknown.
  return str_cat("Unknown error: ", detail);
}

std::string protocol_error_text(const boost::system::error_code& ec) {
  namespace websocket = boost::beast::websocket;
  namespace http = boost::beast::http;
  // Exact codes are tested before the category checks below. A message_too_big, for example, gives
  // "Space limit exceeded: ..." rather than the general "WebSocket protocol error: ..." of its
  // category.
  if (ec == websocket::error::closed) return "Connection closed normally";
  if (ec == boost::asio::error::eof) return "WebSocket protocol error: Connection reset without closing handshake";
  if (ec.category() == boost::asio::error::get_ssl_category() ||
      ec.category() == boost::asio::ssl::error::get_stream_category())
    return str_cat("TLS error: ", ec.message());
  if (ec == websocket::error::buffer_overflow || ec == websocket::error::message_too_big)
    return str_cat("Space limit exceeded: ", ec.message());
  if (ec == websocket::error::bad_frame_payload) return str_cat("UTF-8 encoding error: ", ec.message());
  // This catches any other Beast WebSocket error. The category comes from a known code of that
  // enum, as does the HTTP one below.
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return str_cat("WebSocket protocol error: ", ec.message());
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
    return str_cat("HTTP format error: ", ec.message());
  return str_cat("IO error: ", ec.message());
}

}  // namespace qv::ws
