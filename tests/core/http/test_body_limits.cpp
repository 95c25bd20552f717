// Hostile and awkward bodies: zstd frames that end exactly on the decoder's output
// block, bodies past the received or the decoded bound, a body that never ends.
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "harness.hpp"
#include "http/zstd_decoder.hpp"
#include "local_server.hpp"

namespace qv::http::testing {
namespace {

using namespace std::chrono_literals;

std::string compress(std::string_view text, int level = 3) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error("compress failed");
  out.resize(n);
  return out;
}

// Text that compresses somewhat but spans many zstd blocks, so block and frame
// boundaries fall where the sizes put them.
std::string sample(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + (x % 16));
  }
  return s;
}

// Feeds `wire` to a decoder in pieces of `piece` bytes (0: all at once).
struct Decoded {
  bool ok = true;
  std::string out;
  std::string error;
};
Decoded decode(const std::string& wire, std::size_t piece, std::size_t limit = SIZE_MAX) {
  ZstdDecoder d(limit);
  Decoded r;
  const std::size_t step = piece == 0 ? std::max<std::size_t>(wire.size(), 1) : piece;
  for (std::size_t at = 0; at < wire.size() && r.ok; at += step)
    r.ok = d.feed(std::string_view(wire).substr(at, step), r.out);
  if (r.ok) r.ok = d.finish();
  r.error = d.error();
  return r;
}

// ---- sizes around every multiple of the output block -------------------------------------

struct SizeCase {
  std::size_t blocks;  // multiples of the decoder's output block
  int delta;           // bytes added to that multiple
  std::size_t piece;   // input piece size (0: whole body in one piece)
};

std::string size_name(const ::testing::TestParamInfo<SizeCase>& info) {
  const auto& k = info.param;
  std::string d = k.delta < 0 ? "minus" + std::to_string(-k.delta)
                              : (k.delta == 0 ? std::string("exact") : "plus" + std::to_string(k.delta));
  return std::to_string(k.blocks) + "_blocks_" + d + (k.piece == 0 ? "_whole" : "_pieces" + std::to_string(k.piece));
}

std::vector<SizeCase> size_cases() {
  std::vector<SizeCase> out;
  for (std::size_t blocks : {1u, 2u, 3u, 4u, 8u})
    for (int delta : {-1, 0, 1})
      for (std::size_t piece : {std::size_t(0), std::size_t(4096)}) out.push_back({blocks, delta, piece});
  return out;
}

class ZstdBlockSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ZstdBlockSizes, DecodeInFull) {
  const auto& k = GetParam();
  const std::size_t block = ZSTD_DStreamOutSize();
  ASSERT_EQ(block, 131072u) << "the cases are named after zstd's usual block size";
  const std::string text = sample(k.blocks * block + static_cast<std::size_t>(static_cast<long>(k.delta)));
  const auto r = decode(compress(text), k.piece);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out.size(), text.size());
  EXPECT_TRUE(r.out == text);
}

INSTANTIATE_TEST_SUITE_P(AroundEachMultiple, ZstdBlockSizes, ::testing::ValuesIn(size_cases()), size_name);

TEST(ZstdDecoder, FramesThatEachEndOnABlockFollowOneAnother) {
  const std::size_t block = ZSTD_DStreamOutSize();
  const std::string a = sample(block), b = sample(2 * block);
  for (std::size_t piece : {std::size_t(0), std::size_t(777)}) {
    const auto r = decode(compress(a) + compress(b) + compress(""), piece);
    ASSERT_TRUE(r.ok) << r.error << " piece " << piece;
    EXPECT_TRUE(r.out == a + b);
  }
}

TEST(ZstdDecoder, SkippableFramesAreSkippedAndLegacyFormatsRefused) {
  const std::string skippable(
      "\x50\x2a\x4d\x18\x03\x00\x00\x00"
      "abc",
      11);
  for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
    const auto r = decode(skippable + compress("after") + skippable, piece);
    ASSERT_TRUE(r.ok) << r.error << " piece " << piece;
    EXPECT_EQ(r.out, "after");
    // The pre-1.0 format's streaming decoder took this truncated header as a whole
    // frame when it came in one piece, and refused it in two.
    const auto legacy = decode(compress("x") + std::string("\x25\xb5\x2f\xfd\0\0\0\0", 8), piece);
    EXPECT_FALSE(legacy.ok) << " piece " << piece;
    EXPECT_EQ(legacy.error, "not a zstd frame");
  }
}

