/*
 * Implements SipHash-1-3 as a streaming hasher: bytes gather into a little-endian 64-bit word, and
 * each full word goes through compress. finish pads the last partial word with the length and
 * finalises copies of the state, so writing can continue afterwards.
 */
#include "datasource/siphash.hpp"

#include <bit>

namespace qv::ds {
namespace {

// One SipRound of additions, rotations and xors over the four state words.
inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) noexcept {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write_u8(std::uint8_t byte) noexcept {
  // The n-th byte of a word lands in bits 8n to 8n+7.
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * ntail_);
  ++length_;
  if (++ntail_ == 8) {
    compress(tail_);
    tail_ = 0;
    ntail_ = 0;
  }
}

void SipHasher13::write(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Top up a partial word first, then take whole words straight from the input.
  while (n > 0 && ntail_ != 0) {
    write_u8(*p++);
    --n;
  }
  while (n >= 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | p[k];
    compress(m);
    p += 8;
    n -= 8;
    length_ += 8;
  }
  while (n > 0) {
    write_u8(*p++);
    --n;
  }
}

std::uint64_t SipHasher13::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // Only the low byte of the length survives the shift: after 10 bytes, b holds 10 in its top byte
  // and the two pending bytes below.
  const std::uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace qv::ds
