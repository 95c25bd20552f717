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
bool known_magic(std::string_view four) noexcept {
  std::uint32_t m = 0;
  for (int i = 3; i >= 0; --i) m = (m << 8) | static_cast<unsigned char>(four[static_cast<std::size_t>(i)]);
  return m == ZSTD_MAGICNUMBER || (m & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}
}  // namespace

bool ZstdDecoder::feed(std::string_view chunk, std::string& out) {
  if (!error_.empty()) return false;
  while (!chunk.empty()) {
    if (!at_frame_start_) {
      if (!decode(chunk, out)) return false;
      continue;
    }
    // A frame's first four bytes are held until they show which format it is.
    const std::size_t take = std::min(chunk.size(), 4 - magic_.size());
    magic_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    mid_frame_ = true;
    if (magic_.size() < 4) return true;
    if (!known_magic(magic_)) {
      error_ = "not a zstd frame";
      return false;
    }
    at_frame_start_ = false;
    std::string_view held = magic_;
    const bool ok = decode(held, out);
    magic_.clear();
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
