/*
 * Runs the HTTP client against LocalServer instances on loopback. Each test builds a client with
 * make_client and sends through call, or through a co_spawned request. It then checks the returned
 * Result and what the server saw through requests(), count(), connections() and closed(). Tests
 * that install FakeTime into ClientOptions before building the client can read every retry wait
 * from time.waits, so backoff and retry limits are checked by value. The groups cover headers and
 * methods, pooling and TCP options, redirects, retries and cancellation, zstd decoding in capture,
 * proxies from the environment, and spans sent to a diag::Consumer.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "harness.hpp"
#include "http/diagnostics.hpp"
#include "local_server.hpp"

namespace qv::http::testing {
namespace {

using namespace std::chrono_literals;

// Builds a 200 text/plain reply. The default body "hello" is five bytes, which the first test
// relies on when it expects content_length 5.
Reply ok_text(std::string body = "hello") { return {response(200, {{"content-type", "text/plain"}}, body)}; }

// Sizes the buffer by ZSTD_compressBound, the worst case for this input, then shrinks it to the n
// bytes actually written, using level 3.
std::string zstd_frame(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  out.resize(n);
  return out;
}

// ---- plain requests ----------------------------------------------------------------

TEST(HttpClient, GetReturnsStatusVersionHeadersAndBody) {
  LocalServer server([](const SeenRequest&, int) { return ok_text("hello"); });
  auto c = make_client();
  auto r = call(c, server.url("/a?b=1"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->version, HttpVersion::Http11);
  // The reported url keeps the path and query exactly as requested.
  EXPECT_EQ(r->url, server.url("/a?b=1"));
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->content_length, 5u);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a?b=1");
}

TEST(HttpClient, DefaultHeadersOnlyWhereTheCallerHasNone) {
  struct Case {
    std::optional<HeaderList> headers;
    const char* user_agent;
    const char* accept;
    const char* accept_encoding;
  };
  // No header list and an empty one both get all three defaults. A caller header replaces only the
  // default of the same name, in any letter case: row four overrides accept and encoding but keeps
  // the default agent.
  const Case table[] = {
      {std::nullopt, "quillvane/0.1.0", "*/*", "zstd"},
      {HeaderList{}, "quillvane/0.1.0", "*/*", "zstd"},
      {HeaderList{{"User-Agent", "mine/1"}}, "mine/1", "*/*", "zstd"},
      {HeaderList{{"accept", "application/json"}, {"Accept-Encoding", "br"}}, "quillvane/0.1.0", "application/json",
       "br"},
  };
  LocalServer server([](const SeenRequest&, int) { return ok_text(); });
  auto c = make_client();
  for (const auto& k : table) {
    ASSERT_TRUE(call(c, server.url(), "GET", k.headers));
    // Requests pile up on the one server, so back() is the request just sent.
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.header("user-agent"), k.user_agent);
    EXPECT_EQ(seen.header("accept"), k.accept);
    EXPECT_EQ(seen.header("accept-encoding"), k.accept_encoding);
  }
}

TEST(HttpClient, HeaderNamesGoOutInLowerCaseAndEmptyValuesSurvive) {
  LocalServer server([](const SeenRequest&, int) { return ok_text(); });
  auto c = make_client();
  ASSERT_TRUE(call(c, server.url(), "GET", HeaderList{{"X-Mixed-Case", "v\tw"}, {"x-empty", ""}}));
  const auto seen = server.requests().back();
  bool found = false;
  // Walks the raw header list rather than using header(), so the check sees the name exactly as it
  // went out, in lower case, with the tab inside the value untouched.
  for (const auto& [k, v] : seen.headers) {
    if (k == "x-mixed-case") {
      found = true;
      EXPECT_EQ(v, "v\tw");
    }
  }
  EXPECT_TRUE(found);
  // header() yields "<absent>" for a missing header (see the method test below), so "" shows the
  // empty header was sent, not dropped.
  EXPECT_EQ(seen.header("x-empty"), "");
}

