#pragma once
// ASCII case folding for protocol text: schemes, hosts, encoding labels, header
// names. Only A-Z fold, whatever locale the process runs under (std::tolower
// follows the C locale, which a host application may have changed).
#include <cstddef>
#include <string_view>

namespace qv::ascii {

constexpr char to_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char to_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

}  // namespace qv::ascii
