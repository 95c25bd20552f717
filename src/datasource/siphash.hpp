#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds): the hash a
// topic is keyed by. Fixed keys make a topic's hash the same in every process,
// so it can be stored or compared across runs.
#include <cstdint>
#include <string_view>

namespace qv::ds {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

  // Streaming: writing "ab" then "c" hashes like writing "abc".
  void write(std::string_view bytes) noexcept;
  void write_u8(std::uint8_t byte) noexcept;
  [[nodiscard]] std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t m) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  unsigned ntail_ = 0;        // how many bytes `tail_` holds (0..7)
  std::uint64_t length_ = 0;  // total bytes written (only the low byte is used)
};

// One-shot SipHash-1-3 of `bytes`.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

}  // namespace qv::ds
