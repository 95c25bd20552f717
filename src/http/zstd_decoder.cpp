#include "http/zstd_decoder.hpp"

#include <zstd.h>

#include "core/fault.hpp"

namespace qv::http {

struct ZstdDecoder::State {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~State() { ZSTD_freeDCtx(ctx); }
};

ZstdDecoder::ZstdDecoder() : state_(std::make_unique<State>()) {
  QV_EXPECT(state_->ctx != nullptr, "ZSTD_createDCtx failed");
}
ZstdDecoder::~ZstdDecoder() = default;

bool ZstdDecoder::feed(std::string_view chunk, std::string& out) {
  if (!error_.empty()) return false;
  if (chunk.empty()) return true;
  ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
  const std::size_t step = ZSTD_DStreamOutSize();
  bool full = false;
  // A full output buffer may hold back more output even when the input is used up.
  do {
    const std::size_t used = out.size();
    out.resize(used + step);
    ZSTD_outBuffer o{out.data() + used, step, 0};
    const std::size_t r = ZSTD_decompressStream(state_->ctx, &o, &in);
    out.resize(used + o.pos);
    if (ZSTD_isError(r)) {
      error_ = ZSTD_getErrorName(r);
      return false;
    }
    mid_frame_ = r != 0;
    full = o.pos == step;
  } while (in.pos < in.size || full);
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