TEST(HttpClient, InvalidHeadersFailBeforeAnythingIsSent) {
  // Names with a space, with parentheses, or that are empty are rejected as names. Values holding
  // LF, CR, DEL or NUL are rejected as values. The NUL row needs the explicit length 3, because a
  // plain literal would end at the NUL.
  const std::pair<HeaderList, const char*> table[] = {
      {{{"bad name", "v"}}, "invalid HTTP header name"},
      {{{"", "v"}}, "invalid HTTP header name"},
      {{{"x(y)", "v"}}, "invalid HTTP header name"},
      {{{"x-ok", "a\nb"}}, "failed to parse header value"},
      {{{"x-ok", "a\rb"}}, "failed to parse header value"},
      {{{"x-ok", std::string("a\x7f")}}, "failed to parse header value"},
      {{{"x-ok", std::string("a\0b", 3)}}, "failed to parse header value"},
  };
  LocalServer server([](const SeenRequest&, int) { return ok_text(); });
  auto c = make_client();
  for (const auto& [headers, message] : table) {
    auto r = call(c, server.url(), "GET", headers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
  }
  // A count of zero shows validation happens before any connection reaches the server.
  EXPECT_EQ(server.count(), 0u);
}

TEST(HttpClient, MethodsAndBodiesAreSentAsGiven) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
  };
  // Methods go out unchanged: lower-case "get" is not upper-cased, PURGE is sent as is, and a body
  // on GET is kept.
  const Case table[] = {{"get", std::nullopt},    {"POST", "{\"a\":1}"}, {"PUT", "x"},
                        {"DELETE", std::nullopt}, {"PATCH", "ü"},        {"POST", std::nullopt},
                        {"PURGE", std::nullopt},  {"GET", "body on get"}};
  LocalServer server([](const SeenRequest&, int) { return ok_text(); });
  auto c = make_client();
  for (const auto& k : table) {
    auto r = call(c, server.url(), k.method, std::nullopt, k.body);
    ASSERT_TRUE(r) << r.error().message;
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.method, k.method);
    // A request without a body must arrive with an empty body.
    EXPECT_EQ(seen.body, k.body.value_or(""));
    // Nothing the caller did not ask for.
    EXPECT_EQ(seen.header("content-type"), "<absent>") << k.method;
    EXPECT_EQ(seen.header("expect"), "<absent>");
  }
}

TEST(HttpClient, HeadRequestEndsAtTheHead) {
  // The reply claims 1234 bytes but sends none. After HEAD the client must not wait for them, and
  // it reports content_length 0 rather than the header's value.
  LocalServer server([](const SeenRequest&, int) { return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n\r\n"}; });
  auto c = make_client();
  auto r = call(c, server.url(), "HEAD");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->content_length, 0u);
}

// The single 5-byte chunk is reassembled into the body. No content-length header means
// content_length stays empty.
TEST(HttpClient, ChunkedResponseHasNoContentLength) {
  LocalServer server([](const SeenRequest&, int) {
    return Reply{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"};
  });
  auto c = make_client();
  auto r = call(c, server.url());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->content_length.has_value());
}

// Five sequential calls must share one connection, both as counted by the server and by the
// client.
TEST(HttpClient, ConnectionsAreReused) {
  LocalServer server([](const SeenRequest&, int) { return ok_text(); });
  auto c = make_client();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(call(c, server.url()));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(c.connections_opened(), 1u);
}

// The pooled connection's socket, found among the process's descriptors by its peer.
int pooled_socket_to(unsigned short port) {
  // Lists the process's descriptors through /proc/self/fd and returns -1 when that directory
  // cannot be opened or no descriptor matches.
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    // "." and ".." convert to 0 and are skipped by the fd > 2 test, along with the standard
    // streams.
    int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails on files, pipes and listening sockets. The server's accepted socket has
    // the port as its local end, not its peer. So only the client side of a connection to the port
    // matches, and if several match, the last one read wins.
    if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      int type = 0;
      socklen_t tl = sizeof type;
      // The SO_TYPE check keeps only stream sockets, so a datagram socket aimed at the same port
      // is ignored.
      if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM) found = fd;
    }
  }
  closedir(d);
  return found;
}

TEST(HttpClient, TcpKeepAliveAndUserTimeoutAreSet) {
  LocalServer server([](const SeenRequest&, int) { return ok_text(); });
  auto c = make_client();
  ASSERT_TRUE(call(c, server.url()));
  const int fd = pooled_socket_to(server.port());
  ASSERT_GE(fd, 0) << "no pooled connection to the server";
  // The value starts at -1, so a failed getsockopt shows up as a wrong value as well as a failed
  // expectation.
  auto opt = [fd](int level, int name) {
    int v = -1;
    socklen_t l = sizeof v;
    EXPECT_EQ(getsockopt(fd, level, name, &v, &l), 0);
    return v;
  };
  // Expected: keepalive on, first probe after 15 s idle, probes 15 s apart, three probes, and
  // TCP_USER_TIMEOUT at 30000 ms.
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
}

