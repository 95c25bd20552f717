#include "datasource/topic.hpp"

#include <iterator>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/utf8.hpp"
#include "datasource/siphash.hpp"
#include "datasource/symbol.hpp"

namespace qv::ds {
namespace {

constexpr std::string_view kCandle = "candle";
constexpr std::string_view kSymbolKey = "symbol";

// Query pairs in the order written; a later key replaces an earlier one.
void parse_query(std::string_view query, TopicParams& params) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    // A piece without "=" (a bare flag, or the empty text around "&&") says
    // nothing about a key's value and is dropped.
    if (eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      std::string_view value = piece.substr(eq + 1);
      value = value.substr(0, value.find('='));  // a=b=c reads as a=b
      auto it = params.find(key);
      if (it == params.end()) {
        params.emplace(std::string(key), std::string(value));
      } else {
        it->second.assign(value);
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

// Exchanges spell one instrument differently (BTCUSDT, BTC-USD); normalising here
// makes the same feed written either way one topic.
std::expected<void, TopicError> rewrite_candle_symbol(std::string_view provider, std::string& symbol) {
  const Symbol sym(symbol);
  const auto parts = sym.split();
  if (!parts) return std::unexpected(TopicError::InvalidSymbol);
  const auto [base, quote] = *parts;
  if (provider.find("bybit") != std::string_view::npos || provider.find("binance") != std::string_view::npos) {
    symbol.assign(base);
    symbol.append(quote);
  }
  if (provider.find("coinbase") != std::string_view::npos) {
    symbol.assign(base);
    symbol.push_back('-');
    symbol.append(quote);
  }
  return {};
}

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, std::uint32_t cp) {
  out.append("\\u{");
  int shift = 28;
  while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
  out.push_back('}');
}

// "Printable" by general category: everything except controls, format
// characters, surrogates, private use, unassigned code points and separators
// other than the ASCII space. ICU's u_isprint differs (it counts format and
// private-use characters as printable), so the categories are tested directly.
bool is_printable(UChar32 c) {
  if (c == 0x20) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

}  // namespace

std::string_view display(TopicError e) noexcept {
  switch (e) {
    case TopicError::MissingEndpoint: return "cannot find endpoint in the topic";
    case TopicError::BadFormat: return "topic must be in the '{provider}|{endpoint}' format";
    case TopicError::InvalidSymbol: return "invalid symbol '{symbol}'";
  }
  return "invalid topic";
}

std::expected<Topic, TopicError> Topic::from_str(std::string_view text) {
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos) return std::unexpected(TopicError::MissingEndpoint);
  if (text.find('|', bar + 1) != std::string_view::npos) return std::unexpected(TopicError::BadFormat);

  Topic t;
  t.provider.assign(text.substr(0, bar));
  const std::string_view rest = text.substr(bar + 1);
  const std::size_t qmark = rest.find('?');
  t.endpoint.assign(rest.substr(0, qmark));
  if (qmark != std::string_view::npos) parse_query(rest.substr(qmark + 1), t.params);

  // CryptoQuant accepts both spellings of its flow endpoints; keep one.
  if (t.provider == "cryptoquant") {
    const std::size_t at = t.endpoint.find("flow/");
    if (at != std::string::npos) t.endpoint.replace(at, 5, "flows/");
  }

  if (t.endpoint == kCandle) {
    auto it = t.params.find(kSymbolKey);
    if (it != t.params.end()) {
      if (auto ok = rewrite_candle_symbol(t.provider, it->second); !ok) return std::unexpected(ok.error());
    }
  }
  return t;
}

const std::string* Topic::param(std::string_view key) const noexcept {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

std::string Topic::query_params_str() const {
  std::string out;
  for (const auto& [k, v] : params) {
    out.append(k);
    out.push_back('=');
    out.append(v);
    out.push_back('&');
  }
  // All trailing "&", including any that end the last value.
  while (!out.empty() && out.back() == '&') out.pop_back();
  return out;
}

void Topic::append_endpoint_with_query_params(std::string& out) const {
  out.append(endpoint);
  if (params.empty()) return;
  out.push_back('?');
  const std::size_t start = out.size();
  for (const auto& [k, v] : params) {
    out.append(k);
    out.push_back('=');
    out.append(v);
    out.push_back('&');
  }
  while (out.size() > start && out.back() == '&') out.pop_back();
}

std::string Topic::endpoint_with_query_params() const {
  std::string out;
  append_endpoint_with_query_params(out);
  return out;
}

std::string Topic::to_string() const {
  std::string out;
  out.reserve(provider.size() + endpoint.size() + 1 + params.size() * 16);
  out.append(provider);
  out.push_back('|');
  append_endpoint_with_query_params(out);
  return out;
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Texts reaching here come from Python str and are valid UTF-8; a stray
    // ill-formed sequence is shown as the replacement character.
    if (c < 0) {
      append_unicode_escape(out, qv::utf8::kReplacementCodePoint);
      continue;
    }
    switch (c) {
      case '\\': out.append("\\\\"); continue;
      case '"': out.append("\\\""); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case '\0': out.append("\\0"); continue;
      default: break;
    }
    if ((c >= 0x20 && c < 0x7F) || (c >= 0x80 && !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) && is_printable(c))) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      append_unicode_escape(out, static_cast<std::uint32_t>(c));
    }
  }
  out.push_back('"');
}

std::string Topic::debug_string() const {
  std::string out = "Topic { provider: ";
  append_debug_quoted(out, provider);
  out.append(", endpoint: ");
  append_debug_quoted(out, endpoint);
  out.append(", params: {");
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out.append(", ");
    first = false;
    append_debug_quoted(out, k);
    out.append(": ");
    append_debug_quoted(out, v);
  }
  out.append("} }");
  return out;
}

std::int64_t Topic::hash() const noexcept {
  // Streams the rendered form instead of building it. Every entry renders with
  // an "=", so the trailing-"&" cut never reaches past the last value: all
  // entries but the last hash as k=v&, the last as k=v without its trailing "&".
  SipHasher13 h;
  h.write(provider);
  h.write_u8(0xFF);
  h.write(endpoint);
  if (!params.empty()) {
    h.write_u8('?');
    const auto last = std::prev(params.end());
    for (auto it = params.begin(); it != last; ++it) {
      h.write(it->first);
      h.write_u8('=');
      h.write(it->second);
      h.write_u8('&');
    }
    std::string_view v = last->second;
    while (!v.empty() && v.back() == '&') v.remove_suffix(1);
    h.write(last->first);
    h.write_u8('=');
    h.write(v);
  }
  h.write_u8(0xFF);
  const auto v = static_cast<std::int64_t>(h.finish());
  return v == -1 ? -2 : v;
}

bool operator==(const Topic& a, const Topic& b) {
  if (a.provider != b.provider) return false;
  if (a.params.empty() && b.params.empty()) return a.endpoint == b.endpoint;
  return a.endpoint_with_query_params() == b.endpoint_with_query_params();
}

}  // namespace qv::ds
