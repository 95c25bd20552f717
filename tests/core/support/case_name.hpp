#pragma once
// Names for the rows of value-parameterised tables, built from the rows themselves so
// that `ctest -N` lists something a reader can match to the table and `ctest -R` can
// select, and so that a name never depends on how the row happens to be laid out in
// memory. GoogleTest allows only letters, digits and '_' in a name: every other run of
// printable bytes becomes one '_', and a control or non-ASCII byte is spelt as xHH.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

inline void append_name_part(std::string& out, std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!out.empty() && out.back() != '_') out.push_back('_');
  if (part.empty()) {
    out += "empty";
    return;
  }
  for (const char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (word) {
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7F) {
      if (out.empty() || out.back() != '_') out.push_back('_');
    } else {
      out += 'x';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// The parts joined by '_'; a number is written in decimal.
template <typename... Parts>
std::string case_name(const Parts&... parts) {
  std::string out;
  auto one = [&out](const auto& part) {
    if constexpr (std::integral<std::decay_t<decltype(part)>>)
      append_name_part(out, std::to_string(part));
    else
      append_name_part(out, std::string_view(part));
  };
  (one(parts), ...);
  return out;
}

// The generator for INSTANTIATE_TEST_SUITE_P: `name_of` makes a row's name, usually
// with case_name. Rows whose names come out equal (`BTC/USDT` and `BTC:USDT`) are
// told apart by _2, _3, ... in table order. GoogleTest asks once per test of the
// suite, so the names given are remembered by row; each generator's lambda has its
// own type and so its own memory.
template <typename F>
struct Named {
  F name_of;

  template <typename Info>
  std::string operator()(const Info& info) const {
    static std::vector<std::string> given;
    if (info.index < given.size() && !given[info.index].empty()) return given[info.index];
    const std::string base = name_of(info.param);
    std::string name = base;
    for (int k = 2; std::ranges::find(given, name) != given.end(); ++k) name = base + "_" + std::to_string(k);
    if (given.size() <= info.index) given.resize(info.index + 1);
    given[info.index] = name;
    return name;
  }
};

template <typename F>
Named<F> named(F name_of) {
  return Named<F>{name_of};
}

}  // namespace qv::test
