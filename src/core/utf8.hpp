#pragma once
// UTF-8 checks, decoding and encoding used across the module: the URL parser, the body
// decoder, the pickle state reader and the WebSocket text frames. Bodies and
// frames are mostly ASCII JSON, so validation skips eight bytes at a time until it
// meets a byte with the high bit set.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qv::utf8 {

inline constexpr std::uint32_t kReplacementCodePoint = 0xFFFD;
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // its UTF-8

// What a non-ASCII lead byte asks for: how many continuation bytes, and the bounds
// of the first one (as the Encoding Standard's decoder has them). `need` is 0 for a
// byte that cannot start a sequence.
struct Lead {
  std::size_t need;
  unsigned char lo, hi;
};
constexpr Lead classify_lead(unsigned char b) noexcept {
  using u8 = unsigned char;
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b >= 0xE0 && b <= 0xEF) return {2, u8(b == 0xE0 ? 0xA0 : 0x80), u8(b == 0xED ? 0x9F : 0xBF)};
  if (b >= 0xF0 && b <= 0xF4) return {3, u8(b == 0xF0 ? 0x90 : 0x80), u8(b == 0xF4 ? 0x8F : 0xBF)};
  return {0, 0x80, 0xBF};
}

// Length of the longest valid UTF-8 prefix of [p, p + n).
inline std::size_t valid_utf8_prefix(const unsigned char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    // Four words at a time: one test per 32 bytes of ASCII.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const auto [need, lo, hi] = classify_lead(b);
    if (need == 0) return i;
    if (i + need >= n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k <= need; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return i;
    i += need + 1;
  }
  return n;
}

inline bool is_valid_utf8(std::string_view in) noexcept {
  return valid_utf8_prefix(reinterpret_cast<const unsigned char*>(in.data()), in.size()) == in.size();
}

// Reads the code point that starts at `p` and moves `p` past it. Meant for text
// already known to be UTF-8: an ill-formed sequence is not detected, only kept
// from reading past `end`.
inline std::uint32_t next_code_point(const unsigned char*& p, const unsigned char* end) noexcept {
  const unsigned char c = *p++;
  std::uint32_t cp;
  int extra;
  if (c < 0x80) {
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    extra = 1;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    extra = 2;
  } else {
    cp = c & 0x07;
    extra = 3;
  }
  for (int i = 0; i < extra && p < end; ++i, ++p) cp = (cp << 6) | (*p & 0x3F);
  return cp;
}

// Reads the code point at units[i] of UTF-16 text and moves i past it, joining a
// surrogate pair; a lone surrogate stands for itself, as ICU's own iteration reads it.
inline std::uint32_t next_utf16(std::u16string_view units, std::size_t& i) noexcept {
  std::uint32_t cp = units[i++];
  if (cp >= 0xD800 && cp <= 0xDBFF && i < units.size() && units[i] >= 0xDC00 && units[i] <= 0xDFFF)
    cp = 0x10000 + ((cp - 0xD800) << 10) + (std::uint32_t{units[i++]} - 0xDC00);
  return cp;
}

// Appends one code point as UTF-8.
inline void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
                       char(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Appends bytes decoded as UTF-8 to out, one U+FFFD per maximal subpart of an
// ill-formed sequence. Sized once for the worst case (every remaining byte an error),
// so text that is not UTF-8 at all, such as a compressed body, is still one pass.
inline void append_replacing(std::string& out, std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  const std::size_t start = valid_utf8_prefix(p, n);
  const std::size_t base = out.size();
  out.resize_and_overwrite(base + start + 3 * (n - start), [&](char* buf, std::size_t) {
    char* w = buf + base;
    std::memcpy(w, p, start);
    w += start;
    std::size_t i = start;
    while (i < n) {
      const unsigned char b = p[i];
      if (b < 0x80) {
        *w++ = static_cast<char>(b);
        ++i;
        // Back to eight bytes at a time through ASCII runs.
        while (i + 8 <= n) {
          std::uint64_t word;
          std::memcpy(&word, p + i, 8);
          if (word & 0x8080808080808080ull) break;
          std::memcpy(w, &word, 8);
          w += 8;
          i += 8;
        }
        continue;
      }
      const auto [need, lo, hi] = classify_lead(b);
      // Bytes accepted so far: the lead, then continuation bytes while they fit. A
      // complete sequence is copied; otherwise the accepted bytes are the maximal
      // subpart and become one U+FFFD.
      std::size_t seen = 1;
      if (need > 0 && i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi) {
        seen = 2;
        while (seen <= need && i + seen < n && (p[i + seen] & 0xC0) == 0x80) ++seen;
      }
      if (need > 0 && seen == need + 1) {
        for (std::size_t k = 0; k < seen; ++k) w[k] = static_cast<char>(p[i + k]);
        w += seen;
      } else {
        std::memcpy(w, kReplacement, 3);
        w += 3;
      }
      i += seen;
    }
    return static_cast<std::size_t>(w - buf);
  });
}

}  // namespace qv::utf8
