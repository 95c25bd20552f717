/*
 * Writes and reads pickles that hold a single string. pickle_string emits one fixed protocol 3
 * layout. unpickle_string walks the bytes in order: an optional PROTO header, an optional FRAME,
 * one text opcode, any memo opcodes, then a STOP that must be the last byte. Any other opcode, a
 * length that runs past the end, or text that is not valid UTF-8 gives nullopt, never a partial
 * result.
 */
#include "datasource/pickle_string.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace qv::ds {
namespace {

constexpr unsigned char PROTO = 0x80, FRAME = 0x95, STOP = '.', BINUNICODE = 'X', SHORT_BINUNICODE = 0x8c,
                        BINUNICODE8 = 0x8d, UNICODE = 'V', PUT = 'p', BINPUT = 'q', LONG_BINPUT = 'r', MEMOIZE = 0x94;

// Protocol 0 writes text as raw-unicode-escape: Latin-1 bytes, with \uXXXX and
// \UXXXXXXXX for everything else (a backslash itself becomes \u005c).
std::optional<std::string> decode_raw_unicode_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
      const std::size_t digits = s[i + 1] == 'u' ? 4 : 8;
      if (i + 2 + digits > s.size()) return std::nullopt;
      std::uint32_t cp = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        const char h = s[i + 2 + k];
        int v = (h >= '0' && h <= '9')   ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (v < 0) return std::nullopt;
        cp = cp * 16 + static_cast<std::uint32_t>(v);
      }
      // Surrogates and values past U+10FFFF cannot be encoded as UTF-8, so they reject the stream.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      qv::utf8::append_code_point(out, cp);
      i += 2 + digits;
    } else {
      // Each other byte is a Latin-1 code point, so 0xE9 becomes the two bytes C3 A9.
      qv::utf8::append_code_point(out, c);
      ++i;
    }
  }
  return out;
}

std::uint64_t read_le(std::string_view s, std::size_t pos, std::size_t n) {
  std::uint64_t v = 0;
  // Little-endian: the bytes 05 00 00 00 read as 5.
  for (std::size_t k = n; k-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[pos + k]);
  return v;
}

}  // namespace

std::string pickle_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  const auto n = static_cast<std::uint32_t>(text.size());
  out += static_cast<char>(PROTO);
  out += '\x03';
  out += static_cast<char>(BINUNICODE);
  // Four length bytes, low byte first, as BINUNICODE reads them.
  for (int k = 0; k < 4; ++k) out += static_cast<char>((n >> (8 * k)) & 0xFF);
  out.append(text);
  out += static_cast<char>(STOP);
  return out;
}

std::optional<std::string> unpickle_string(std::string_view b) {
  std::size_t pos = 0;
  auto left = [&] { return b.size() - pos; };
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(b[at]); };

  if (left() >= 2 && byte(pos) == PROTO) {
    if (byte(pos + 1) > 5) return std::nullopt;
    pos += 2;
  }
  if (left() >= 9 && byte(pos) == FRAME) {
    // The frame length must cover exactly the rest of the stream, since the one string fills the
    // only frame.
    if (read_le(b, pos + 1, 8) != left() - 9) return std::nullopt;
    pos += 9;
  }
  if (left() < 1) return std::nullopt;

  std::optional<std::string> text;
  const unsigned char op = byte(pos++);
  if (op == BINUNICODE || op == SHORT_BINUNICODE || op == BINUNICODE8) {
    // SHORT_BINUNICODE has a 1-byte length, BINUNICODE a 4-byte one, BINUNICODE8 an 8-byte one.
    const std::size_t width = op == SHORT_BINUNICODE ? 1 : op == BINUNICODE ? 4 : 8;
    if (left() < width) return std::nullopt;
    const std::uint64_t n = read_le(b, pos, width);
    pos += width;
    // Compared against what is left rather than added to pos, so a huge length cannot wrap the
    // sum.
    if (n > left()) return std::nullopt;
    std::string_view raw = b.substr(pos, n);
    pos += n;
    if (!qv::utf8::is_valid_utf8(raw)) return std::nullopt;
    text.emplace(raw);
  } else if (op == UNICODE) {
    const std::size_t nl = b.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    text = decode_raw_unicode_escape(b.substr(pos, nl - pos));
    if (!text) return std::nullopt;
    pos = nl + 1;
  } else {
    return std::nullopt;
  }

  // Memo opcodes store the value for later references; with one value there
  // are none, so they are skipped.
  while (left() > 0 && byte(pos) != STOP) {
    const unsigned char m = byte(pos++);
    if (m == MEMOIZE) continue;
    if (m == BINPUT && left() >= 1) {
      pos += 1;
      continue;
    }
    if (m == LONG_BINPUT && left() >= 4) {
      pos += 4;
      continue;
    }
    if (m == PUT) {
      const std::size_t nl = b.find('\n', pos);
      if (nl == std::string_view::npos || nl == pos) return std::nullopt;
      for (std::size_t k = pos; k < nl; ++k)
        if (b[k] < '0' || b[k] > '9') return std::nullopt;
      pos = nl + 1;
      continue;
    }
    return std::nullopt;
  }
  // The loop stops either at STOP or at the end, and only stopping at STOP leaves exactly one
  // byte.
  if (left() != 1) return std::nullopt;  // exactly STOP, nothing after it
  return text;
}

}  // namespace qv::ds
