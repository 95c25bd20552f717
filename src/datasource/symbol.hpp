#pragma once
// A traded instrument's name, held inline: 23 bytes of UTF-8 plus a length byte,
// so copying, comparing and hashing never allocate.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qv::ds {

class Symbol {
 public:
  static constexpr std::size_t kCapacity = 23;

  constexpr Symbol() noexcept = default;
  // Keeps at most the first 23 bytes; a multi-byte character that would be cut in
  // half is dropped whole so the text stays valid UTF-8.
  explicit Symbol(std::string_view text) noexcept;

  [[nodiscard]] std::string_view text() const noexcept { return {data_.data(), len_}; }
  // (base, quote) as views into this symbol's text, or nothing.
  [[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> split() const noexcept;
  // Sum of the code points: order-blind on purpose, equality still tells apart.
  [[nodiscard]] std::uint64_t hash() const noexcept;

  friend bool operator==(const Symbol& a, const Symbol& b) noexcept { return a.text() == b.text(); }

 private:
  std::array<char, kCapacity> data_{};
  std::uint8_t len_ = 0;
};

static_assert(sizeof(Symbol) == 24, "Symbol must stay 24 bytes inline");

// Cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max) noexcept;

}  // namespace qv::ds
