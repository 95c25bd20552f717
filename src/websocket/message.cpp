#include "websocket/message.hpp"

#include "core/strcat.hpp"

namespace qv::ws {

std::string render_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b\"";
  out.reserve(bytes.size() + 3);
  for (unsigned char c : bytes) {
    switch (c) {
      case 0x00: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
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
  return str_cat(frame->reason, " (", frame->code, ")");
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_seq(std::string_view s, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_seq(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_seq(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip one maximal invalid prefix: a lead byte and its continuation bytes.
      ++i;
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 &&
             utf8_seq(bytes, i) == 0)
        ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace qv::ws
