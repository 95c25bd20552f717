// The pickle string reader: accepts only a pickle of one string, whose text must
// be UTF-8, and what it accepts survives a pickle round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "datasource/pickle_string.hpp"
#include "fuzz_support.hpp"

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto text = qv::ds::unpickle_string(in);
  if (text) {
    check(qv::fuzz::valid_utf8(*text), "the text is UTF-8");
    auto again = qv::ds::unpickle_string(qv::ds::pickle_string(*text));
    check(again.has_value() && *again == *text, "round trip");
  }
  return 0;
}
