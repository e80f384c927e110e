/*
 * Builds a two-certificate chain in memory with OpenSSL and returns it as PEM text. makeTestCA
 * generates both keys, has makeCert issue the self-signed authority and then the server
 * certificate, and passes the results through pem. The authority has to be finished first, because
 * the server certificate takes its issuer name and key identifier from it and is signed with its
 * key. The authority's private key is not part of the result, so nothing more can be signed once
 * the call returns.
 */
#include "sim/wa/test_ca.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velkor::sim::wa {

namespace {

// The free function is a template argument, so the deleter holds no state, and the early returns
// below release whatever was already created.
template <auto fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const { fn(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

constexpr long kValiditySeconds = 24 * 3600;

base::Status sslFail(const char* what) { return base::Failf("test CA: {} failed", what); }

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets symbolic values be computed: "hash" reads the subject's public key and
  // "keyid:always" the issuer's key identifier. The public key must therefore be set before
  // extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so `ext` is freed here whether or not it succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

base::Result<CertPtr> makeCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                               EVP_PKEY* issuerKey, bool isCA) {
  CertPtr cert(X509_new());
  if (!cert) return base::Fail(sslFail("X509_new").error());
  // The encoded version counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates a peer whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A null `issuer` means self-signed, and `issuerKey` must then be the certificate's own key. The
  // subject name has to be set already, as it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (isCA) {
    ok = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return base::Fail(sslFail("adding extensions").error());
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, or 0 on failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) {
    return base::Fail(sslFail("X509_sign").error());
  }
  return cert;
}

template <class Write>
base::Result<std::string> pem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return base::Fail(sslFail("PEM encoding").error());
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which is not null-terminated, so the text is copied
  // by length before `bio` is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

base::Result<TestCA> makeTestCA() {
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return base::Fail(sslFail("EVP_EC_gen").error());
  // The serials 1 and 2 differ because issuer and serial together identify a certificate.
  auto ca = makeCert(caKey.get(), "velkor-sim test authority", 1, nullptr, caKey.get(), true);
  if (!ca) return base::Fail(ca.error());
  auto leaf = makeCert(serverKey.get(), "127.0.0.1", 2, ca->get(), caKey.get(), false);
  if (!leaf) return base::Fail(leaf.error());

  TestCA out;
  auto caPEM = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); });
  auto certPEM = pem([&](BIO* b) { return PEM_write_bio_X509(b, leaf->get()); });
  auto keyPEM = pem([&](BIO* b) {
    // The null cipher leaves the private key unencrypted, so it loads without a passphrase.
    return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!caPEM || !certPEM || !keyPEM) return base::Fail(sslFail("PEM encoding").error());
  out.caPEM = std::move(*caPEM);
  out.certPEM = std::move(*certPEM);
  out.keyPEM = std::move(*keyPEM);
  return out;
}

}  // namespace velkor::sim::wa
