/*
 * Turns the client's error kinds into fixed texts and builds the three strings an HttpError
 * carries: a short message, that message with its causes appended, and the causes alone as a note.
 * A TransportError derives all three from its kind, optional URL, detail and OS error number.
 * HttpError's header factories reuse the fixed text and leave the note empty, and the retry
 * factory wraps the last transport failure under a retry count.
 */
#include "http/error.hpp"

#include <system_error>

#include "core/redact.hpp"
#include "core/strcat.hpp"

namespace qv::http {

std::string_view display(TransportErrorKind kind) noexcept {
  switch (kind) {
    case TransportErrorKind::Builder: return "builder error";
    case TransportErrorKind::Request: return "error sending request";
    case TransportErrorKind::Redirect: return "error following redirect";
    case TransportErrorKind::Body: return "request or response body error";
    case TransportErrorKind::Decode: return "error decoding response body";
    case TransportErrorKind::Upgrade: return "error upgrading connection";
  }
  // Reached only for a value outside the listed enumerators, which then reads as a sending error.
  return "error sending request";
}

std::string_view display(HttpErrorKind kind) noexcept {
  switch (kind) {
    case HttpErrorKind::BadHeaderName: return "invalid HTTP header name";
    case HttpErrorKind::BadHeaderValue: return "failed to parse header value";
    case HttpErrorKind::Transport: return "transport error";
    case HttpErrorKind::Retry: return "Request failed after retries";
  }
  return "";
}

std::string TransportError::message() const {
  // The URL is shown only after redact_password has processed it.
  if (url) return str_cat(display(kind), " for url (", redact_password(*url), ")");
  return std::string(display(kind));
}

namespace {
std::string os_text(int code) { return str_cat(std::system_category().message(code), " (os error ", code, ")"); }
}  // namespace

std::string TransportError::cause_chain() const {
  std::string out = message();
  if (!detail.empty()) out = str_cat(out, ": ", detail);
  // Causes follow the message in order, detail before the OS error. With detail "x" and os_error
  // 104, the chain ends in ": x: <system text> (os error 104)".
  if (os_error != 0) out = str_cat(out, ": ", os_text(os_error));
  return out;
}

std::string TransportError::note() const {
  std::string out;
  if (!detail.empty()) out = str_cat("caused by: ", detail);
  // The newline goes in only when a detail line already precedes the OS error line.
  if (os_error != 0) out = str_cat(out, out.empty() ? "" : "\n", "caused by: ", os_text(os_error));
  return out;
}

HttpError HttpError::bad_header_name() {
  std::string m(display(HttpErrorKind::BadHeaderName));
  return {HttpErrorKind::BadHeaderName, m, m, {}};
}

HttpError HttpError::bad_header_value() {
  std::string m(display(HttpErrorKind::BadHeaderValue));
  return {HttpErrorKind::BadHeaderValue, m, m, {}};
}

HttpError HttpError::transport(const TransportError& e) {
  return {HttpErrorKind::Transport, e.message(), e.cause_chain(), e.note()};
}

HttpError HttpError::retry(const TransportError& last, unsigned retries) {
  // Zero retries means the first attempt was the only one, so the last failure's own strings pass
  // through unchanged.
  if (retries == 0) return {HttpErrorKind::Retry, last.message(), last.cause_chain(), last.note()};
  std::string m = str_cat("Request failed after ", retries, " retries");
  // The count alone does not say what went wrong: the last failure does.
  const std::string causes = last.note();
  std::string note = str_cat("last attempt: ", last.message(), causes.empty() ? "" : "\n", causes);
  return {HttpErrorKind::Retry, m, str_cat(m, ": ", last.cause_chain()), std::move(note)};
}

}  // namespace qv::http