TEST(HttpClient, IdleConnectionsAreClosedAfterTheIdleLimit) {
  LocalServer server([](const SeenRequest&, int) { return ok_text(); });
  ClientOptions o;
  o.transport.idle_timeout = std::chrono::seconds(1);
  auto c = make_client(std::move(o));
  ASSERT_TRUE(call(c, server.url()));
  ASSERT_TRUE(call(c, server.url()));
  EXPECT_EQ(server.connections(), 1);
  // Polls for up to 300 × 10 ms = 3 s for the server to see the close, which leaves room around
  // the 1 s idle limit.
  for (int i = 0; i < 300 && server.closed() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.closed(), 1) << "the idle connection was kept";
  // The client carries on with a new connection.
  ASSERT_TRUE(call(c, server.url()));
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, ActiveUseKeepsTheConnection) {
  LocalServer server([](const SeenRequest&, int) { return ok_text(); });
  ClientOptions o;
  o.transport.idle_timeout = std::chrono::seconds(1);
  auto c = make_client(std::move(o));
  // Six calls 300 ms apart span about 1.8 s, longer than the 1 s limit. Each gap is shorter than
  // the limit, so the connection must survive: the idle clock restarts with each use.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(call(c, server.url()));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.closed(), 0);
}

TEST(HttpClient, ConcurrentCallsShareOneClient) {
  // The handler echoes the target as the body, so each future can be matched to the request it
  // made.
  LocalServer server([](const SeenRequest& rq, int) { return ok_text(rq.target); });
  auto c = make_client();
  std::vector<std::future<Result>> futs;
  for (int i = 0; i < 50; ++i) {
    // Each request runs on its own strand, so the 50 calls overlap on the shared client.
    // use_future turns each one into a std::future.
    futs.push_back(
        boost::asio::co_spawn(boost::asio::make_strand(rt::runtime()),
                              c.request("GET", url_of(server.url("/" + std::to_string(i))), std::nullopt, std::nullopt),
                              boost::asio::use_future));
  }
  for (std::size_t i = 0; i < futs.size(); ++i) {
    ASSERT_EQ(futs[i].wait_for(30s), std::future_status::ready);
    auto r = futs[i].get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "/" + std::to_string(i));
  }
  EXPECT_EQ(server.count(), 50u);
}

// The client handle c goes out of scope before the request finishes. The call must still complete
// with the server's body.
TEST(HttpClient, ClientOutlivesItsHandleWhileACallRuns) {
  LocalServer server([](const SeenRequest&, int) { return ok_text("late"); });
  std::future<Result> fut;
  {
    auto c = make_client();
    fut = boost::asio::co_spawn(boost::asio::make_strand(rt::runtime()),
                                c.request("GET", url_of(server.url()), std::nullopt, std::nullopt),
                                boost::asio::use_future);
  }
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
}

// ---- redirects ------------------------------------------------------------------------

Reply redirect_chain(const SeenRequest& rq, int) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  int n = std::stoi(rq.target.substr(3));
  // The target after "/r/" is read as N. For example, /r/3 redirects to /r/2, then /r/1, then
  // /r/0, which answers: three hops.
  if (n == 0) return ok_text("arrived");
  // The location is relative, so the client must resolve it against the current request URL.
  return {response(302, {{"location", "/r/" + std::to_string(n - 1)}})};
}

TEST(HttpClient, RedirectsAreFollowedAndTheFinalUrlReported) {
  LocalServer server(redirect_chain);
  auto c = make_client();
  // Ten hops is the most that is allowed; the next test shows the eleventh failing.
  for (int hops : {1, 3, 10}) {
    auto r = call(c, server.url("/r/" + std::to_string(hops)));
    ASSERT_TRUE(r) << hops << ": " << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "arrived");
    EXPECT_EQ(r->url, server.url("/r/0"));
  }
}

TEST(HttpClient, AnEleventhRedirectFails) {
  LocalServer server(redirect_chain);
  auto c = make_client();
  // /r/11 takes eleven requests, /r/11 down to /r/1. The redirect out of /r/1 would be the
  // eleventh hop, so the error names /r/1.
  auto r = call(c, server.url("/r/11"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "error following redirect for url (" + server.url("/r/1") + ")");
  EXPECT_EQ(server.count(), 11u);  // not retried
}

TEST(HttpClient, UnfollowableRedirectIsAnAnswer) {
  // A 304 carries no location, so the client returns it as an ordinary answer instead of failing
  // to follow it.
  LocalServer server([](const SeenRequest&, int) { return Reply{response(304, {}, "", false)}; });
  auto c = make_client();
  auto r = call(c, server.url());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304);
}

