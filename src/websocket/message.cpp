/*
 * Renders protocol messages as debug text: byte strings are escaped like a byte literal, close
 * codes are named by value or range, and a close frame's reason is shown with its code. It also
 * wraps the core helpers for UTF-8 validation and lossy decoding.
 */
#include "websocket/message.hpp"

#include "core/utf8.hpp"

#include "core/strcat.hpp"

namespace qv::ws {

std::string render_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b\"";
  // The three extra bytes cover the opening b" and the closing quote; escapes can still grow the
  // string past this.
  out.reserve(bytes.size() + 3);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x00: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Printable ASCII stays as it is. Any other byte becomes two lowercase hex digits: 0xC3
        // gives \xc3 from kHex[0xC] and kHex[0x3], and 0x7F gives \x7f because the printable range
        // ends at 0x7E.
        if (c >= 0x20 && c <= 0x7E) {
          out.push_back(static_cast<char>(c));
        } else {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string close_code_name(std::uint16_t code) {
  switch (code) {
    case 1000: return "Normal";
    case 1001: return "Away";
    case 1002: return "Protocol";
    case 1003: return "Unsupported";
    case 1005: return "Status";
    case 1006: return "Abnormal";
    case 1007: return "Invalid";
    case 1008: return "Policy";
    case 1009: return "Size";
    case 1010: return "Extension";
    case 1011: return "Error";
    case 1012: return "Restart";
    case 1013: return "Again";
    case 1015: return "Tls";
    default: break;
  }
  // Codes without a name fall through to these ranges. 1004 and 1014 are below 1016, so they end
  // as Bad, as do 0 and anything from 5000 up.
  if (code >= 1016 && code <= 2999) return str_cat("Reserved(", code, ")");
  if (code >= 3000 && code <= 3999) return str_cat("Iana(", code, ")");
  if (code >= 4000 && code <= 4999) return str_cat("Library(", code, ")");
  return str_cat("Bad(", code, ")");
}

namespace {
std::string utf8_bytes(std::string_view text) { return str_cat("Utf8Bytes(", render_bytes(text), ")"); }
}  // namespace

std::string render(const ProtocolMessage& m) {
  struct V {
    // Text payloads are shown escaped byte by byte, so non-ASCII UTF-8 appears as \x escapes, not
    // as characters.
    std::string operator()(const Text& t) const { return str_cat("Text(", utf8_bytes(t.payload), ")"); }
    std::string operator()(const Binary& b) const { return str_cat("Binary(", render_bytes(b.payload), ")"); }
    std::string operator()(const Ping& p) const { return str_cat("Ping(", render_bytes(p.payload), ")"); }
    std::string operator()(const Pong& p) const { return str_cat("Pong(", render_bytes(p.payload), ")"); }
    std::string operator()(const Close& c) const {
      if (!c.frame) return "Close(None)";
      return str_cat("Close(Some(CloseFrame { code: ", close_code_name(c.frame->code),
                     ", reason: ", utf8_bytes(c.frame->reason), " }))");
    }
    std::string operator()(const Frame& f) const { return str_cat("Frame(", f.description, ")"); }
  };
  return std::visit(V{}, m);
}

std::string close_text(const std::optional<CloseFrame>& frame) {
  if (!frame) return "No reason";
  // The reason is inserted as stored, without escaping.
  return str_cat(frame->reason, " (", frame->code, ")");
}

bool is_valid_utf8(std::string_view bytes) noexcept { return qv::utf8::is_valid_utf8(bytes); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  qv::utf8::append_replacing(out, bytes);
  return out;
}

}  // namespace qv::ws
