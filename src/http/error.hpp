#pragma once
// Errors of the HTTP client. Every kind has one fixed text; a transport error adds
// " for url (URL)" when it knows the URL of the request that failed.
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

enum class TransportErrorKind {
  Builder,   // the request cannot be built (scheme, host)
  Request,   // sending the request or receiving the response head failed
  Redirect,  // redirect handling failed (too many hops)
  Body,      // reading the body failed
  Decode,    // decoding the body failed (broken zstd data)
  Upgrade,   // a protocol upgrade failed
};

std::string_view display(TransportErrorKind kind) noexcept;

// Why a sending failure happened, as far as the retry layer cares.
enum class TransportCause {
  None,
  Timeout,            // the attempt's time limit ran out
  Connect,            // establishing the connection (DNS, TCP, proxy, TLS handshake)
  Verification,       // the server's certificate or host name did not verify
  IncompleteMessage,  // the connection closed before a complete response arrived
  ConnectionReset,    // ECONNRESET or ECONNABORTED from the operating system
  Cancelled,          // the caller dropped the attempt
  Other,
};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Request;
  TransportCause cause = TransportCause::None;
  std::optional<std::string> url;  // serialised URL of the failing request, when known
  std::string detail;              // the lower layer's own description, for the cause chain
  int os_error = 0;                // the operating system's error number behind it, if any

  // "error sending request for url (http://...)"
  [[nodiscard]] std::string message() const;
  // The message followed by the chain of causes, ": "-separated.
  [[nodiscard]] std::string cause_chain() const;
  // Only the causes, one "caused by: ..." line each; empty when none is known.
  // Python attaches this to the exception as a note, so tracebacks show why.
  [[nodiscard]] std::string note() const;
};

enum class HttpErrorKind { BadHeaderName, BadHeaderValue, Transport, Retry };

std::string_view display(HttpErrorKind kind) noexcept;  // fixed part of the message

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;      // the full text callers see
  std::string cause_chain;  // message plus causes, for diagnostics
  std::string note;         // the causes alone, as TransportError::note(); may be empty

  static HttpError bad_header_name();
  static HttpError bad_header_value();
  static HttpError transport(const TransportError& e);
  // The retry layer's verdict: "Request failed after {n} retries" when n > 0,
  // otherwise the last failure's own message.
  static HttpError retry(const TransportError& last, unsigned retries);
};

}  // namespace qv::http
