#include "text/url.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "support/case_name.hpp"
#include "testdata.hpp"

namespace qv::text {
namespace {

using test::load_testdata;

std::string str(const boost::json::value& v) { return std::string(v.as_string().c_str(), v.as_string().size()); }

std::string port_text(const Url& u) { return u.port() ? std::to_string(*u.port()) : std::string(); }

// Every case of the web-platform-tests URL parser table: the serialisation and each
// getter, or a failure.
TEST(UrlConformance, UrlTestData) {
  auto data = load_testdata("wpt-url/urltestdata.json");
  int cases = 0, failed = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.as_object();
    ++cases;
    const std::string input = str(o.at("input"));
    std::optional<Url> base;
    if (o.contains("base") && !o.at("base").is_null()) {
      auto b = parse_url(str(o.at("base")));
      ASSERT_TRUE(b.has_value()) << "base of " << input;
      base = *b;
    }
    auto got = parse_url(input, base ? &*base : nullptr);
    const std::string where = "input <" + input + "> base <" + (base ? base->href : "null") + ">";
    if (o.contains("failure")) {
      EXPECT_FALSE(got.has_value()) << where << " gave " << (got ? got->href : "");
      failed += got.has_value();
      continue;
    }
    if (!got) {
      ADD_FAILURE() << where << " failed: " << display(got.error());
      ++failed;
      continue;
    }
    const Url& u = *got;
    const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    EXPECT_EQ(u.href, str(o.at("href"))) << where;
    EXPECT_EQ(u.protocol(), str(o.at("protocol"))) << where;
    EXPECT_EQ(u.username(), str(o.at("username"))) << where;
    EXPECT_EQ(u.password(), str(o.at("password"))) << where;
    EXPECT_EQ(u.host_with_port(), str(o.at("host"))) << where;
    EXPECT_EQ(u.host(), str(o.at("hostname"))) << where;
    EXPECT_EQ(port_text(u), str(o.at("port"))) << where;
    EXPECT_EQ(u.pathname(), str(o.at("pathname"))) << where;
    EXPECT_EQ(u.search(), str(o.at("search"))) << where;
    EXPECT_EQ(u.hash(), str(o.at("hash"))) << where;
    if (o.contains("origin")) {
      EXPECT_EQ(u.origin(), str(o.at("origin"))) << where;
    }
    const int after = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    failed += after != before;

    // The serialisation is a fixed point of the parser.
    auto again = parse_url(u.href);
    ASSERT_TRUE(again.has_value()) << where;
    EXPECT_EQ(again->href, u.href) << where;
  }
  EXPECT_GT(cases, 800);
  std::cout << "urltestdata: " << cases - failed << " of " << cases << " cases pass\n";
}

// Host to ASCII cases, checked through a whole URL as browsers do.
TEST(UrlConformance, ToAscii) {
  auto data = load_testdata("wpt-url/toascii.json");
  int cases = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.as_object();
    ++cases;
    const std::string input = str(o.at("input"));
    for (const std::string& prefix : {std::string("https://"), std::string("http://a:b@")}) {
      auto got = parse_url(prefix + input + "/x");
      if (o.at("output").is_null()) {
        EXPECT_FALSE(got.has_value()) << input << " gave " << (got ? got->href : "");
      } else {
        if (!got) {
          ADD_FAILURE() << input << ": " << display(got.error());
          continue;
        }
        EXPECT_EQ(got->host(), str(o.at("output"))) << input;
        EXPECT_EQ(got->pathname(), "/x") << input;
      }
    }
  }
  EXPECT_GT(cases, 50);
}

// Each failure of the parser has its own message; the client passes them on unchanged.
struct ErrorCase {
  std::string input;
  UrlError error;
  std::string message;
};

class UrlErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UrlErrors, MessageOfEachFailure) {
  const auto& c = GetParam();
  auto got = parse_url(c.input);
  ASSERT_FALSE(got.has_value()) << c.input << " gave " << got->href;
  EXPECT_EQ(got.error(), c.error) << c.input;
  EXPECT_EQ(display(got.error()), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlErrors,
    ::testing::Values(ErrorCase{"", UrlError::RelativeUrlWithoutBase, "relative URL without a base"},
                      ErrorCase{"api.bybit.com/v5/market/time", UrlError::RelativeUrlWithoutBase,
                                "relative URL without a base"},
                      ErrorCase{"/v5/market/time", UrlError::RelativeUrlWithoutBase, "relative URL without a base"},
                      ErrorCase{"https://", UrlError::EmptyHost, "empty host"},
                      ErrorCase{"https://user@/x", UrlError::EmptyHost, "empty host"},
                      ErrorCase{"https://:443/", UrlError::EmptyHost, "empty host"},
                      ErrorCase{"https://xn--a.\xC3\x9F/", UrlError::IdnaError, "invalid international domain name"},
                      ErrorCase{"https://\xEF\xBF\xBD.com/", UrlError::IdnaError, "invalid international domain name"},
                      ErrorCase{"https://%ff.com/", UrlError::IdnaError, "invalid international domain name"},
                      ErrorCase{"https://example.com:70000/", UrlError::InvalidPort, "invalid port number"},
                      ErrorCase{"https://example.com:8o/", UrlError::InvalidPort, "invalid port number"},
                      ErrorCase{"http://256.0.0.1/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
                      ErrorCase{"http://1.2.3.4.5/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
                      ErrorCase{"http://0x100000000/", UrlError::InvalidIpv4Address, "invalid IPv4 address"},
                      ErrorCase{"http://[::1/", UrlError::InvalidIpv6Address, "invalid IPv6 address"},
                      ErrorCase{"http://[1:2:3:4:5:6:7:8:9]/", UrlError::InvalidIpv6Address, "invalid IPv6 address"},
                      ErrorCase{"http://[::1.2.3.256]/", UrlError::InvalidIpv6Address, "invalid IPv6 address"},
                      ErrorCase{"http://a<b/", UrlError::InvalidDomainCharacter, "invalid domain character"},
                      ErrorCase{"http://a%25b/", UrlError::InvalidDomainCharacter, "invalid domain character"},
                      ErrorCase{"sc://a^b/", UrlError::InvalidDomainCharacter, "invalid domain character"}),
    qv::test::named([](const ErrorCase& c) { return qv::test::case_name(c.input); }));

TEST(UrlErrors, LongerThanTheCeilingOverflows) {
  // The real ceiling is 4 GiB; a smaller one exercises the same check.
  const std::string url = "https://api.bybit.com/v5/market/kline?symbol=BTCUSDT";
  EXPECT_TRUE(parse_url(url, nullptr, url.size()).has_value());
  auto got = parse_url(url, nullptr, url.size() - 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), UrlError::Overflow);
  EXPECT_EQ(display(got.error()), "URLs more than 4 GB are not supported");
  // Growth by percent-encoding counts too: 20 spaces become 60 bytes.
  auto grown = parse_url("https://a/" + std::string(20, ' ') + "x", nullptr, 40);
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error(), UrlError::Overflow);
}

// What the HTTP client reads from a parsed request URL.
TEST(UrlParts, RequestUrlComponents) {
  auto u = parse_url("HTTPS://User:P%40ss@API.Bybit.COM:8443/v5/market/kline?category=linear&symbol=BTCUSDT#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->href, "https://User:P%40ss@api.bybit.com:8443/v5/market/kline?category=linear&symbol=BTCUSDT#frag");
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "User");
  EXPECT_EQ(u->password(), "P%40ss");
  EXPECT_EQ(u->host(), "api.bybit.com");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->port_or_default(), 8443);
  EXPECT_EQ(u->pathname(), "/v5/market/kline");
  EXPECT_EQ(u->query(), "category=linear&symbol=BTCUSDT");
  EXPECT_EQ(u->fragment(), "frag");
  EXPECT_TRUE(u->is_special());

  auto d = parse_url("http://[0:0::1]:80");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->href, "http://[::1]/");
  EXPECT_EQ(d->port(), std::nullopt);
  EXPECT_EQ(d->port_or_default(), 80);
  EXPECT_EQ(d->host(), "[::1]");

  auto v4 = parse_url("ws://0x7f.1:9001/stream");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->href, "ws://127.0.0.1:9001/stream");
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
}

}  // namespace
}  // namespace qv::text
namespace qv::text {
namespace {

// True when the text holds a code point that the linked ICU does not know yet: a name
// using one is disallowed by ICU's tables whatever newer tables say.
bool has_code_point_unknown_to_icu(std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    const auto cp = static_cast<UChar32>(qv::utf8::next_code_point(p, end));
    if (u_charType(cp) == U_UNASSIGNED && !u_hasBinaryProperty(cp, UCHAR_NONCHARACTER_CODE_POINT)) return true;
  }
  return false;
}

// The UTS #46 conformance cases, through a whole URL. The empty input cannot be given
// as a host that way.
TEST(UrlConformance, IdnaTestV2) {
  auto data = test::load_testdata("wpt-url/IdnaTestV2.json");
  int cases = 0, newer_unicode = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.as_object();
    const std::string input = str(o.at("input"));
    if (input.empty()) continue;
    ++cases;
    auto got = parse_url("https://" + input + "/x");
    if (o.at("output").is_null()) {
      EXPECT_FALSE(got.has_value()) << input << " gave " << (got ? got->href : "");
    } else if (!got && has_code_point_unknown_to_icu(input)) {
      ++newer_unicode;
    } else if (!got) {
      ADD_FAILURE() << input << ": " << display(got.error());
    } else {
      EXPECT_EQ(got->host(), str(o.at("output"))) << input;
    }
  }
  EXPECT_GT(cases, 2000);
  std::cout << "IdnaTestV2: " << cases << " cases, " << newer_unicode
            << " valid only with characters newer than the linked ICU\n";
}

}  // namespace
}  // namespace qv::text

namespace qv::text {
namespace {

// The UTF-8 column of the percent-encoding cases: query and fragment of one URL. The
// other columns are for encoders of legacy encodings, which the client never uses.
TEST(UrlConformance, PercentEncodingUtf8) {
  auto data = test::load_testdata("wpt-url/percent-encoding.json");
  int cases = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.as_object();
    const std::string input = str(o.at("input"));
    const std::string want = str(o.at("output").as_object().at("utf-8"));
    auto u = parse_url("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(u.has_value()) << input;
    EXPECT_EQ(u->search(), "?" + want) << input;
    EXPECT_EQ(u->hash(), "#" + want) << input;
    ++cases;
  }
  EXPECT_GT(cases, 5);
}

}  // namespace
}  // namespace qv::text
