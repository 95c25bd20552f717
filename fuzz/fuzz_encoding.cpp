// The encoding decoders: every encoding of the table (chosen by the first byte) on
// the remaining bytes, the body rule with its byte-order marks, and the charset of
// a content-type value. Decoding never fails and always yields UTF-8.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "text/encoding.hpp"

using qv::fuzz::check;

namespace {
constexpr std::array<std::string_view, 40> kLabels = {
    "utf-8",          "ibm866",       "iso-8859-2",   "iso-8859-3",   "iso-8859-4",    "iso-8859-5",   "iso-8859-6",
    "iso-8859-7",     "iso-8859-8",   "iso-8859-8-i", "iso-8859-10",  "iso-8859-13",   "iso-8859-14",  "iso-8859-15",
    "iso-8859-16",    "koi8-r",       "koi8-u",       "macintosh",    "windows-874",   "windows-1250", "windows-1251",
    "windows-1252",   "windows-1253", "windows-1254", "windows-1255", "windows-1256",  "windows-1257", "windows-1258",
    "x-mac-cyrillic", "gbk",          "gb18030",      "big5",         "euc-jp",        "iso-2022-jp",  "shift_jis",
    "euc-kr",         "replacement",  "utf-16be",     "utf-16le",     "x-user-defined"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view label = kLabels[data[0] % kLabels.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto* enc = qv::text::encoding_for_label(label);
  check(enc != nullptr, "every label of the table resolves");
  const std::string out = qv::text::decode(bytes, *enc);
  check(qv::fuzz::valid_utf8(out), "decode yields UTF-8");
  check(qv::fuzz::valid_utf8(qv::text::decode_body(bytes, label)), "decode_body yields UTF-8");
  const std::string charset = qv::text::charset_from_content_type(bytes);
  (void)qv::text::encoding_for_label(charset);
  check(qv::fuzz::valid_utf8(qv::text::decode_body(bytes, charset)), "decode_body with a parsed charset");
  return 0;
}
