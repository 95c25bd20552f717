#pragma once
// A topic names one data feed of one provider. Its text form is
//   provider "|" endpoint [ "?" key "=" value ( "&" key "=" value )* ]
// e.g. bybit|candle?interval=1m&symbol=BTCUSDT. Nothing is trimmed, decoded or
// case-folded: the text is an identifier, not a URL.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qv::ds {

enum class TopicError {
  MissingEndpoint,  // no "|"
  BadFormat,        // more than one "|"
  InvalidSymbol,    // a candle topic whose symbol does not split into base and quote
};
// The fixed message of each error, the only text a caller gets to tell them apart.
std::string_view display(TopicError e) noexcept;

// Ordered by key bytes (std::string compares as unsigned char), so rendering,
// equality and hashing see one order whatever order the query was written in.
using TopicParams = std::map<std::string, std::string, std::less<>>;

// No invariant is held: a Topic built from fields keeps exactly what it was
// given (empty texts, texts containing "|" or "&"); only `from_str` normalises.
struct Topic {
  std::string provider;
  std::string endpoint;
  TopicParams params;

  // Parses the text form, applying the provider rewrites (CryptoQuant "flow/"
  // paths, exchange-specific candle symbols). All or nothing.
  static std::expected<Topic, TopicError> from_str(std::string_view text);

  // The value of query parameter `key`, or null.
  [[nodiscard]] const std::string* param(std::string_view key) const noexcept;

  // key=value pairs joined by "&" in key order; every trailing "&" removed.
  [[nodiscard]] std::string query_params_str() const;
  // The endpoint, plus "?" and the query when there are parameters.
  [[nodiscard]] std::string endpoint_with_query_params() const;
  // provider "|" endpoint_with_query_params: the text form.
  [[nodiscard]] std::string to_string() const;
  // Topic { provider: "..", endpoint: "..", params: {"k": "v", ..} } with
  // control, unprintable and combining characters escaped as \u{hex}.
  [[nodiscard]] std::string debug_string() const;

  // SipHash-1-3, zero keys, over provider 0xFF endpoint_with_query_params 0xFF,
  // read as signed; -1 becomes -2 (CPython's error value). Stable across
  // processes and runs.
  [[nodiscard]] std::int64_t hash() const noexcept;

  // Decided on the rendered form, not field by field: endpoint "a?b=1" with no
  // parameters equals endpoint "a" with b=1.
  friend bool operator==(const Topic& a, const Topic& b);

  void append_endpoint_with_query_params(std::string& out) const;
};

// Quotes `text` the way the debug form does (double quotes, escapes inside).
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace qv::ds
