// The streaming zstd decoder with a decoded-size bound. The first four bytes choose
// the bound and the piece size; the rest is the body. Fed whole or in pieces, the
// decoder must agree with itself and never write past the bound plus one byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/zstd_decoder.hpp"

using qv::fuzz::check;

namespace {

struct Run {
  bool ok = true;
  std::string out;
};

Run decode(std::string_view body, std::size_t piece, std::size_t limit) {
  qv::http::ZstdDecoder d(limit);
  Run r;
  for (std::size_t at = 0; at < body.size() && r.ok; at += piece) {
    r.ok = d.feed(body.substr(at, piece), r.out);
    check(r.out.size() <= limit + 1, "never more than one byte past the bound");
  }
  if (r.ok) r.ok = d.finish();
  if (r.ok) check(r.out.size() <= limit, "a complete body is within the bound");
  if (!r.ok) check(!d.error().empty(), "a failure says why");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t limit = (std::size_t(data[0]) << 16 | std::size_t(data[1]) << 8) + data[2];  // up to 16 MiB
  const std::size_t piece = std::size_t(data[3]) + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);
  const Run whole = decode(body, body.size() == 0 ? 1 : body.size(), limit);
  const Run pieces = decode(body, piece, limit);
  check(whole.ok == pieces.ok, "the same verdict whole or in pieces");
  if (whole.ok) check(whole.out == pieces.out, "the same output whole or in pieces");
  return 0;
}
