#pragma once
// WHATWG Encoding Standard decoding: the label table, decoders that never fail
// (malformed input becomes U+FFFD), the byte-order-mark rule and the charset of a
// content-type value.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::text {

enum class EncodingId : std::uint8_t {
  Utf8,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};

struct Encoding {
  std::string_view name;  // the standard's canonical name, e.g. "windows-1252"
  EncodingId id;
};

// Label -> encoding (case-insensitive, surrounding ASCII white space ignored);
// nullptr for unknown labels.
const Encoding* encoding_for_label(std::string_view label) noexcept;

const Encoding& utf8_encoding() noexcept;

// Decodes bytes with one encoding, without looking at a byte-order mark. Never fails.
std::string decode(std::string_view bytes, const Encoding& encoding);

// The charset label of a content-type header value, or "utf-8" when absent, not
// visible ASCII, or unparsable as a media type.
std::string charset_from_content_type(std::string_view content_type);

// A response body to UTF-8: label lookup (unknown -> UTF-8), byte-order mark rule,
// replacement of malformed sequences. Never fails.
std::string decode_body(std::string_view body, std::string_view charset_label);

}  // namespace qv::text
