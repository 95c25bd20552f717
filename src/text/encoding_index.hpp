#pragma once
// The Encoding Standard's index tables as this decoder holds them. They are built on
// first use from ICU's converter tables, corrected where ICU follows another revision
// of a character set than the standard does.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/encoding.hpp"

namespace qv::text::detail {

inline constexpr std::uint32_t kNoCodePoint = 0;  // no index entry holds U+0000

// The code points of bytes 0x80..0xFF of a single-byte encoding (kNoCodePoint where
// the index has no entry).
const std::array<std::uint32_t, 128>& single_byte_index(EncodingId id);

// One entry of a named index ("jis0208", "jis0212", "euc-kr", "gb18030", "big5"), or
// kNoCodePoint; out-of-range pointers have no entry.
std::uint32_t index_code_point(std::string_view index, std::uint32_t pointer);

// The code point of a four-byte gb18030 sequence's pointer, kNoCodePoint when none.
std::uint32_t gb18030_ranges_code_point(std::uint32_t pointer);

// Multi-byte decoders: append the UTF-8 of the decoded text to out.
void decode_gb18030(std::string& out, std::string_view in);
void decode_big5(std::string& out, std::string_view in);
void decode_euc_jp(std::string& out, std::string_view in);
void decode_iso_2022_jp(std::string& out, std::string_view in);
void decode_shift_jis(std::string& out, std::string_view in);
void decode_euc_kr(std::string& out, std::string_view in);

}  // namespace qv::text::detail
