#pragma once
// The pickle state of Symbol and Topic: one string, pickled.
#include <optional>
#include <string>
#include <string_view>

namespace qv::ds {

// Protocol 3: PROTO 3, BINUNICODE with a 4-byte little-endian length, the UTF-8
// text, STOP. No memo or framing opcodes.
std::string pickle_string(std::string_view text);

// The single string of a pickle stream, or nothing when the bytes are anything
// else. Accepts what CPython's pickler writes for one str under protocols 0 to 5
// (framing and memo opcodes included) and nothing that is not a pickle of one
// string; the text must be valid UTF-8.
std::optional<std::string> unpickle_string(std::string_view bytes);

}  // namespace qv::ds