// ---- retries ---------------------------------------------------------------------------

TEST(HttpRetry, ThreeUnavailableThenOk) {
  // The second argument counts requests from zero, so i < 3 gives three 503 replies, and the
  // fourth request gets 200.
  LocalServer server(
      [](const SeenRequest&, int i) { return i < 3 ? Reply{response(503, {}, "busy")} : ok_text("finally"); });
  FakeTime time;
  ClientOptions o;
  time.install(o);
  auto c = make_client(std::move(o));
  auto r = call(c, server.url());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "finally");
  EXPECT_EQ(server.count(), 4u);
  ASSERT_EQ(time.waits.size(), 3u);
  // Waits are jittered, so only the upper bounds are checked: 1, 2 and 4 s, doubling with each
  // retry.
  EXPECT_LT(time.waits[0], 1s);
  EXPECT_LT(time.waits[1], 2s);
  EXPECT_LT(time.waits[2], 4s);
}

TEST(HttpRetry, FinalStatusesAreNotRetried) {
  // Success statuses, and client errors other than the transient ones below, are returned on the
  // first reply with no wait.
  for (int status : {404, 400, 200, 201, 418}) {
    LocalServer server([status](const SeenRequest&, int) { return Reply{response(status, {}, "x")}; });
    FakeTime time;
    ClientOptions o;
    time.install(o);
    auto c = make_client(std::move(o));
    auto r = call(c, server.url());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(server.count(), 1u) << status;
    EXPECT_TRUE(time.waits.empty());
  }
}

TEST(HttpRetry, TransientStatusesAreRetriedUntilThePolicyStopsThenReturned) {
  for (int status : {500, 503, 408, 429}) {
    LocalServer server([status](const SeenRequest&, int) { return Reply{response(status, {}, "no")}; });
    FakeTime time;
    ClientOptions o;
    // With four retries, each status is sent 1 + 4 = 5 times. The last transient reply is then
    // returned as a successful Result carrying that status.
    o.retry.max_retries = 4;
    time.install(o);
    auto c = make_client(std::move(o));
    auto r = call(c, server.url());
    ASSERT_TRUE(r) << "a transient status that persists is still an answer";
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(server.count(), 5u);
  }
}

TEST(HttpRetry, UnreachableHostGivesUpAfterThirtyTwoRetries) {
  FakeTime time;  // a clock that only moves by the (jittered) waits
  ClientOptions o;
  time.install(o);
  auto c = make_client(std::move(o));
  // closed_port refuses every connection, so with the default policy every attempt fails until 32
  // retries have been spent, one recorded wait each.
  auto r = call(c, "http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Retry);
  EXPECT_EQ(r.error().message, "Request failed after 32 retries");
  EXPECT_EQ(time.waits.size(), 32u);
  // The count alone does not say why: the note carries the last failure and its causes.
  EXPECT_TRUE(r.error().note.starts_with("last attempt: error sending request for url (http://127.0.0.1:"))
      << r.error().note;
  // The note's lines are joined by "\n", and the last line is the innermost cause.
  EXPECT_TRUE(r.error().note.ends_with("\ncaused by: Connection refused (os error 111)")) << r.error().note;
}

TEST(HttpRetry, TheWindowEndsRetriesEarly) {
  FakeTime time;
  time.per_sleep = 50s;  // each wait moves the clock by 50 s
  ClientOptions o;
  time.install(o);
  auto c = make_client(std::move(o));
  auto r = call(c, "http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  ASSERT_FALSE(r);
  // Retries start at 0, 50, ..., 250 s; at 300 s the window is spent.
  EXPECT_EQ(r.error().message, "Request failed after 6 retries");
}

TEST(HttpRetry, NoRetryKeepsTheFailuresOwnMessage) {
  FakeTime time;
  ClientOptions o;
  // With no retries allowed, the failure is returned as is, without the "Request failed after"
  // wrapper, and its cause chain goes in the note.
  o.retry.max_retries = 0;
  time.install(o);
  auto c = make_client(std::move(o));
  const auto url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto r = call(c, url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "error sending request for url (" + url + ")");
  EXPECT_TRUE(r.error().note.starts_with("caused by: ")) << r.error().note;
  EXPECT_NE(r.error().note.find("Connection refused (os error 111)"), std::string::npos) << r.error().note;
}

TEST(HttpRetry, AnAttemptThatTimesOutIsRetried) {
  // The first request gets no answer, so the 300 ms attempt timeout ends it. After one wait, the
  // second request is answered.
  LocalServer server([](const SeenRequest&, int i) { return i == 0 ? Reply{"", true} : ok_text("second"); });
  FakeTime time;
  ClientOptions o;
  o.transport.attempt_timeout = 300ms;
  time.install(o);
  auto c = make_client(std::move(o));
  auto r = call(c, server.url());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "second");
  EXPECT_EQ(time.waits.size(), 1u);
}

TEST(HttpRetry, ConnectionClosedWithoutAnswerIsRetried) {
  // The first connection is closed without an answer. Only the eventual success is pinned, so the
  // count is checked as at least two.
  LocalServer server([](const SeenRequest&, int i) { return i == 0 ? Reply{"", false, true} : ok_text("ok"); });
  FakeTime time;
  ClientOptions o;
  time.install(o);
  auto c = make_client(std::move(o));
  auto r = call(c, server.url());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "ok");
  EXPECT_GE(server.count(), 2u);
}

