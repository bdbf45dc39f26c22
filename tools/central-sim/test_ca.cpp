/*
 * Builds a two-level certificate chain in memory: a self-signed CA and a server certificate signed
 * by it, both returned as PEM text. NewCert fills in what the two have in common, AddExt adds the
 * extensions and ToPEM writes the results. Issuer and extensions have to be set before X509_sign,
 * because the signature covers them. The CA's private key is not returned, so no further
 * certificate can be issued once the call ends.
 */
#include "tools/central-sim/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "intern/common/netaddr.h"

namespace palvenor::centralsim {
namespace {

// One deleter serves all three OpenSSL types; the pointer type selects the overload.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// Reports the oldest error in OpenSSL's per-thread queue, then empties the queue so that a later
// failure does not show a stale cause.
Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(fmt::format("{}: {}", what, buf));
}

Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates a value refers to: "hash" is computed from the
  // subject's public key, which NewCert has already set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Fail(SSLError("certificate extension"));
  // X509_add_ext stores a copy, so the original is freed whether or not the call succeeds.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(SSLError("add certificate extension"));
  return {};
}

Result<CertPtr> NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  CertPtr cert(X509_new());
  if (!cert) return Fail(SSLError("new certificate"));
  // X.509 versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a clock that is slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  // The certificate takes its own reference to the key; the caller goes on owning the one it
  // passed.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return cert;
}

// Writes the certificate if there is one, otherwise the key, which comes out unencrypted because
// no cipher is given.
Result<std::string> ToPEM(X509* cert, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  int ok = cert != nullptr ? PEM_write_bio_X509(bio.get(), cert)
                           : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return Fail(SSLError("write PEM"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed on return.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

Result<TestCertificates> MakeTestCertificates(const std::vector<std::string>& names) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr srv_key(EVP_EC_gen("P-256"));
  if (!ca_key || !srv_key) return Fail(SSLError("generate key"));

  auto ca = NewCert(ca_key.get(), "palvenor central-sim test CA", 1);
  if (!ca) return Fail(ca.error());
  // Using its own subject as issuer makes this certificate the root of the chain.
  X509_set_issuer_name(ca->get(), X509_get_subject_name(ca->get()));
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                            {NID_subject_key_identifier, "hash"}}) {
    if (auto st = AddExt(ca->get(), ca->get(), nid, value); !st) return Fail(st.error());
  }
  // X509_sign returns the signature's length, so 0 is the failure value.
  if (X509_sign(ca->get(), ca_key.get(), EVP_sha256()) == 0) return Fail(SSLError("sign CA"));

  auto srv = NewCert(srv_key.get(), names.empty() ? "localhost" : names.front(), 2);
  if (!srv) return Fail(srv.error());
  X509_set_issuer_name(srv->get(), X509_get_subject_name(ca->get()));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IPAddr::TryParse(n) ? "IP:" : "DNS:") + n;
  }
  // With no names given, the certificate stands for localhost, matching the common name chosen
  // above.
  if (san.empty()) san = "DNS:localhost";
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                            {NID_key_usage, std::string("critical,digitalSignature")},
                            {NID_ext_key_usage, std::string("serverAuth")},
                            {NID_subject_alt_name, san}}) {
    if (auto st = AddExt(srv->get(), ca->get(), nid, value); !st) return Fail(st.error());
  }
  if (X509_sign(srv->get(), ca_key.get(), EVP_sha256()) == 0) return Fail(SSLError("sign server certificate"));

  TestCertificates out;
  auto ca_pem = ToPEM(ca->get(), nullptr);
  auto cert_pem = ToPEM(srv->get(), nullptr);
  auto key_pem = ToPEM(nullptr, srv_key.get());
  if (!ca_pem) return Fail(ca_pem.error());
  if (!cert_pem) return Fail(cert_pem.error());
  if (!key_pem) return Fail(key_pem.error());
  out.ca_cert_pem = *ca_pem;
  out.server_cert_pem = *cert_pem;
  out.server_key_pem = *key_pem;
  return out;
}

}  // namespace palvenor::centralsim
