// The compiled-in roots as the one trust store of every TLS connection: parsed
// once per client, handed to each new SSL_CTX by curl's context callback.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/transport_internal.hpp"

namespace qv::http {

std::expected<StorePtr, std::string> load_roots(std::string_view pem) {
  StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected("cannot create the certificate store");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected("cannot read the root certificates");
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return std::unexpected("cannot parse the root certificates");
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store.get(), info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (added == 0) return std::unexpected("no root certificate could be loaded");
  return store;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) noexcept {
  // Every TLS connection trusts exactly the client's roots, parsed once per client.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(userp));
  return CURLE_OK;
}

}  // namespace qv::http
