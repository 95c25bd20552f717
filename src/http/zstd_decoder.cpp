#include "http/zstd_decoder.hpp"

#include <zstd.h>

#include <algorithm>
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

bool ZstdDecoder::feed(std::string_view chunk, std::string& out) {
  if (!error_.empty()) return false;
  if (chunk.empty()) return true;
  ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
  const std::size_t step = ZSTD_DStreamOutSize();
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
      return false;
    }
    produced_ += o.pos;
    if (produced_ > limit_) {
      error_ = str_cat("decoded body is larger than ", limit_, " bytes");
      return false;
    }
    // A call that neither read nor wrote is the check for held-back output after a
    // full buffer. When the frame had ended exactly there, zstd already waits for
    // the next frame's header and says so with a non-zero hint; that hint must not
    // turn a complete frame into a truncated one.
    if (o.pos == 0 && in.pos == in_before) {
      if (in.pos == in.size) break;
      error_ = "zstd decoder made no progress";  // never expected; never loop on it
      return false;
    }
    mid_frame_ = r != 0;
    // A full output buffer may hold back more output even when the input is used up.
    if (in.pos == in.size && o.pos < room) break;
  }
  return true;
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
