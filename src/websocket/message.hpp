#pragma once
// The protocol message that travels over a connection, and its debug rendering
// (the text Python shows for a Message, and the close-frame text of log lines).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv::ws {

struct CloseFrame {
  std::uint16_t code = 1000;
  std::string reason;  // UTF-8
};

struct Text {
  std::string payload;
};  // UTF-8
struct Binary {
  std::string payload;
};  // raw bytes
struct Ping {
  std::string payload;
};
struct Pong {
  std::string payload;
};
struct Close {
  std::optional<CloseFrame> frame;
};
struct Frame {
  std::string description;
};  // a raw frame; the read side never yields one

using ProtocolMessage = std::variant<Text, Binary, Ping, Pong, Close, Frame>;

// b"..." with the escapes of a byte-string literal.
std::string render_bytes(std::string_view bytes);
// The close code's name: Normal, Away, ..., Reserved(n), Iana(n), Library(n), Bad(n).
std::string close_code_name(std::uint16_t code);
// "Text(Utf8Bytes(b\"hi\"))", "Close(Some(CloseFrame { code: Normal, reason: ... }))", ...
std::string render(const ProtocolMessage& m);
// "bye (1000)" for a frame, "No reason" without one.
std::string close_text(const std::optional<CloseFrame>& frame);
// Bytes as text with invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace qv::ws