TEST(HttpRetry, BuilderErrorsAreFinal) {
  FakeTime time;
  ClientOptions o;
  time.install(o);
  auto c = make_client(std::move(o));
  // An ftp URL is rejected while the request is being built. That error is final, so there is no
  // wait.
  auto r = call(c, "ftp://127.0.0.1/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "builder error for url (ftp://127.0.0.1/file)");
  EXPECT_TRUE(time.waits.empty());
}

TEST(HttpRetry, CancellationDuringTheWaitSendsNoFurtherAttempt) {
  LocalServer server([](const SeenRequest&, int) { return Reply{response(503)}; });
  ClientOptions o;
  // A real timer is used here, and random is pinned so the wait length is the same on every run.
  o.retry.base = 5s;  // real timer waits long enough to be cancelled inside
  o.retry.cap = 5s;
  o.random = [] { return 0.99; };
  auto c = make_client(std::move(o));
  auto strand = boost::asio::make_strand(rt::runtime());
  boost::asio::cancellation_signal cancel;
  std::promise<Result> done;
  boost::asio::co_spawn(strand, c.request("GET", url_of(server.url()), std::nullopt, std::nullopt),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr, Result r) { done.set_value(std::move(r)); }));
  // Polls for up to 5 s until the first 503 has reached the server.
  for (int i = 0; i < 500 && server.count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.count(), 1u);
  std::this_thread::sleep_for(50ms);  // now inside the retry wait
  // Emitted through the strand the coroutine runs on, since an asio cancellation_signal must not
  // be used from another thread at the same time.
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready) << "the wait was not abandoned";
  EXPECT_FALSE(fut.get().has_value());
  // The extra 100 ms gives a stray retry time to arrive, so the unchanged count shows none was
  // sent.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.count(), 1u);
}

TEST(HttpRetry, CancellationDuringAnAttemptAbandonsIt) {
  // The server never answers, so only the cancellation can end the attempt. Afterwards, a fresh
  // server checks that the client is still usable.
  LocalServer server([](const SeenRequest&, int) { return Reply{"", true}; });
  auto c = make_client();
  auto strand = boost::asio::make_strand(rt::runtime());
  boost::asio::cancellation_signal cancel;
  std::promise<Result> done;
  boost::asio::co_spawn(strand, c.request("GET", url_of(server.url()), std::nullopt, std::nullopt),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr, Result r) { done.set_value(std::move(r)); }));
  for (int i = 0; i < 500 && server.count() == 0; ++i) std::this_thread::sleep_for(10ms);
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(fut.get().has_value());
  // The client still works afterwards.
  LocalServer other([](const SeenRequest&, int) { return ok_text("fine"); });
  auto r = call(c, other.url());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

// ---- zstd and the response capture -------------------------------------------------------

struct BodyCase {
  // Row name. The instantiation also uses it as the test-name suffix, so it must be a valid
  // identifier.
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string wire_body;
  std::string want_body;                     // after capture
  std::optional<std::uint64_t> want_length;  // content_length
  // Whether content-encoding and content-length both remain after capture. They are dropped
  // together when the body was decoded.
  bool keeps_coding_headers;
  // The expected error message without its " for url (...)" suffix, which the test appends. Null
  // means capture must succeed.
  const char* error = nullptr;  // capture error prefix
};

class HttpBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(HttpBodies, Capture) {
  const auto& k = GetParam();
  // Adds a content-length header only when the row does not give one. The row's own header may
  // then disagree with the wire body, as the empty zstd row shows.
  LocalServer server([&](const SeenRequest&, int) {
    bool has_length = false;
    for (auto& h : k.headers) has_length = has_length || h.first == "content-length";
    return Reply{response(200, k.headers, k.wire_body, !has_length)};
  });
  auto c = make_client();
  auto r = call(c, server.url());
  ASSERT_TRUE(r) << r.error().message;
  // capture consumes the response, decoding the body and filtering headers. Its failures are
  // separate from the call's, which already succeeded above.
  auto cap = capture(std::move(*r));
  if (k.error) {
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().message, std::string(k.error) + " for url (" + server.url() + ")");
    return;
  }
  ASSERT_TRUE(cap) << cap.error().message;
  EXPECT_EQ(cap->body, k.want_body);
  EXPECT_EQ(cap->content_length, k.want_length);
  bool has_ce = false, has_cl = false;
  for (auto& [n, v] : cap->headers) {
    has_ce = has_ce || n == "content-encoding";
    has_cl = has_cl || n == "content-length";
  }
  EXPECT_EQ(has_ce, k.keeps_coding_headers);
  EXPECT_EQ(has_cl, k.keeps_coding_headers);
}

const std::string kText = "{\"price\": 42.5, \"symbol\": \"BTCUSDT\"}";
// kText is small and kBig is 300000 repeated bytes. Together they check decoding of a short frame
// and of one that expands far beyond its wire size.
const std::string kFrame = zstd_frame(kText);
const std::string kBig(300000, 'q');

// Rows: one frame, a large frame, and two frames back to back that decode to the joined text. An
// empty body with length 0 is not decoded and keeps its headers. Broken and truncated data give a
// decode error. gzip and upper-case "ZSTD" are left undecoded, keep their lengths of 4 and 3, and
// keep their headers.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpBodies,
    ::testing::Values(
        BodyCase{"zstd", {{"content-encoding", "zstd"}}, kFrame, kText, std::nullopt, false},
        BodyCase{"zstd_large", {{"content-encoding", "zstd"}}, zstd_frame(kBig), kBig, std::nullopt, false},
        BodyCase{"zstd_two_frames",
                 {{"content-encoding", "zstd"}},
                 kFrame + zstd_frame("tail"),
                 kText + "tail",
                 std::nullopt,
                 false},
        BodyCase{"zstd_empty_length_zero", {{"content-encoding", "zstd"}, {"content-length", "0"}}, "", "", 0, true},
        BodyCase{"zstd_broken",
                 {{"content-encoding", "zstd"}},
                 "not zstd at all",
                 "",
                 std::nullopt,
                 false,
                 "error decoding response body"},
        BodyCase{"zstd_truncated",
                 {{"content-encoding", "zstd"}},
                 kFrame.substr(0, kFrame.size() - 3),
                 "",
                 std::nullopt,
                 false,
                 "error decoding response body"},
        BodyCase{"gzip_left_alone",
                 {{"content-encoding", "gzip"}},
                 std::string("\x1f\x8b\x08\x00", 4),
                 "\x1f\xEF\xBF\xBD\x08" + std::string(1, '\0'),
                 4,
                 true},
        BodyCase{"zstd_upper_case_not_decoded", {{"content-encoding", "ZSTD"}}, "raw", "raw", 3, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(HttpBodies, BodyCutShortFailsTheCaptureNotTheCall) {
  LocalServer server([](const SeenRequest&, int) {
    // The head promises 100 bytes, but only nine arrive before the last flag ends the reply.
    return Reply{"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly this", false, false, true};
  });
  FakeTime time;
  ClientOptions o;
  time.install(o);
  auto c = make_client(std::move(o));
  auto r = call(c, server.url());
  ASSERT_TRUE(r) << r.error().message;
  // The head arrived, so the attempt counts as an answer and nothing is retried. The short body
  // only surfaces when capture reads it.
  EXPECT_TRUE(time.waits.empty());
  auto cap = capture(std::move(*r));
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message, "request or response body error for url (" + server.url() + ")");
}

TEST(HttpBodies, TheAttemptsLimitAlsoBoundsTheBody) {
  LocalServer server([](const SeenRequest&, int) {
    Reply r{"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nsome of it"};
    // hang_after sends part of the body and then stays silent, so only the 300 ms attempt timeout
    // can end the body read.
    r.hang_after = true;
    return r;
  });
  FakeTime time;
  ClientOptions o;
  o.transport.attempt_timeout = 300ms;
  time.install(o);
  auto c = make_client(std::move(o));
  auto r = call(c, server.url());
  ASSERT_TRUE(r) << "the head arrived: the attempt is an answer, not retried";
  EXPECT_TRUE(time.waits.empty());
  auto cap = capture(std::move(*r));
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message, "request or response body error for url (" + server.url() + ")");
}

