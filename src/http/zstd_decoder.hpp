#pragma once
// Streaming zstd decompression of a response body as it arrives. Concatenated
// frames are accepted (skippable ones too, legacy formats not); a body that ends
// inside a frame is an error. The decoded size is bounded: a small hostile body
// may otherwise expand without end.
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace qv::http {

class ZstdDecoder {
 public:
  explicit ZstdDecoder(std::size_t limit = std::numeric_limits<std::size_t>::max());
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Appends the decompressed bytes of `chunk` to `out`; false on corrupt data or
  // once more than `limit` bytes would come out (the reason is kept in `error()`).
  // Past the limit, at most one byte more than the limit has been appended in all.
  bool feed(std::string_view chunk, std::string& out);
  // True when the input ended on a frame boundary (or no input came at all).
  bool finish();
  [[nodiscard]] const std::string& error() const noexcept { return error_; }

 private:
  bool decode(std::string_view& in, std::string& out);

  struct State;
  std::unique_ptr<State> state_;
  std::size_t limit_;
  std::size_t produced_ = 0;
  bool mid_frame_ = false;
  bool at_frame_start_ = true;
  std::string header_;  // a frame's header, gathered until it is whole
  std::string error_;
};

}  // namespace qv::http
