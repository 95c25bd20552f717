#pragma once
// quillvane.websocket.Request and the Message family (Message_Ping, Message_Pong,
// Message_Close, Message_Binary, Message_Text), with the conversions to and from
// the protocol message of the connection core.
#include "python/pyref.hpp"

#include <optional>
#include <string>

#include "websocket/message.hpp"
#include "websocket/uri.hpp"

namespace qv::py {

struct RequestValue {
  std::string uri;
  qv::ws::HeaderList headers;
};

PyTypeObject* ws_message_type() noexcept;
PyTypeObject* ws_request_type() noexcept;

// Message -> protocol message. Raises TypeError prefixed for `name` when `obj` is
// not a Message.
std::optional<qv::ws::ProtocolMessage> message_to_protocol(PyObject* obj, const char* name) noexcept;
// Protocol message -> new Message (GIL required). A raw frame is an internal fault.
PyObject* message_from_protocol(qv::ws::ProtocolMessage&& m);
// A copy of a Request argument; TypeError prefixed for `name` when it is not one.
std::optional<RequestValue> request_arg(PyObject* obj, const char* name) noexcept;

}  // namespace qv::py