TEST(HttpCapture, HeadersLastValueWinsAndNonAsciiFails) {
  LocalServer server([](const SeenRequest& rq, int) {
    if (rq.target == "/bad") return Reply{response(200, {{"x-bad", "caf\xC3\xA9"}}, "")};
    // Two Set-Cookie headers that differ only in letter case, with another header between them.
    return Reply{response(200, {{"Set-Cookie", "a=1"}, {"X-Other", "v"}, {"set-cookie", "b=2"}}, "")};
  });
  auto c = make_client();
  auto good = capture(std::move(*call(c, server.url("/good"))));
  ASSERT_TRUE(good);
  // std::map's range constructor keeps the first of two equal keys. So b=2 below shows capture
  // itself left only the last value, under a lower-case name.
  std::map<std::string, std::string> h(good->headers.begin(), good->headers.end());
  EXPECT_EQ(h["set-cookie"], "b=2");
  EXPECT_EQ(h["x-other"], "v");
  auto bad = capture(std::move(*call(c, server.url("/bad"))));
  ASSERT_FALSE(bad);
  // A non-ASCII header value fails the whole capture, not just that header.
  EXPECT_EQ(bad.error().message, "failed to convert header to a str");
}

// ---- proxies ---------------------------------------------------------------------------------

class EnvVar {
 public:
  // Saves any existing value, then sets the variable, overwriting it.
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Restores the saved value, or removes the variable if it was unset, so the next test sees the
  // environment as it was.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Not copied: the string it points to must outlive this object. String literals are used here.
  const char* name_;
  // Empty when the variable was unset before construction.
  std::optional<std::string> old_;
};

TEST(HttpProxy, TakenFromEitherCaseOfTheEnvironment) {
  // A fresh proxy and client for each variable name, both upper and lower case. A .invalid host
  // cannot resolve, so an answer shows the proxy was used.
  for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    LocalServer proxy([](const SeenRequest&, int) { return ok_text("via proxy"); });
    EnvVar v(var, proxy.url(""));
    auto c = make_client();
    auto r = call(c, "http://upstream.invalid:8123/path?q=1");
    ASSERT_TRUE(r) << var << ": " << r.error().message;
    EXPECT_EQ(r->body, "via proxy");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u) << var;
    // Through a proxy, the target is the full URL, and the host header names the upstream host and
    // port.
    EXPECT_EQ(seen[0].target, "http://upstream.invalid:8123/path?q=1");
    EXPECT_EQ(seen[0].header("host"), "upstream.invalid:8123");
  }
}

TEST(HttpProxy, NoProxyAndSchemeSpecificProxies) {
  LocalServer proxy([](const SeenRequest&, int) { return ok_text("via proxy"); });
  LocalServer direct([](const SeenRequest&, int) { return ok_text("direct"); });
  {
    // An https proxy does not serve http URLs.
    EnvVar v("HTTPS_PROXY", proxy.url(""));
    auto c = make_client();
    auto r = call(c, direct.url());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "direct");
  }
  {
    EnvVar v("HTTP_PROXY", proxy.url(""));
    EnvVar n("NO_PROXY", "127.0.0.1");
    // NO_PROXY lists the loopback address, so HTTP_PROXY is skipped for it.
    auto c = make_client();
    auto r = call(c, direct.url());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "direct");
  }
  // Across both scopes, the proxy must never have been contacted.
  EXPECT_EQ(proxy.count(), 0u);
}

// ---- the diagnostics hook ------------------------------------------------------------------

struct Recorder : diag::Consumer {
  // Guards all three vectors, since spans and events can be reported from runtime threads while
  // the test reads them.
  std::mutex mu;
  std::vector<std::map<std::string, std::optional<std::string>>> spans;
  std::vector<std::string> span_names;
  std::vector<std::pair<diag::Level, std::string>> events;
  // Copies the span's fields into a map by name. A repeated field name keeps its last value.
  void span_closed(const diag::Span& s) noexcept override {
    std::lock_guard lk(mu);
    std::map<std::string, std::optional<std::string>> m;
    for (const auto& f : s.fields()) m[f.name] = f.value;
    spans.push_back(std::move(m));
    span_names.emplace_back(s.name());
  }
  void event(const diag::Span* parent, diag::Level level, std::string_view message) noexcept override {
    std::lock_guard lk(mu);
    // Every event must belong to a span.
    EXPECT_NE(parent, nullptr);
    events.emplace_back(level, std::string(message));
  }
};

