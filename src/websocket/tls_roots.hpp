#pragma once
// Trust anchors for wss connections: the operating system's root store, read
// afresh for every attempt so that an updated store is picked up by the next
// reconnect. SSL_CERT_FILE and SSL_CERT_DIR (colon-separated), when set, replace
// the system locations.
#include <openssl/ssl.h>

#include <expected>
#include <string>

namespace qv::ws {

// Adds the roots to `ctx`'s store and returns how many were added. With none,
// the text "no native root CA certificates found (errors: [...])". Certificates
// that fail to load are logged as a warning and skipped.
std::expected<int, std::string> load_native_roots(SSL_CTX* ctx);

// OpenSSL set up once, without an atexit cleanup that could pull its tables out
// from under a worker that is still finishing a handshake while the process exits.
void init_openssl() noexcept;

}  // namespace qv::ws
