#pragma once
// Streaming zstd decompression of a response body as it arrives. Concatenated
// frames are accepted; a body that ends inside a frame is an error.
#include <memory>
#include <string>
#include <string_view>

namespace qv::http {

class ZstdDecoder {
 public:
  ZstdDecoder();
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Appends the decompressed bytes of `chunk` to `out`; false on corrupt data (the
  // reason is kept in `error()`).
  bool feed(std::string_view chunk, std::string& out);
  // True when the input ended on a frame boundary (or no input came at all).
  bool finish();
  [[nodiscard]] const std::string& error() const noexcept { return error_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool mid_frame_ = false;
  std::string error_;
};

}  // namespace qv::http
