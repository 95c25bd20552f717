/*
 * Builds, at compile time, a 256-entry table that records for each byte which percent-encode sets
 * contain it. It also holds the ASCII class tests and hex helpers that the URL parser and host
 * parser share. Callers pass one set bit to append_encoded, which copies bytes through unless the
 * table marks them, and writes marked bytes as %XX.
 */
#pragma once
// Character classes and percent-encoding shared by the URL parser and its host
// parser.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ascii.hpp"

namespace qv::text::url_detail {

// Character classes and percent-encode sets, as 256-entry tables built at compile
// time: the parser looks one up per input byte.

enum : std::uint8_t {
  kC0 = 1,        // C0 control percent-encode set
  kFragment = 2,  // fragment set
  kQuery = 4,     // query set
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

// The sets nest: C0 lies within every other set, query within special-query and path, and path
// within userinfo, so each test builds on the one before. Fragment adds '`' but not '#', so it
// stands apart from query.
constexpr std::array<std::uint8_t, 256> make_sets() {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    const bool c0 = c < 0x20 || c > 0x7E;
    const bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    const bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    const bool special_query = query || c == '\'';
    const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    const bool userinfo =
        path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
    t[c] = (c0 ? kC0 : 0) | (fragment ? kFragment : 0) | (query ? kQuery : 0) | (special_query ? kSpecialQuery : 0) |
           (path ? kPath : 0) | (userinfo ? kUserinfo : 0);
  }
  return t;
}
inline constexpr auto kSets = make_sets();

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
using qv::ascii::to_lower;
// Assumes c has already passed is_hex; any other byte falls into the uppercase branch.
constexpr int hex_value(char c) { return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10; }

inline void percent_encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Upper-case hex digits, so byte 0x3C '<' becomes "%3C".
  const char enc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
  out.append(enc, 3);
}

inline void append_encoded(std::string& out, char c, std::uint8_t set) {
  const auto u = static_cast<unsigned char>(c);
  if (kSets[u] & set)
    percent_encode_byte(out, u);
  else
    out.push_back(c);
}

inline void append_encoded(std::string& out, std::string_view s, std::uint8_t set) {
  // run marks the start of the bytes not yet copied, so each unencoded stretch goes out in one
  // append rather than byte by byte.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (kSets[u] & set) {
      out.append(s.data() + run, i - run);
      percent_encode_byte(out, u);
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace qv::text::url_detail
