#include "acme/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <utility>

namespace tarnwick::acme {
namespace {

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using ReqPtr = std::unique_ptr<X509_REQ, OpenSslDeleter<X509_REQ, X509_REQ_free>>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The longest commonName an X.509 name may carry (RFC 5280 ub-common-name).
constexpr size_t kMaxCommonName = 64;
constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxLabel = 63;

BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, len > 0 ? static_cast<size_t>(len) : 0);
}

}  // namespace

Status SslError(std::string_view what) {
  std::string text(what);
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  return Status::Error(text);
}

Result<PKeyPtr> GenerateEcKey() {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return SslError("generating an EC P-256 key");
  return key;
}

Result<std::string> PrivateKeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("encoding a private key");
  }
  return BioContents(bio.get());
}

Result<PKeyPtr> PrivateKeyFromPem(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return Status::Error("no private key in PEM");
  }
  return key;
}

bool IsValidHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostName) return false;
  size_t start = 0;
  while (true) {
    size_t end = host.find('.', start);
    std::string_view label = host.substr(start, end == std::string_view::npos ? host.npos : end - start);
    if (label.empty() || label.size() > kMaxLabel) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<std::string> BuildCsr(EVP_PKEY* key, std::string_view host) {
  if (!IsValidHostName(host)) return Status::Error("invalid host name");
  const std::string name(host);
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return SslError("creating a CSR");
  if (name.size() <= kMaxCommonName) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                   0) != 1) {
      return SslError("setting the CSR subject");
    }
  }
  if (X509_REQ_set_pubkey(req.get(), key) != 1) return SslError("setting the CSR key");

  GenNamesPtr names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* value = ASN1_IA5STRING_new();
  if (!names || !dns || !value ||
      ASN1_STRING_set(value, name.data(), static_cast<int>(name.size())) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(value);
    return SslError("building the subjectAltName");
  }
  GENERAL_NAME_set0_value(dns, GEN_DNS, value);
  if (sk_GENERAL_NAME_push(names.get(), dns) == 0) {
    GENERAL_NAME_free(dns);
    return SslError("building the subjectAltName");
  }
  STACK_OF(X509_EXTENSION)* exts = nullptr;
  if (X509V3_add1_i2d(&exts, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
      X509_REQ_add_extensions(req.get(), exts) != 1) {
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return SslError("adding the subjectAltName");
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return SslError("signing the CSR");
  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return SslError("encoding the CSR");
  std::string der(static_cast<size_t>(len), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509_REQ(req.get(), &out) != len) return SslError("encoding the CSR");
  return der;
}

Result<std::vector<X509Ptr>> ParseCertChain(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  std::vector<X509Ptr> chain;
  while (true) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    chain.push_back(std::move(cert));
  }
  unsigned long err = ERR_peek_last_error();
  if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    return SslError("parsing the certificate chain");
  }
  ERR_clear_error();
  if (chain.empty()) return Status::Error("no certificate in PEM");
  return chain;
}

namespace {
Result<std::time_t> AsnTime(const ASN1_TIME* time) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return SslError("reading the certificate validity");
  return timegm(&tm);
}
}  // namespace

Result<std::time_t> NotBefore(const X509* cert) { return AsnTime(X509_get0_notBefore(cert)); }
Result<std::time_t> NotAfter(const X509* cert) { return AsnTime(X509_get0_notAfter(cert)); }

CertBundle::CertBundle(PKeyPtr key, std::vector<X509Ptr> chain, STACK_OF(X509) * intermediates,
                       std::time_t not_before, std::time_t not_after)
    : key_(std::move(key)),
      chain_(std::move(chain)),
      intermediates_(intermediates),
      not_before_(not_before),
      not_after_(not_after) {}

CertBundle::~CertBundle() { sk_X509_pop_free(intermediates_, X509_free); }

Result<std::unique_ptr<CertBundle>> CertBundle::Create(PKeyPtr key, std::vector<X509Ptr> chain,
                                                       std::string_view host, std::time_t now) {
  if (chain.empty()) return Status::Error("empty certificate chain");
  X509* leaf = chain.front().get();
  if (X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    return Status::Error("certificate does not match its key");
  }
  if (X509_check_host(leaf, host.data(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1) {
    ERR_clear_error();
    return Status::Error("certificate is not for " + std::string(host));
  }
  ASSIGN_OR_RETURN(std::time_t not_before, NotBefore(leaf));
  ASSIGN_OR_RETURN(std::time_t not_after, NotAfter(leaf));
  if (not_after <= now) return Status::Error("certificate expired");
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  if (intermediates == nullptr) return SslError("building the chain");
  for (size_t i = 1; i < chain.size(); ++i) {
    X509_up_ref(chain[i].get());
    if (sk_X509_push(intermediates, chain[i].get()) == 0) {
      X509_free(chain[i].get());
      sk_X509_pop_free(intermediates, X509_free);
      return SslError("building the chain");
    }
  }
  return std::unique_ptr<CertBundle>(
      new CertBundle(std::move(key), std::move(chain), intermediates, not_before, not_after));
}

Result<std::unique_ptr<CertBundle>> CertBundle::FromPem(std::string_view pem, std::string_view host,
                                                        std::time_t now) {
  ASSIGN_OR_RETURN(PKeyPtr key, PrivateKeyFromPem(pem));
  ASSIGN_OR_RETURN(std::vector<X509Ptr> chain, ParseCertChain(pem));
  return Create(std::move(key), std::move(chain), host, now);
}

Result<std::string> CertBundle::ToPem() const {
  ASSIGN_OR_RETURN(std::string out, PrivateKeyToPem(key_.get()));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return SslError("encoding the chain");
  for (const X509Ptr& cert : chain_) {
    if (PEM_write_bio_X509(bio.get(), cert.get()) != 1) return SslError("encoding the chain");
  }
  out += BioContents(bio.get());
  return out;
}

bool CertBundle::UseOn(SSL* ssl) const {
  if (SSL_use_cert_and_key(ssl, leaf(), key_.get(), intermediates_, 1) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace tarnwick::acme
