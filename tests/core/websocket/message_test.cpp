/*
 * Table-driven tests of the pure helpers behind the WebSocket client: rendering bytes and messages
 * as text, naming close codes, close text, lossy UTF-8 conversion, URI syntax checks and handshake
 * building. Each parameterized suite holds rows of input and expected result. qv::test::named
 * turns each row into its test name through case_name. check_uri judges only syntax.
 * build_handshake also refuses a URL without a host or with a scheme such as http, and it refuses
 * headers that the upgrade sets itself.
 */
#include <gtest/gtest.h>

#include "websocket/message.hpp"
#include "websocket/uri.hpp"
#include "support/case_name.hpp"

namespace qv::ws {
namespace {

// Printable ASCII, including space and ~, stays literal. \0, \t, \n, \r, backslash and double
// quote get short escapes. Every other byte becomes \x with two lower-case hex digits, all inside
// b"...". The length-3 std::string keeps the leading NUL.
TEST(RenderBytes, EscapesLikeAByteLiteral) {
  EXPECT_EQ(render_bytes(std::string("\0a\n", 3)), "b\"\\0a\\n\"");
  EXPECT_EQ(render_bytes("\t\r\\\"~ "), "b\"\\t\\r\\\\\\\"~ \"");
  EXPECT_EQ(render_bytes("\x7f\x80\xff\x1f"), "b\"\\x7f\\x80\\xff\\x1f\"");
  EXPECT_EQ(render_bytes(""), "b\"\"");
}

struct CodeCase {
  std::uint16_t code;
  const char* name;
};
class CloseCodeName : public ::testing::TestWithParam<CodeCase> {};
TEST_P(CloseCodeName, Names) { EXPECT_EQ(close_code_name(GetParam().code), GetParam().name); }
// The rows mark the ranges. 1000 to 1015 have names, except 1004 and 1014, which are Bad(n) like
// anything below 1000 or from 5000. 1016 to 2999 are Reserved(n), 3000 to 3999 Iana(n), and 4000
// to 4999 Library(n). Both ends of each range are tested.
INSTANTIATE_TEST_SUITE_P(
    Table, CloseCodeName,
    ::testing::Values(CodeCase{1000, "Normal"}, CodeCase{1001, "Away"}, CodeCase{1002, "Protocol"},
                      CodeCase{1003, "Unsupported"}, CodeCase{1004, "Bad(1004)"}, CodeCase{1005, "Status"},
                      CodeCase{1006, "Abnormal"}, CodeCase{1007, "Invalid"}, CodeCase{1008, "Policy"},
                      CodeCase{1009, "Size"}, CodeCase{1010, "Extension"}, CodeCase{1011, "Error"},
                      CodeCase{1012, "Restart"}, CodeCase{1013, "Again"}, CodeCase{1014, "Bad(1014)"},
                      CodeCase{1015, "Tls"}, CodeCase{1016, "Reserved(1016)"}, CodeCase{2999, "Reserved(2999)"},
                      CodeCase{3000, "Iana(3000)"}, CodeCase{3999, "Iana(3999)"}, CodeCase{4000, "Library(4000)"},
                      CodeCase{4999, "Library(4999)"}, CodeCase{5000, "Bad(5000)"}, CodeCase{0, "Bad(0)"},
                      CodeCase{999, "Bad(999)"}),
    qv::test::named([](const CodeCase& c) { return qv::test::case_name(c.code, c.name); }));

// Text content and Close reasons are wrapped in Utf8Bytes, while Binary, Ping and Pong show raw
// bytes. A Close with no frame renders as None, and a frame's code uses its close_code_name.
TEST(Render, EveryVariant) {
  EXPECT_EQ(render(Text{"hi"}), "Text(Utf8Bytes(b\"hi\"))");
  EXPECT_EQ(render(Binary{std::string("\0a\n", 3)}), "Binary(b\"\\0a\\n\")");
  EXPECT_EQ(render(Ping{"abc"}), "Ping(b\"abc\")");
  EXPECT_EQ(render(Pong{""}), "Pong(b\"\")");
  EXPECT_EQ(render(Close{}), "Close(None)");
  EXPECT_EQ(render(Close{CloseFrame{1000, "bye"}}),
            "Close(Some(CloseFrame { code: Normal, reason: Utf8Bytes(b\"bye\") }))");
  EXPECT_EQ(render(Close{CloseFrame{4001, ""}}),
            "Close(Some(CloseFrame { code: Library(4001), reason: Utf8Bytes(b\"\") }))");
}

// The format is reason, a space, then the code in parentheses, so an empty reason leaves a leading
// space.
TEST(CloseText, FrameAndNoFrame) {
  EXPECT_EQ(close_text(CloseFrame{1000, "bye"}), "bye (1000)");
  EXPECT_EQ(close_text(CloseFrame{1001, ""}), " (1001)");
  EXPECT_EQ(close_text(std::nullopt), "No reason");
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("abc"), "abc");
  // The literal is split because "\xffb" would take b as one more hex digit of the escape.
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  // A surrogate is not UTF-8; each maximal subpart (here every byte) becomes one
  // U+FFFD, as Python's and the Encoding Standard's decoders have it.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // a truncated sequence is one
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  // A valid four-byte sequence passes, while the overlong two-byte form C0 AF is rejected.
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
}

struct UriCase {
  const char* uri;
  // The exact error message expected from check_uri.
  const char* error;  // null: accepted
};
class CheckUri : public ::testing::TestWithParam<UriCase> {};
TEST_P(CheckUri, Reasons) {
  auto r = check_uri(GetParam().uri);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(r.has_value()) << GetParam().uri << ": " << r.error();
  } else {
    ASSERT_FALSE(r.has_value()) << GetParam().uri;
    EXPECT_EQ(r.error(), GetParam().error);
  }
}
// The rows show check_uri accepts path-only, authority-only and "*" targets and any well-formed
// scheme. It rejects spaces, control bytes and braces; a port out of range or not numeric; an
// empty authority after "://"; a host with no scheme before a path; a scheme starting with a
// digit; and an unclosed IPv6 bracket.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckUri,
    ::testing::Values(UriCase{"ws://example.com/stream?x=1", nullptr}, UriCase{"wss://example.com", nullptr},
                      UriCase{"ws://[::1]:9000/a", nullptr}, UriCase{"/just/a/path", nullptr},
                      UriCase{"http://example.com", nullptr}, UriCase{"example.com:443", nullptr},
                      UriCase{"*", nullptr}, UriCase{"", "empty string"},
                      UriCase{"ws://exa mple.com", "invalid uri character"},
                      UriCase{"ws://example.com/\x01", "invalid uri character"},
                      UriCase{"ws://example.com:99999/", "invalid port"},
                      UriCase{"ws://example.com:8a/", "invalid port"}, UriCase{"ws:///path", "invalid format"},
                      UriCase{"example.com/path", "invalid format"}, UriCase{"1ws://example.com", "invalid scheme"},
                      UriCase{"ws://a{b}.com", "invalid uri character"}, UriCase{"ws://[::1/", "invalid authority"}),
    qv::test::named([](const UriCase& c) { return qv::test::case_name(c.uri); }));