struct Attach {
  // Attaches for the Recorder's scope and detaches on exit, so a failing test cannot leave a
  // consumer attached after it is destroyed.
  explicit Attach(diag::Consumer* c) { diag::attach(c); }
  ~Attach() { diag::attach(nullptr); }
};

TEST(HttpSpans, ResponseSpanCarriesRequestAndStatusFields) {
  LocalServer server([](const SeenRequest&, int i) { return i == 0 ? Reply{response(503)} : ok_text(); });
  Recorder rec;
  Attach a(&rec);
  FakeTime time;
  ClientOptions o;
  time.install(o);
  auto c = make_client(std::move(o));
  ASSERT_TRUE(call(c, server.url("/p"), "POST", HeaderList{{"User-Agent", "bot/2"}}, "x"));
  // One span covers the whole call, both the 503 and the retry, and reports the final status of
  // 200.
  ASSERT_EQ(rec.spans.size(), 1u);
  EXPECT_EQ(rec.span_names[0], "HTTP request");
  auto& f = rec.spans[0];
  EXPECT_EQ(f["http.request.method"], "POST");
  EXPECT_EQ(f["url.scheme"], "http");
  EXPECT_EQ(f["server.address"], "127.0.0.1");
  EXPECT_EQ(f["server.port"], std::to_string(server.port()));
  EXPECT_EQ(f["user_agent.original"], "bot/2");
  EXPECT_EQ(f["otel.kind"], "client");
  EXPECT_EQ(f["otel.name"], "POST");
  EXPECT_EQ(f["http.response.status_code"], "200");
  EXPECT_EQ(f["otel.status_code"], std::nullopt);
  EXPECT_EQ(f["error.message"], std::nullopt);
  // The single Warn event is the retry wait. Attempts are counted from #0.
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].first, diag::Level::Warn);
  EXPECT_TRUE(rec.events[0].second.starts_with("Retry attempt #0. Sleeping "));
  EXPECT_TRUE(rec.events[0].second.ends_with(" before the next attempt"));
}

TEST(HttpSpans, ErrorStatusAndFailuresMarkTheSpan) {
  LocalServer server([](const SeenRequest&, int) { return Reply{response(404)}; });
  Recorder rec;
  Attach a(&rec);
  ClientOptions o;
  o.retry.max_retries = 0;
  auto c = make_client(std::move(o));
  ASSERT_TRUE(call(c, "http://localhost:" + std::to_string(server.port()) + "/"));
  const auto url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  ASSERT_FALSE(call(c, url));
  ASSERT_EQ(rec.spans.size(), 2u);
  EXPECT_EQ(rec.spans[0]["server.address"], "localhost");
  // The caller gave no User-Agent, so the span records an empty agent, not the default sent on the
  // wire.
  EXPECT_EQ(rec.spans[0]["user_agent.original"], "");
  EXPECT_EQ(rec.spans[0]["http.response.status_code"], "404");
  EXPECT_EQ(rec.spans[0]["otel.status_code"], "ERROR");
  EXPECT_EQ(rec.spans[1]["otel.status_code"], "ERROR");
  EXPECT_EQ(rec.spans[1]["error.message"], "error sending request for url (" + url + ")");
  // The refused connection has no status code. Instead it carries the error message and a cause
  // chain that starts with that message.
  ASSERT_TRUE(rec.spans[1]["error.cause_chain"].has_value());
  EXPECT_TRUE(rec.spans[1]["error.cause_chain"]->starts_with("error sending request for url (" + url + "): "));
  EXPECT_EQ(rec.spans[1]["http.response.status_code"], std::nullopt);
}

TEST(HttpSpans, NothingIsRecordedWithoutAConsumer) {
  LocalServer server([](const SeenRequest&, int) { return ok_text(); });
  // rec is never attached, so it must stay empty, and no consumer is left over from earlier tests.
  Recorder rec;
  auto c = make_client();
  ASSERT_TRUE(call(c, server.url()));
  EXPECT_TRUE(rec.spans.empty());
  EXPECT_EQ(diag::attached(), nullptr);
}

}  // namespace
}  // namespace qv::http::testing
