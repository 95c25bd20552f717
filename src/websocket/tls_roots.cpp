/*
 * Fills an OpenSSL context's certificate store with root CAs. Non-empty SSL_CERT_FILE or
 * SSL_CERT_DIR values replace the system search entirely. Otherwise the first existing system
 * bundle file is loaded, or, if there is none, the first existing system directory. Per-file
 * failures are collected instead of stopping the load. The call fails only when nothing at all was
 * added, and partial failures are reported as one warning.
 */
#include "websocket/tls_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "core/strcat.hpp"
#include "websocket/log_target.hpp"

namespace qv::ws {
namespace {

// These are probed in order, and only the first that is a regular file is read.
constexpr const char* kSystemFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* kSystemDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// Takes the earliest queued OpenSSL error and clears the rest, so a later call does not report a
// stale entry.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Loads every certificate of one PEM file; returns how many were added.
int load_file(X509_STORE* store, const std::string& path, std::vector<std::string>& errors) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    errors.push_back(str_cat(path, ": ", openssl_error()));
    return 0;
  }
  int added = 0;
  // Reads certificates one after another until PEM_read fails. That failure is either the normal
  // end of the file or a real error.
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      unsigned long e = ERR_peek_last_error();
      // A missing start line after the last certificate is the normal end of the file. It is
      // recorded only when the file yielded nothing, so a non-PEM file, or one whose certificates
      // were all duplicates, adds a "no certificate in file" entry.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        if (added == 0) errors.push_back(str_cat(path, ": no certificate in file"));
      } else if (e != 0) {
        errors.push_back(str_cat(path, ": ", openssl_error()));
      }
      break;
    }
    if (X509_STORE_add_cert(store, cert) == 1) {
      ++added;
    } else {
      // Clearing here keeps this error from being reported by the next openssl_error call.
      ERR_clear_error();  // a duplicate of one already trusted
    }
    X509_free(cert);
  }
  BIO_free(bio);
  return added;
}

// Only regular files directly in `dir` are read, each as PEM. An error while advancing the
// iterator ends the scan without recording anything.
int load_dir(X509_STORE* store, const std::string& dir, std::vector<std::string>& errors) {
  int added = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) {
    errors.push_back(str_cat(dir, ": ", ec.message()));
    return 0;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    added += load_file(store, it->path().string(), errors);
  }
  return added;
}

// Empty pieces are dropped: "a::b:" gives {"a", "b"}, and ":" gives nothing.
std::vector<std::string> split_colon(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto c = s.find(':');
    std::string_view part = s.substr(0, c);
    if (!part.empty()) out.emplace_back(part);
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

// {"x", "y"} becomes "[x, y]"; an empty list becomes "[]".
std::string join_errors(const std::vector<std::string>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += errors[i];
  }
  out += "]";
  return out;
}

}  // namespace

// call_once also makes concurrent first callers wait until initialisation has finished.
void init_openssl() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
  });
}

std::expected<int, std::string> load_native_roots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::vector<std::string> errors;
  int added = 0;
  const char* env_file = std::getenv("SSL_CERT_FILE");
  const char* env_dir = std::getenv("SSL_CERT_DIR");
  // A variable that is set but empty counts as unset.
  const bool from_env = (env_file != nullptr && *env_file) || (env_dir != nullptr && *env_dir);
  if (from_env) {
    if (env_file != nullptr && *env_file) added += load_file(store, env_file, errors);
    if (env_dir != nullptr && *env_dir)
      for (const auto& d : split_colon(env_dir)) added += load_dir(store, d, errors);
  } else {
    std::error_code ec;
    bool found = false;
    for (const char* f : kSystemFiles) {
      if (std::filesystem::is_regular_file(f, ec)) {
        added += load_file(store, f, errors);
        found = true;
        break;
      }
    }
    // Directories are tried only when no bundle file exists. If the file existed but held nothing,
    // no directory is searched.
    if (!found) {
      for (const char* d : kSystemDirs) {
        if (std::filesystem::is_directory(d, ec)) {
          added += load_dir(store, d, errors);
          break;
        }
      }
    }
  }
  // The warning is issued only when at least one root was added and some load still failed.
  if (added == 0)
    return std::unexpected(str_cat("no native root CA certificates found (errors: ", join_errors(errors), ")"));
  if (!errors.empty())
    QV_WARN(kLog, "some native root CA certificates failed to load and were skipped: ", join_errors(errors));
  return added;
}

}  // namespace qv::ws
