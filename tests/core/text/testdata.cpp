#include "testdata.hpp"

// Boost.JSON is compiled header-only, once, into this test binary.
#include <boost/json/src.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/ascii.hpp"

namespace qv::text::test {

namespace {

bool surrogate_escape_at(const std::string& s, std::size_t i, char lo, char hi) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
  const char a = qv::ascii::to_lower(s[i + 2]);
  const char b = qv::ascii::to_lower(s[i + 3]);
  return a == 'd' && b >= lo && b <= hi;
}

// Some IDNA cases hold lone surrogates, which JavaScript strings allow and the JSON
// reader rejects; such an input is ill-formed either way, as is U+FFFD for a host.
std::string replace_lone_surrogates(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out.append(s, i, 2);
      ++i;
      continue;
    }
    if (surrogate_escape_at(s, i, '8', 'b')) {
      if (surrogate_escape_at(s, i + 6, 'c', 'f')) {
        out.append(s, i, 12);
        i += 11;
      } else {
        out.append("\\ufffd");
        i += 5;
      }
      continue;
    }
    if (surrogate_escape_at(s, i, 'c', 'f')) {
      out.append("\\ufffd");
      i += 5;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

boost::json::value load_testdata(const std::string& relative) {
  const std::filesystem::path path = std::filesystem::path(QV_TESTDATA_DIR) / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("conformance data missing: " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return boost::json::parse(replace_lone_surrogates(ss.str()));
}

}  // namespace qv::text::test
