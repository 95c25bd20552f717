/*
 * Every request runs through layers over one shared `State` of transport and options. `request`
 * captures the state and hands off to `run_request`, which checks and lower-cases the caller's
 * headers. `span_layer` then opens the diagnostic span, adds default headers, runs `retry_layer`
 * and records the outcome on the span. `retry_layer` loops over `attempt`, classifying each
 * outcome, asking the retry policy for the next due time and sleeping. It checks cancellation
 * after every attempt and every sleep. `attempt` refuses schemes other than http and https, and
 * URLs without a host, before the transport sees them.
 */
#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/ascii.hpp"
#include "core/runtime.hpp"
#include "core/strcat.hpp"
#include "http/diagnostics.hpp"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair
// (a false positive: the frame's operator new and delete are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::http {

namespace asio = boost::asio;

// Held through a shared pointer to const, so options and transport are fixed once `create` returns
// and shared by every copy of the handle.
struct HttpClient::State {
  std::shared_ptr<Transport> transport;
  ClientOptions options;
};

bool valid_header_name(std::string_view name) noexcept { return ascii::is_token(name); }

bool valid_header_value(std::string_view value) noexcept { return ascii::is_field_value(value); }

// Fails with the runtime's error text when no runtime is available.
std::expected<HttpClient, std::string> HttpClient::create(ClientOptions options) {
  auto io = rt::try_runtime();
  if (!io) return std::unexpected(io.error());
  return create(**io, std::move(options));
}

// A transport that cannot be built gives its error text, and no client is made.
std::expected<HttpClient, std::string> HttpClient::create(asio::io_context& io, ClientOptions options) {
  auto transport = Transport::create(io, options.transport);
  if (!transport) return std::unexpected(transport.error());
  auto state = std::make_shared<State>();
  state->transport = std::move(*transport);
  state->options = std::move(options);
  return HttpClient(std::move(state));
}

std::uint64_t HttpClient::connections_opened() const noexcept { return state_->transport->connections_opened(); }

