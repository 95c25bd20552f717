// Assembling one attempt's response: the head and body callbacks with their bounds
// and zstd hand-off, then the result (or the error) the attempt completes with.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "core/strcat.hpp"
#include "http/transport_internal.hpp"
#include "text/url.hpp"

namespace qv::http {

namespace {

// The WHATWG serialisation of a URL that curl reports, or the text as it is.
std::string serialise_url(const char* raw) {
  if (raw == nullptr) return {};
  auto parsed = text::parse_url(raw);
  return parsed ? parsed->href : std::string(raw);
}

}  // namespace

// Header callback for one attempt. Each line goes to the head parser. A new status line starts
// over: the decoder, the counted bytes and the body are reset, so bytes kept from an earlier
// response in the same attempt (an interim or redirected one) never mix with the next response's
// body.
size_t on_header(char* data, size_t size, size_t n, void* userp) noexcept {
  auto& t = *static_cast<Transfer*>(userp);
  const size_t len = size * n;
  try {
    switch (t.head.feed(std::string_view(data, len))) {
      case ResponseHead::Line::Status:
        t.decoder.reset();
        t.received = 0;
        t.body.clear();
        break;
      case ResponseHead::Line::End:
        // The decoder is made only once the head is complete, because only then is it known
        // whether this response is zstd-coded.
        if (t.head.zstd) {
          const std::uint64_t cap = t.owner->settings.max_decoded_bytes;
          // The 64-bit setting is clamped to size_t. Where size_t is 32 bits, a larger bound
          // becomes the largest size_t.
          t.decoder = std::make_unique<ZstdDecoder>(
              static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max())));
        }
        break;
      case ResponseHead::Line::Field:
      case ResponseHead::Line::Ignored: break;
    }
    // Returning the full length tells curl every byte was taken. Any other count makes curl fail
    // the transfer.
    return len;
  } catch (...) {
    return 0;  // out of memory: curl fails the transfer
  }
}