// Fed in two pieces, cut at `cut`.
Decoded decode_split(const std::string& wire, std::size_t cut) {
  ZstdDecoder d;
  Decoded r;
  const std::string_view all(wire);
  r.ok = d.feed(all.substr(0, cut), r.out) && d.feed(all.substr(cut), r.out) && d.finish();
  r.error = d.error();
  return r;
}

TEST(ZstdDecoder, TheSameVerdictWhereverTheBodyIsCut) {
  // A frame that announces 6,477 bytes of content and holds a corrupt block, whose
  // bytes after the magic also read as one whole skippable frame. Given its header
  // in two calls, zstd once took those bytes for that frame and called the body
  // complete with nothing decoded (found by fuzzing).
  const std::string corrupt("\x28\xb5\x2f\xfd\x50\x2a\x4d\x18\x04\x00\x00\x00\x00\x14\x00\x00", 16);
  const std::string text = sample(1000);
  const std::string good = compress("first") + compress(text);
  for (std::size_t cut = 0; cut <= corrupt.size(); ++cut)
    EXPECT_FALSE(decode_split(corrupt, cut).ok) << "cut at " << cut;
  for (std::size_t cut = 0; cut <= good.size(); ++cut) {
    const auto r = decode_split(good, cut);
    ASSERT_TRUE(r.ok) << r.error << " cut at " << cut;
    EXPECT_TRUE(r.out == "first" + text) << "cut at " << cut;
  }
  for (std::size_t piece = 0; piece <= corrupt.size(); ++piece) EXPECT_FALSE(decode(corrupt, piece).ok) << piece;
}

TEST(ZstdDecoder, ABodyEndingInsideAFrameHeaderIsTruncated) {
  for (std::size_t cut : {1u, 3u, 4u, 6u}) {
    const auto r = decode(compress("x") + compress("y").substr(0, cut), 1);
    EXPECT_FALSE(r.ok) << cut;
    EXPECT_EQ(r.error, "truncated zstd frame") << cut;
  }
}

TEST(ZstdDecoder, ATruncatedFrameIsStillAnError) {
  const std::string wire = compress(sample(ZSTD_DStreamOutSize()));
  const auto r = decode(wire.substr(0, wire.size() - 1), 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "truncated zstd frame");
}

// ---- the decoded bound ---------------------------------------------------------------------

struct LimitCase {
  const char* name;
  std::size_t decoded;  // size of the text in the frame
  std::size_t limit;
  bool ok;
};

class ZstdLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ZstdLimit, BoundsTheOutput) {
  const auto& k = GetParam();
  const std::string text(k.decoded, 'z');  // compresses to a few dozen bytes: a bomb when large
  for (std::size_t piece : {std::size_t(0), std::size_t(1)}) {
    const auto r = decode(compress(text), piece, k.limit);
    EXPECT_EQ(r.ok, k.ok) << r.error << " piece " << piece;
    if (k.ok) {
      EXPECT_EQ(r.out.size(), k.decoded);
    } else {
      EXPECT_EQ(r.error, "decoded body is larger than " + std::to_string(k.limit) + " bytes");
      EXPECT_LE(r.out.size(), k.limit + 1) << "decoding stops at the bound";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZstdLimit,
    ::testing::Values(LimitCase{"below", 999, 1000, true}, LimitCase{"at", 1000, 1000, true},
                      LimitCase{"one_over", 1001, 1000, false}, LimitCase{"block_at", 131072, 131072, true},
                      LimitCase{"block_over", 131073, 131072, false}, LimitCase{"zero_limit_empty", 0, 0, true},
                      LimitCase{"zero_limit_one", 1, 0, false}, LimitCase{"bomb", std::size_t(64) << 20, 4096, false}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- bounds through the client -------------------------------------------------------------

ClientOptions small_limits(FakeTime& time, std::uint64_t body, std::uint64_t decoded) {
  ClientOptions o;
  o.transport.max_body_bytes = body;
  o.transport.max_decoded_bytes = decoded;
  time.install(o);
  return o;
}

struct BoundCase {
  const char* name;
  int status;
  bool zstd;
  std::size_t size;   // of the text sent (before coding)
  const char* error;  // capture error, or null for a complete body
};

constexpr std::uint64_t kBodyBound = 50000;
constexpr std::uint64_t kDecodedBound = 200000;

class HttpBodyBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(HttpBodyBounds, FailAtOnceWithoutRetry) {
  const auto& k = GetParam();
  const std::string text(k.size, 'b');
  const std::string wire = k.zstd ? compress(text) : text;
  LocalServer server([&](const SeenRequest&, int) {
    std::vector<std::pair<std::string, std::string>> h;
    if (k.zstd) h.emplace_back("content-encoding", "zstd");
    return Reply{response(k.status, h, wire)};
  });
  FakeTime time;
  auto c = make_client(small_limits(time, kBodyBound, kDecodedBound));
  auto r = call(c, server.url());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(time.waits.empty()) << "a failed body is never retried, whatever its status";
  EXPECT_EQ(server.count(), 1u);
  auto cap = capture(std::move(*r));
  if (k.error == nullptr) {
    ASSERT_TRUE(cap) << cap.error().message;
    EXPECT_EQ(cap->body.size(), k.size);
    return;
  }
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message, std::string(k.error) + " for url (" + server.url() + ")");
  EXPECT_NE(cap.error().note.find("larger than"), std::string::npos) << cap.error().note;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpBodyBounds,
    ::testing::Values(
        BoundCase{"plain_at_bound", 200, false, kBodyBound, nullptr},
        BoundCase{"plain_over_bound", 200, false, kBodyBound + 1, "request or response body error"},
        BoundCase{"plain_over_bound_on_503", 503, false, kBodyBound + 1, "request or response body error"},
        BoundCase{"zstd_at_decoded_bound", 200, true, kDecodedBound, nullptr},
        BoundCase{"zstd_bomb_over_decoded_bound", 200, true, kDecodedBound + 1, "error decoding response body"},
        BoundCase{"zstd_bomb_on_503", 503, true, 10 * kDecodedBound, "error decoding response body"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(HttpBodyBounds, CodedBytesCountAgainstTheReceivedBound) {
  // Incompressible text: the coded body itself is past the received bound.
  const std::string wire = compress(sample(3 * kBodyBound), 1);
  ASSERT_GT(wire.size(), kBodyBound);
  LocalServer server(
      [&](const SeenRequest&, int) { return Reply{response(200, {{"content-encoding", "zstd"}}, wire)}; });
  FakeTime time;
  auto c = make_client(small_limits(time, kBodyBound, 100 * kBodyBound));
  auto r = call(c, server.url());
  ASSERT_TRUE(r) << r.error().message;
  auto cap = capture(std::move(*r));
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message, "request or response body error for url (" + server.url() + ")");
}

TEST(HttpBodyBounds, AnEndlessChunkedBodyStopsAtTheBound) {
  const std::string chunk = [] {
    std::string data(8192, 'e');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + data + "\r\n";
  }();
  LocalServer server([&](const SeenRequest&, int) {
    Reply r{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"};
    r.stream = [&] { return chunk; };
    return r;
  });
  FakeTime time;
  auto c = make_client(small_limits(time, 1 << 20, 1 << 20));
  auto r = call(c, server.url());  // without the bound this ran until the attempt's 180 s
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(time.waits.empty());
  auto cap = capture(std::move(*r));
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message, "request or response body error for url (" + server.url() + ")");
  // The client hung up: the server's writes stop soon after the bound, well before
  // socket buffers could account for an endless stream.
  for (int i = 0; i < 200 && server.closed() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.closed(), 1);
  EXPECT_LT(server.streamed(), std::uint64_t(64) << 20);
}

}  // namespace
}  // namespace qv::http::testing