namespace {

using Result = std::expected<RawResponse, HttpError>;

// `as_tuple` makes a cancelled or aborted wait complete with an error code instead of throwing, so
// cancellation just ends the sleep early.
asio::awaitable<void> timer_sleep(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Reads the calling coroutine's cancellation state; any cancellation type counts.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

TransportError cancelled_error(const RawRequest& rq) {
  TransportError e;
  e.kind = TransportErrorKind::Request;
  e.cause = TransportCause::Cancelled;
  e.url = rq.url;
  e.detail = "the call was cancelled";
  return e;
}

// Scheme comparison is exact and lower-case. The check is repeated on every retry, and its failure
// is returned like a transport error.
asio::awaitable<AttemptResult> attempt(const HttpClient::State& s, const RawRequest& rq, bool has_host) {
  if ((rq.scheme != "http" && rq.scheme != "https") || !has_host) {
    TransportError e;
    e.kind = TransportErrorKind::Builder;
    e.url = rq.url;
    e.detail = has_host ? "URL scheme is not allowed" : "URL has no host";
    co_return std::unexpected(std::move(e));
  }
  auto send = s.transport->send(rq);
  AttemptResult out = co_await std::move(send);
  co_return out;
}

// Attempts until the outcome is final or the policy says stop.
asio::awaitable<Result> retry_layer(const HttpClient::State& s, const RawRequest& rq, bool has_host,
                                    const diag::Span& span) {
  const auto& o = s.options;
  // The start is fixed at the first attempt, so the policy measures elapsed time across all
  // retries; n counts retries already made.
  const auto start = o.now();
  std::uint32_t n = 0;
  for (;;) {
    AttemptResult out = co_await attempt(s, rq, has_host);
    if (co_await cancelled()) co_return std::unexpected(HttpError::retry(cancelled_error(rq), n));
    // A body that failed (too large, undecodable) is final whatever the status:
    // asking again would only fetch it again.
    const bool transient = out ? !out->body_error && classify_status(out->status) == Retryable::Transient
                               : classify_failure(out.error()) == Retryable::Transient;
    if (transient) {
      const auto now = o.now();
      // No due time means the policy stops, and the transient outcome falls through to be returned
      // as it is.
      if (auto due = next_attempt(o.retry, start, now, n, o.random())) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::nanoseconds>(*due > now ? *due - now : WallClock::duration::zero());
        if (span.active())
          span.event(diag::Level::Warn,
                     str_cat("Retry attempt #", n, ". Sleeping ", format_delay(wait), " before the next attempt"));
        // An unset `sleep` option falls back to the runtime timer.
        if (o.sleep)
          co_await o.sleep(wait);
        else
          co_await timer_sleep(wait);
        if (co_await cancelled()) co_return std::unexpected(HttpError::retry(cancelled_error(rq), n));
        // Incremented only after the sleep, so the first retry is logged as attempt #0.
        ++n;
        continue;
      }
    }
    // A final response is returned even with an error status such as 503; failures carry the retry
    // count n.
    if (out) co_return std::move(*out);
    co_return std::unexpected(HttpError::retry(out.error(), n));
  }
}

// Returns the first match, or an empty view when absent, which looks the same as an empty value.
std::string_view header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

// Without a consumer no fields are built. Fields with no value are placeholders that `span_layer`
// records at the end; a URL without a port gives an empty port text.
diag::Span open_span(const RawRequest& rq, const text::Url& url) {
  if (diag::attached() == nullptr) return diag::Span();
  const auto port = url.port_or_default();
  std::vector<diag::Field> fields{
      {"http.request.method", rq.method},
      {"url.scheme", std::string(url.scheme())},
      {"server.address", std::string(url.host())},
      {"server.port", port ? str_cat(*port) : std::string()},
      {"user_agent.original", std::string(header_value(rq.headers, "user-agent"))},
      {"otel.kind", std::string("client")},
      {"otel.name", rq.method},
      {"otel.status_code", std::nullopt},
      {"http.response.status_code", std::nullopt},
      {"error.message", std::nullopt},
      {"error.cause_chain", std::nullopt},
  };
  return diag::Span("HTTP request", diag::Level::Info, std::move(fields));
}

// The span covers every attempt of the call.
asio::awaitable<Result> span_layer(const HttpClient::State& s, RawRequest rq, const text::Url& url) {
  // Opened before the defaults are added, so user_agent.original is empty when the caller set
  // none.
  diag::Span span = open_span(rq, url);
  // Defaults only for names the caller did not set; the span above shows what the
  // caller sent.
  const std::pair<std::string_view, std::string_view> defaults[] = {
      {"user-agent", kUserAgent}, {"accept", "*/*"}, {"accept-encoding", "zstd"}};
  // Caller names are already lower-cased by `run_request`, so a caller's "User-Agent" counts as
  // present and is not duplicated.
  for (const auto& [name, value] : defaults) {
    const bool present =
        std::any_of(rq.headers.begin(), rq.headers.end(), [&](const auto& h) { return h.first == name; });
    if (!present) rq.headers.emplace_back(std::string(name), std::string(value));
  }
  Result out = co_await retry_layer(s, rq, url.has_host && !url.host().empty(), span);
  if (span.active()) {
    if (out) {
      span.record("http.response.status_code", str_cat(out->status));
      // Statuses outside 100 to 399 mark the span as an error; for example 404 does, 302 does not.
      if (out->status < 100 || out->status > 399) span.record("otel.status_code", "ERROR");
    } else {
      span.record("otel.status_code", "ERROR");
      span.record("error.message", out.error().message);
      span.record("error.cause_chain", out.error().cause_chain);
    }
  }
  // Closed explicitly so the consumer sees the recorded fields before the result is returned.
  span.close();
  co_return out;
}

}  // namespace

namespace {

asio::awaitable<Result> run_request(std::shared_ptr<const HttpClient::State> state, std::string method, text::Url url,
                                    std::optional<HeaderList> headers, std::optional<std::string> body) {
  // Cancellation is observed by checking, not by exceptions: an abandoned call
  // just returns.
  co_await asio::this_coro::throw_if_cancelled(false);
  RawRequest rq;
  std::optional<HttpError> invalid;
  if (headers) {
    // Three extra slots leave room for the default headers `span_layer` may add.
    rq.headers.reserve(headers->size() + 3);
    for (auto& [name, value] : *headers) {
      // The first bad header stops the loop and no request is sent. For a single header the name
      // is checked before its value.
      if (!valid_header_name(name)) {
        invalid = HttpError::bad_header_name();
        break;
      }
      if (!valid_header_value(value)) {
        invalid = HttpError::bad_header_value();
        break;
      }
      std::string lname = std::move(name);
      ascii::lower_in_place(lname);
      rq.headers.emplace_back(std::move(lname), std::move(value));
    }
  }
  // The placeholder error is overwritten whenever no header was invalid.
  Result out = std::unexpected(invalid.value_or(HttpError{}));
  if (!invalid) {
    rq.method = std::move(method);
    rq.scheme = std::string(url.scheme());
    rq.url = url.href;
    rq.body = std::move(body);
    // `url` is passed by reference; it lives in this coroutine's frame until the awaited call
    // ends.
    auto call = span_layer(*state, std::move(rq), url);
    out = co_await std::move(call);
  }
  co_return out;
}

}  // namespace

// Not a coroutine itself: the state is taken now, so the call keeps the client
// alive even when the handle is gone before the task first runs.
asio::awaitable<Result> HttpClient::request(std::string method, text::Url url, std::optional<HeaderList> headers,
                                            std::optional<std::string> body) const {
  return run_request(state_, std::move(method), std::move(url), std::move(headers), std::move(body));
}

}  // namespace qv::http