// Body callback. It counts wire bytes against max_body_bytes, then either hands them to the zstd
// decoder (which enforces its own decoded bound) or appends them as they are.
size_t on_write(char* data, size_t size, size_t n, void* userp) noexcept {
  auto& t = *static_cast<Transfer*>(userp);
  const size_t len = size * n;
  // Past the bound the transfer stops here: nothing more is read or kept.
  if (len > t.owner->settings.max_body_bytes - t.received) {
    t.too_large = true;
    // Curl ends the transfer with a write error; finish turns the flag into a body error on the
    // response.
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += len;
  try {
    if (t.head.zstd) {
      // This uses the decoder made when the head ended; the decoder appends decoded bytes to body
      // itself.
      if (!t.decoder->feed(std::string_view(data, len), t.body)) {
        t.decode_failed = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      // Doubling, capped at the bound: the body never holds twice the bound.
      if (t.body.size() + len > t.body.capacity()) {
        const std::uint64_t cap = t.owner->settings.max_body_bytes;
        // Take the larger of doubling and exact fit, then cap at the bound unless the data already
        // needs more. With capacity 600, size 600, len 100 and bound 1000: want = 1200, reserved =
        // 1000.
        std::uint64_t want = std::max<std::uint64_t>(std::uint64_t(t.body.capacity()) * 2, t.body.size() + len);
        t.body.reserve(static_cast<std::size_t>(std::min(want, std::max<std::uint64_t>(cap, t.body.size() + len))));
      }
      t.body.append(data, len);
    }
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

namespace {

// The body length the response declared. HEAD, 204 and 304 have none, so 0. A zstd body, any
// transfer-encoding, or a malformed content-length give no length.
std::optional<std::uint64_t> announced_length(const Transfer& t) {
  if (t.request.method == "HEAD" || t.head.status == 204 || t.head.status == 304) return 0;
  if (t.head.zstd) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : t.head.headers) {
    if (name == "transfer-encoding") return std::nullopt;
    if (name != "content-length") continue;
    // At most 19 digits, so n * 10 + digit stays below 10^19, which fits in 64 bits.
    if (value.empty() || value.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + std::uint64_t(c - '0');
    }
    // Repeated content-length fields must agree: 5 and 5 give 5, but 5 and 6 give no length.
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length;
}

// Maps a curl failure to the cause reported to callers; codes not listed fall to Other.
TransportCause cause_of(CURLcode rc, CURL* easy) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return TransportCause::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY: return TransportCause::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return TransportCause::Verification;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return TransportCause::IncompleteMessage;
    case CURLE_ABORTED_BY_CALLBACK: return TransportCause::Cancelled;
    case CURLE_SEND_ERROR:
    // A send or receive error is a reset when the OS error says so. Otherwise a pretransfer time
    // of zero means the request never got past connecting.
    case CURLE_RECV_ERROR: {
      long err = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
      if (err == ECONNRESET || err == ECONNABORTED) return TransportCause::ConnectionReset;
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer == 0) return TransportCause::Connect;  // still setting up the connection
      return TransportCause::Other;
    }
    default: return TransportCause::Other;
  }
}

}  // namespace

// Runs once per transfer, from completion, abort or a failed start; the finished flag makes later
// calls do nothing.
void Transport::Impl::finish(Transfer& t, CURLcode rc) {
  if (t.finished) return;
  t.finished = true;
  // Only transfers that were added to the multi handle were counted. When the last of them ends,
  // the idle reaper is armed.
  if (t.added && --inflight == 0) arm_reaper();

  long connects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
  if (connects > 0) connections.fetch_add(std::uint64_t(connects), std::memory_order_relaxed);
  long redirects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  // After redirects the reported URL is curl's effective one, normalised. It is copied here
  // because that text belongs to the easy handle, which is cleaned up below.
  std::string url = redirects > 0 && effective != nullptr ? serialise_url(effective) : t.request.url;

  auto fail = [&](TransportErrorKind kind, TransportCause cause) {
    TransportError e;
    e.kind = kind;
    e.cause = cause;
    e.url = url;
    // Curl's own error buffer is more specific than the generic text for the code, so it is
    // preferred when filled.
    e.detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    long os_errno = 0;
    if (rc != CURLE_OK && curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK)
      e.os_error = static_cast<int>(os_errno);
    return e;
  };

  AttemptResult result;
  // The order of tests matters. Redirect, builder and cancel errors come first. A failure before
  // the head was complete has no response. A failure after it becomes body_error on a response
  // that keeps its status and headers.
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    result = std::unexpected(fail(TransportErrorKind::Redirect, TransportCause::Other));
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) {
    result = std::unexpected(fail(TransportErrorKind::Builder, TransportCause::Other));
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    result = std::unexpected(fail(TransportErrorKind::Request, TransportCause::Cancelled));
  } else if (rc != CURLE_OK && !t.head.done) {
    result = std::unexpected(fail(TransportErrorKind::Request, cause_of(rc, t.easy)));
  } else {
    RawResponse r;
    r.status = static_cast<std::uint16_t>(t.head.status);
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    switch (version) {
      case CURL_HTTP_VERSION_1_0: r.version = HttpVersion::Http10; break;
      case CURL_HTTP_VERSION_2_0: r.version = HttpVersion::Http2; break;
      case CURL_HTTP_VERSION_3: r.version = HttpVersion::Http3; break;
      // Any version curl reports that is not listed here, including 0, is taken as HTTP/1.1.
      default: r.version = HttpVersion::Http11; break;
    }
    r.url = url;
    r.content_length = announced_length(t);
    if (t.too_large) {
      r.body_error = fail(TransportErrorKind::Body, TransportCause::Other);
      r.body_error->detail = str_cat("response body is larger than ", settings.max_body_bytes, " bytes");
    } else if (t.decode_failed) {
      r.body_error = fail(TransportErrorKind::Decode, TransportCause::Other);
      r.body_error->detail = t.decoder ? t.decoder->error() : std::string();
    } else if (rc != CURLE_OK) {
      r.body_error = fail(TransportErrorKind::Body, cause_of(rc, t.easy));
    } else if (t.head.zstd && !t.decoder->finish()) {
      r.body_error = fail(TransportErrorKind::Decode, TransportCause::Other);
      r.body_error->detail = t.decoder->error();
    }
    // For a zstd body these two fields describe the compressed bytes on the wire, not the decoded
    // body handed on.
    if (t.head.zstd) {
      std::erase_if(t.head.headers,
                    [](const auto& h) { return h.first == "content-encoding" || h.first == "content-length"; });
    }
    r.headers = std::move(t.head.headers);
    // A failed body is never shown: its bytes (up to the bound) go now.
    if (r.body_error)
      std::string().swap(t.body);
    else
      r.body = std::move(t.body);
    t.decoder.reset();
    result = std::move(r);
  }

  // The easy handle goes only after every getinfo call above has used it.
  curl_easy_cleanup(std::exchange(t.easy, nullptr));
  curl_slist_free_all(t.header_list);
  t.header_list = nullptr;

  auto complete = std::move(t.complete);
  // The caller's task owns the transfer: nothing here touches it after this.
  if (complete) complete(std::move(result));
}

}  // namespace qv::http
