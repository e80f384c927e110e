#include "base/testing/https_server.h"

#include <set>
#include <thread>

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace base::testing {

namespace {

constexpr std::size_t kRequestsPerConnection = 10000;

// The OpenSSL free function is part of the deleter's type, so the smart pointers need no deleter
// argument and release their object on every early return.
template <auto fn>
struct Free {
  template <class T>
  void operator()(T* p) const { fn(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;

// Builds an extension from OpenSSL's text form. The context names issuer and subject because
// values such as "hash" and "keyid" are computed from their keys. X509_add_ext stores a copy, so
// ext is freed here whether or not adding worked.
bool extend(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Signs a certificate for `key`; with no issuer it is self-signed.
Cert sign(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name and public key must be set
  // before this point.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = issuer == nullptr
                ? extend(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                      extend(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                      extend(cert.get(), signer, NID_subject_key_identifier, "hash")
                : extend(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                      extend(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                      extend(cert.get(), signer, NID_subject_alt_name,
                             "IP:127.0.0.1,DNS:localhost") &&
                      extend(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // The signature covers the fields and extensions, so signing comes last.
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Returns an empty string on failure, which MakeTestCA checks. The data pointer belongs to the
// bio, so the text is copied before the bio is freed.
template <class Write>
std::string toPEM(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(n));
}

}  // namespace

// The authority's private key is dropped on return; a caller cannot sign further certificates with
// this authority.
Result<TestCA> MakeTestCA() {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return Failf("test CA: key generation failed");
  Cert ca = sign(caKey.get(), "velkor test authority", 1, nullptr, caKey.get());
  Cert leaf = ca ? sign(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get()) : nullptr;
  if (!ca || !leaf) return Failf("test CA: signing failed");
  TestCA out;
  out.caPEM = toPEM([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  out.certPEM = toPEM([&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); });
  out.keyPEM = toPEM([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (out.caPEM.empty() || out.certPEM.empty() || out.keyPEM.empty()) {
    return Failf("test CA: PEM encoding failed");
  }
  return out;
}

// Borrows the lookup of HTTPResponse, so names match here by the same rules as in the client's
// answers.
std::string ServedRequest::header(std::string_view name) const {
  HTTPResponse view;
  view.headers = headers;
  return view.header(name).value_or("");
}

struct HTTPSServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  Handler handler;
  mutable std::mutex mu;
  std::vector<ServedRequest> requests;  // guarded by mu
  std::set<int> peerPorts;              // guarded by mu: one per client connection
};

HTTPSServer::HTTPSServer(const TestCA& ca, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  Bio certBio(BIO_new_mem_buf(ca.certPEM.data(), int(ca.certPEM.size())));
  Bio keyBio(BIO_new_mem_buf(ca.keyPEM.data(), int(ca.keyPEM.size())));
  Cert cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  Key key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert || !key) return;
  impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!impl_->server->is_valid()) return;

  Impl* impl = impl_.get();
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
    ServedRequest got;
    got.method = req.method;
    got.target = req.target;
    for (const auto& [k, v] : req.headers) got.headers.emplace_back(k, v);
    got.body = req.body;
    {
      std::lock_guard lock(impl->mu);
      impl->requests.push_back(got);
      impl->peerPorts.insert(req.remote_port);
    }
    ServedResponse answer = impl->handler(got);
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (answer.cutAfter == std::string::npos) {
      res.body = std::move(answer.body);
      return;
    }
    auto body = std::make_shared<std::string>(std::move(answer.body));
    std::size_t cut = std::min(answer.cutAfter, body->size());
    res.set_content_provider(
        body->size(), "application/octet-stream",
        [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset >= cut) return false;  // drops the connection mid-body
          sink.write(body->data() + offset, cut - offset);
          return true;
        });
  };
  // Without it a short answer written in two pieces waits out the client's delayed ACK (40 ms).
  impl_->server->set_tcp_nodelay(true);
  // Real hosts let a kept-alive connection carry many requests; the library's default closes
  // it after five, which would hide whether a client reuses its connections.
  impl_->server->set_keep_alive_max_count(kRequestsPerConnection);
  impl_->server->Get(".*", serve);
  impl_->server->Post(".*", serve);
  impl_->server->Delete(".*", serve);
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // stop() does nothing to a server whose loop has not started yet, so the destructor could
  // wait for ever: wait for the loop (a few milliseconds at most).
  for (int i = 0; i < 5000 && !impl_->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HTTPSServer::~HTTPSServer() {
  // Stopping makes the listening call return so that the join can finish. Both must happen before
  // impl_ is freed, since the serving code uses it through a raw pointer.
  if (impl_->server) impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HTTPSServer::host() const { return fmt::format("127.0.0.1:{}", port_); }

std::size_t HTTPSServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peerPorts.size();
}

std::vector<ServedRequest> HTTPSServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace base::testing
