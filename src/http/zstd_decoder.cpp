#include "http/zstd_decoder.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/fault.hpp"
#include "core/strcat.hpp"

namespace qv::http {

struct ZstdDecoder::State {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~State() { ZSTD_freeDCtx(ctx); }
};

ZstdDecoder::ZstdDecoder(std::size_t limit) : state_(std::make_unique<State>()), limit_(limit) {
  QV_EXPECT(state_->ctx != nullptr, "ZSTD_createDCtx failed");
}
ZstdDecoder::~ZstdDecoder() = default;

namespace {
// The content coding is the zstd frame format alone (plus skippable frames). The
// library would also take its pre-1.0 legacy formats, whose streaming decoders
// accept truncated headers as complete frames.
std::uint32_t magic_of(std::string_view four) noexcept {
  std::uint32_t m = 0;
  for (std::size_t i = 4; i-- > 0;) m = (m << 8) | static_cast<unsigned char>(four[i]);
  return m;
}
bool is_skippable(std::uint32_t magic) noexcept {
  return (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

// A zstd frame header's size in bytes, from its first five: the magic, then the
// descriptor byte that says which optional fields follow (RFC 8878, 3.1.1.1).
std::size_t frame_header_size(std::string_view first5) noexcept {
  static constexpr std::size_t kDictIdBytes[] = {0, 1, 2, 4};
  static constexpr std::size_t kContentSizeBytes[] = {0, 2, 4, 8};
  const auto descriptor = static_cast<unsigned char>(first5[4]);
  const unsigned size_flag = descriptor >> 6;
  const bool single_segment = (descriptor & 0x20) != 0;
  const std::size_t content_size = size_flag == 0 && single_segment ? 1 : kContentSizeBytes[size_flag];
  return 5 + (single_segment ? 0 : 1) + kDictIdBytes[descriptor & 3] + content_size;
}
constexpr std::size_t kSkippableHeaderSize = 8;  // magic, then the frame's length
}  // namespace

bool ZstdDecoder::feed(std::string_view chunk, std::string& out) {
  if (!error_.empty()) return false;
  // Gathers the frame header up to `n` bytes; false while the chunk runs short.
  auto gather = [&](std::size_t n) {
    const std::size_t take = std::min(chunk.size(), n - std::min(n, header_.size()));
    header_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    return header_.size() >= n;
  };
  while (!chunk.empty()) {
    if (!at_frame_start_) {
      if (!decode(chunk, out)) return false;
      continue;
    }
    // zstd gets a frame's header in one piece, never split over two calls: given
    // the end of a split header, the library may take the bytes after it for a
    // frame of their own (a skippable one, say) and report the real frame
    // complete with nothing decoded, while the same body in other pieces fails.
    mid_frame_ = true;
    if (!gather(4)) return true;
    const std::uint32_t magic = magic_of(header_);
    if (magic != ZSTD_MAGICNUMBER && !is_skippable(magic)) {
      error_ = "not a zstd frame";
      return false;
    }
    if (is_skippable(magic) ? !gather(kSkippableHeaderSize) : !gather(5) || !gather(frame_header_size(header_)))
      return true;
    at_frame_start_ = false;
    std::string_view held = header_;
    const bool ok = decode(held, out);
    header_.clear();
    if (!ok) return false;
  }
  return true;
}

// Decodes from `in` until it is used up or a frame ends (zstd stops there), and
// removes what was read from `in`.
bool ZstdDecoder::decode(std::string_view& in_view, std::string& out) {
  ZSTD_inBuffer in{in_view.data(), in_view.size(), 0};
  const std::size_t step = ZSTD_DStreamOutSize();
  bool ok = true;
  for (;;) {
    // One byte of room past the limit is enough to tell that the body is too large,
    // so no more than that is ever decoded.
    const std::size_t left = limit_ - produced_;
    const std::size_t room = left < step ? left + 1 : step;
    const std::size_t used = out.size();
    const std::size_t in_before = in.pos;
    if (used + room > out.capacity()) {
      // Grow by doubling, but never past what the bound can still let through: a
      // body near the bound then holds about 1.5 times the bound while it grows,
      // not twice.
      std::size_t want = std::max(out.capacity() * 2, used + room);
      if (left < std::numeric_limits<std::size_t>::max() - used - 1) want = std::min(want, used + left + 1);
      out.reserve(want);
    }
    out.resize(used + room);
    ZSTD_outBuffer o{out.data() + used, room, 0};
    const std::size_t r = ZSTD_decompressStream(state_->ctx, &o, &in);
    out.resize(used + o.pos);
    if (ZSTD_isError(r)) {
      error_ = ZSTD_getErrorName(r);
      ok = false;
      break;
    }
    produced_ += o.pos;
    if (produced_ > limit_) {
      error_ = str_cat("decoded body is larger than ", limit_, " bytes");
      ok = false;
      break;
    }
    if (r == 0) {
      // The frame is complete and flushed; whatever follows starts a new one.
      mid_frame_ = false;
      at_frame_start_ = true;
      break;
    }
    mid_frame_ = true;
    // A call that neither read nor wrote is the check for held-back output after
    // a full buffer: there was none, and zstd waits for more input.
    if (o.pos == 0 && in.pos == in_before) {
      if (in.pos == in.size) break;
      error_ = "zstd decoder made no progress";  // never expected; never loop on it
      ok = false;
      break;
    }
    // A full output buffer may hold back more output even when the input is used up.
    if (in.pos == in.size && o.pos < room) break;
  }
  in_view.remove_prefix(in.pos);
  return ok;
}

bool ZstdDecoder::finish() {
  if (!error_.empty()) return false;
  if (mid_frame_) {
    error_ = "truncated zstd frame";
    return false;
  }
  return true;
}

}  // namespace qv::http
