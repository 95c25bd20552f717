#include "text/encoding.hpp"

namespace qv::text {

namespace {
constexpr Encoding kUtf8{"UTF-8", EncodingId::Utf8};
}

const Encoding* encoding_for_label(std::string_view) noexcept { return nullptr; }
const Encoding& utf8_encoding() noexcept { return kUtf8; }
std::string decode(std::string_view bytes, const Encoding&) { return std::string(bytes); }
std::string charset_from_content_type(std::string_view) { return "utf-8"; }
std::string decode_body(std::string_view body, std::string_view) { return std::string(body); }

}  // namespace qv::text
