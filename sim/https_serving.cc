#include "sim/https_serving.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace velkor::sim {

namespace {

template <auto fn>
struct Free {
  template <class T>
  void operator()(T* p) const { fn(p); }
};

}  // namespace

base::Result<std::unique_ptr<httplib::Server>> makeHTTPSServer(const TLSIdentity& identity,
                                                               std::string_view who) {
  std::unique_ptr<BIO, Free<BIO_free>> certBio(
      BIO_new_mem_buf(identity.certPEM.data(), int(identity.certPEM.size())));
  std::unique_ptr<BIO, Free<BIO_free>> keyBio(
      BIO_new_mem_buf(identity.keyPEM.data(), int(identity.keyPEM.size())));
  std::unique_ptr<X509, Free<X509_free>> cert(
      certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>> key(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert || !key) return base::Failf("{}'s certificate or key is not PEM", who);
  auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server->is_valid()) return base::Failf("{}'s certificate is refused", who);
  return std::unique_ptr<httplib::Server>(std::move(server));
}

bool isPseudoHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace velkor::sim
