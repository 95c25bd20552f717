/*
 * Builds a Symbol from text cut at a character boundary, splits it into base and quote, and sums
 * its code points as a hash.
 */
#include "datasource/symbol.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace qv::ds {

std::string_view utf8_prefix(std::string_view text, std::size_t max) noexcept {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  // Step back over continuation bytes to the start of the character at `cut`.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

Symbol::Symbol(std::string_view text) noexcept {
  text = utf8_prefix(text, kCapacity);
  std::copy(text.begin(), text.end(), data_.begin());
  len_ = static_cast<std::uint8_t>(text.size());
}

std::optional<std::pair<std::string_view, std::string_view>> Symbol::split() const noexcept {
  const std::string_view t = text();
  const std::size_t sep = t.find_first_of("-/:_");
  // The first of any separator wins: "BTC-USD" gives ("BTC", "USD"), with the separator dropped.
  if (sep != std::string_view::npos) return std::pair{t.substr(0, sep), t.substr(sep + 1)};
  // Longest first; each quote in upper and lower case only.
  static constexpr std::string_view kQuotes[] = {"FDUSD", "fdusd", "USDTM", "usdtm", "USDCM", "usdcm",
                                                 "USDT",  "USDC",  "usdt",  "usdc",  "USD",   "usd"};
  // "BTCFDUSD" also ends with "USD"; testing longer quotes first yields ("BTC", "FDUSD").
  for (std::string_view q : kQuotes) {
    if (t.ends_with(q)) return std::pair{t.substr(0, t.size() - q.size()), t.substr(t.size() - q.size())};
  }
  return std::nullopt;
}

std::uint64_t Symbol::hash() const noexcept {
  std::uint64_t sum = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data());
  const auto* end = p + len_;
  while (p < end) sum += qv::utf8::next_code_point(p, end);
  return sum;
}

}  // namespace qv::ds