TEST(CheckUri, LengthLimits) {
  // "/" plus 65533 characters makes 65534, the longest accepted. One more character gives "uri too
  // long".
  std::string path(65534 - 1, 'a');
  EXPECT_TRUE(check_uri("/" + path).has_value());
  auto too_long = check_uri("/" + path + "a");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "uri too long");
  // A 65-character scheme fails on its own limit, although the whole URI is short.
  auto scheme = check_uri(std::string(65, 'a') + "://host");
  ASSERT_FALSE(scheme.has_value());
  EXPECT_EQ(scheme.error(), "scheme too long");
}

struct BuildCase {
  const char* uri;
  HeaderList headers;
  const char* error;  // display text, or null
};
class BuildHandshake : public ::testing::TestWithParam<BuildCase> {};
TEST_P(BuildHandshake, Errors) {
  auto r = build_handshake(GetParam().uri, GetParam().headers);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), GetParam().error);
  }
}
// Unlike check_uri, build_handshake refuses a path with no host and the http scheme. A header name
// with a space, or an empty name, is refused, as is a value holding CR LF. Sec-WebSocket-Key,
// Sec-WebSocket-Version, Upgrade and Connection are refused in any letter case, and the error
// quotes the name as given.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildHandshake,
    ::testing::Values(
        BuildCase{"ws://h/x", {{"X-Key", "v"}}, nullptr},
        BuildCase{"/path", {}, "Failed to connect: URL error: No host name in the URL"},
        BuildCase{"http://h/", {}, "Failed to connect: URL error: URL scheme not supported"},
        BuildCase{"ws://h/", {{"bad name", "v"}}, "Failed to connect: HTTP format error: invalid HTTP header name"},
        BuildCase{"ws://h/", {{"", "v"}}, "Failed to connect: HTTP format error: invalid HTTP header name"},
        BuildCase{"ws://h/",
                  {{"X", "a\r\nInjected: 1"}},
                  "Failed to connect: HTTP format error: failed to parse header value"},
        // Replacing the handshake's Host or User-Agent is allowed; the upgrade's own are not.
        BuildCase{"ws://h/", {{"host", "other"}, {"User-Agent", "bot"}}, nullptr},
        BuildCase{"ws://h/",
                  {{"Sec-WebSocket-Key", "k"}},
                  "Failed to connect: HTTP format error: header Sec-WebSocket-Key is set by the WebSocket handshake "
                  "and cannot be given"},
        BuildCase{"ws://h/",
                  {{"sec-websocket-version", "8"}},
                  "Failed to connect: HTTP format error: header sec-websocket-version is set by the WebSocket "
                  "handshake and cannot be given"},
        BuildCase{"ws://h/",
                  {{"UPGRADE", "h2c"}},
                  "Failed to connect: HTTP format error: header UPGRADE is set by the WebSocket handshake and cannot "
                  "be given"},
        BuildCase{"ws://h/",
                  {{"X-Ok", "1"}, {"Connection", "close"}},
                  "Failed to connect: HTTP format error: header Connection is set by the WebSocket handshake and "
                  "cannot be given"}),
    qv::test::named([](const BuildCase& c) {
      // Rows without headers are named by URI alone; the others add their first header's name and
      // value.
      return c.headers.empty() ? qv::test::case_name(c.uri)
                               : qv::test::case_name(c.uri, c.headers[0].first, c.headers[0].second);
    }));

TEST(BuildHandshake, Pieces) {
  // wss defaults to port 443, and the host keeps its case in host_header, which leaves out the
  // default port. An explicit port such as 8080 is kept, and an empty path becomes "/".
  auto a = build_handshake("wss://Example.com/feed?id=1", {});
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->secure);
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(a->host_header, "Example.com");
  EXPECT_EQ(a->target, "/feed?id=1");
  auto b = build_handshake("ws://127.0.0.1:8080", {});
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->secure);
  EXPECT_EQ(b->port, 8080);
  EXPECT_EQ(b->host_header, "127.0.0.1:8080");
  EXPECT_EQ(b->target, "/");
  // For IPv6, host drops the brackets, while host_header keeps them along with the port.
  auto c = build_handshake("ws://[::1]:9/", {});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->host, "::1");
  EXPECT_EQ(c->host_header, "[::1]:9");
}

}  // namespace
}  // namespace qv::ws
