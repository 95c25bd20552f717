#pragma once
// UTF-8 validation and repair shared by the URL parser and the body decoder. Bodies are
// mostly ASCII JSON, so the scan skips eight bytes at a time until it meets a byte with
// the high bit set.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace qv::text::detail {

using qv::utf8::append_code_point;
using qv::utf8::is_valid_utf8;
using qv::utf8::valid_utf8_prefix;

inline constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// Appends bytes decoded as UTF-8 to out, one U+FFFD per maximal subpart of an
// ill-formed sequence. Sized once for the worst case (every remaining byte an error),
// so text that is not UTF-8 at all, such as a compressed body, is still one pass.
inline void append_utf8_replacing(std::string& out, std::string_view in) {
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
      unsigned char lo = 0x80, hi = 0xBF;
      std::size_t need = 0;
      if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      }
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
        std::memcpy(w, kReplacementUtf8, 3);
        w += 3;
      }
      i += seen;
    }
    return static_cast<std::size_t>(w - buf);
  });
}


}  // namespace qv::text::detail
