#pragma once
// ASCII character classes and case folding for protocol text: schemes, hosts,
// encoding labels, header names, HTTP tokens. Only ASCII counts, whatever locale
// the process runs under (<cctype> follows the C locale, which a host application
// may have changed).
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::ascii {

constexpr char to_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char to_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alnum(char c) noexcept { return is_digit(c) || is_alpha(c); }

// RFC 9110 tchar: the characters of method names, field names and media type parts.
constexpr bool is_tchar(char c) noexcept {
  if (is_alnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// A token: one or more tchar.
constexpr bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (const char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// A header field value we are willing to send: no control character other than
// horizontal tab, and no DEL (a CR or LF would start a header of the caller's own).
constexpr bool is_field_value(std::string_view s) noexcept {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

inline void lower_in_place(std::string& s) noexcept {
  for (char& c : s) c = to_lower(c);
}

// May throw std::bad_alloc.
inline std::string lower(std::string_view s) {
  std::string out(s);
  lower_in_place(out);
  return out;
}

}  // namespace qv::ascii
