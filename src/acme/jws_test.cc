// Signing and certificate building: base64url, the JWK and its thumbprint,
// ES256 signatures checked with OpenSSL, CSRs, and the key-plus-chain bundle.
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acme/crypto.h"
#include "acme/jws.h"
#include "acme/test_util.h"

namespace tarnwick::acme {
namespace {

using nlohmann::json;

// A fixed P-256 key; its JWK and thumbprint below were computed apart from
// this code (from the key's public point with a script).
constexpr char kFixedKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgV2tm5HI9npLyMBSS
iDXv/L5CR2VMGRaWZW0YO0OQhWmhRANCAASIQ4mNC7F/+9D5kl3ubcHT5/mooTKw
oNqRSh7hjshEDjh4kvqIAK/cPPsdO+bawset/Iv+sJ9hsq3zhqovQ2uF
-----END PRIVATE KEY-----
)";
constexpr char kFixedJwk[] =
    R"({"crv":"P-256","kty":"EC","x":"iEOJjQuxf_vQ-ZJd7m3B0-f5qKEysKDakUoe4Y7IRA4",)"
    R"("y":"OHiS-ogAr9w8-x075trCx638i_6wn2GyrfOGqi9Da4U"})";
constexpr char kFixedThumbprint[] = "PkToaIu9f3J3tFO-mNfSAISIUzLvF9_GNUP8JNArBZE";

PKeyPtr FixedKey() { return std::move(PrivateKeyFromPem(kFixedKey)).value(); }

std::string Base64UrlDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  EXPECT_GE(n, 0);
  out.resize(static_cast<size_t>(n) - std::count(s.begin(), s.end(), '='));
  return out;
}

TEST(Base64UrlTest, EncodesWithoutPadding) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg"},   {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},  // the two URL-safe letters
      {std::string("\0\0", 2), "AAA"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64UrlEncode(c.in), c.want) << c.in;
}

TEST(JwkTest, FixedKeyGivesKnownJwkAndThumbprint) {
  PKeyPtr key = FixedKey();
  EXPECT_EQ(JwkJson(key.get()).value(), kFixedJwk);
  EXPECT_EQ(JwkThumbprint(key.get()).value(), kFixedThumbprint);
  EXPECT_EQ(KeyAuthorization("tok-EN_1", key.get()).value(), std::string("tok-EN_1.") + kFixedThumbprint);
}

TEST(JwkTest, RefusesNonP256Keys) {
  PKeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  PKeyPtr p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  for (EVP_PKEY* key : {rsa.get(), p384.get()}) {
    ASSERT_NE(key, nullptr);
    auto jwk = JwkJson(key);
    ASSERT_FALSE(jwk.ok());
    EXPECT_EQ(jwk.status().message(), "account key is not an EC P-256 key");
  }
}

// Checks an ES256 JWS the way a CA does: R || S over "protected.payload".
bool VerifyEs256(EVP_PKEY* key, const std::string& input, const std::string& raw_sig) {
  if (raw_sig.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw_sig.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw_sig.data()) + 32, 32, nullptr);
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(JwsTest, SignsWithJwkOrKidAndVerifies) {
  PKeyPtr key = FixedKey();
  struct Case {
    std::string kid;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"", R"({"termsOfServiceAgreed":true})"},        // new account: jwk
      {"https://ca.test/acct/7", R"({"identifiers":[]})"},  // later: kid
      {"https://ca.test/acct/7", ""},                    // POST-as-GET
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kid + " " + c.payload);
    auto jws = SignJws(key.get(), JwsKeyId{c.kid}, "nonce-1", "https://ca.test/new", c.payload);
    ASSERT_TRUE(jws.ok()) << jws.status().message();
    json body = json::parse(*jws);
    ASSERT_EQ(body.size(), 3u);
    const std::string protected_b64 = body["protected"];
    const std::string payload_b64 = body["payload"];
    EXPECT_EQ(Base64UrlDecode(payload_b64), c.payload);
    json header = json::parse(Base64UrlDecode(protected_b64));
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "nonce-1");
    EXPECT_EQ(header["url"], "https://ca.test/new");
    if (c.kid.empty()) {
      EXPECT_FALSE(header.contains("kid"));
      EXPECT_EQ(header["jwk"].dump(), kFixedJwk);
    } else {
      EXPECT_FALSE(header.contains("jwk"));
      EXPECT_EQ(header["kid"], c.kid);
    }
    const std::string signature = Base64UrlDecode(body["signature"]);
    EXPECT_TRUE(VerifyEs256(key.get(), protected_b64 + "." + payload_b64, signature));
    EXPECT_FALSE(VerifyEs256(key.get(), protected_b64 + "." + payload_b64 + "x", signature));
  }
}

TEST(JwsTest, ServerStringsWithBadUtf8DoNotThrow) {
  PKeyPtr key = FixedKey();
  auto jws = SignJws(key.get(), JwsKeyId{"https://ca.test/\xff"}, "n\xc3", "https://ca.test/x", "");
  EXPECT_TRUE(jws.ok());
}

TEST(HostNameTest, AcceptsOnlyDnsNames) {
  struct Case {
    std::string host;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"localhost", true},
      {"www.example.com", true},
      {"Example-1.COM", true},
      {std::string(63, 'a') + ".com", true},
      {"", false},
      {" example.com", false},
      {"example.com.", false},
      {".example.com", false},
      {"a..b", false},
      {"-a.com", false},
      {"a-.com", false},
      {"../etc", false},
      {"a/b", false},
      {"*.example.com", false},
      {std::string(64, 'a') + ".com", false},
      {std::string("a\0b", 3), false},
      {"xn--bcher-kva.example", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidHostName(c.host), c.valid) << "'" << c.host << "'";
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefghi.";
  long_name.resize(254);
  EXPECT_FALSE(IsValidHostName(long_name));
}

TEST(CsrTest, CarriesHostAndVerifies) {
  PKeyPtr key = std::move(GenerateEcKey()).value();
  for (const std::string& host : {std::string("www.example.com"), std::string(60, 'a') + ".example.com"}) {
    SCOPED_TRACE(host);
    auto der = BuildCsr(key.get(), host);
    ASSERT_TRUE(der.ok()) << der.status().message();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);

    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(name->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                          ASN1_STRING_length(name->d.dNSName)),
              host);
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

    // The commonName only when it fits its 64-character bound.
    char cn[256] = {0};
    int cn_len = X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof(cn));
    if (host.size() <= 64) {
      EXPECT_EQ(std::string(cn, cn_len > 0 ? cn_len : 0), host);
    } else {
      EXPECT_EQ(cn_len, -1);
    }
    X509_REQ_free(req);
  }
  EXPECT_FALSE(BuildCsr(key.get(), "a,DNS:evil.com").ok());
}

TEST(CertBundleTest, ChecksKeyHostAndExpiry) {
  testing::TestCa ca = testing::MakeTestCa();
  PKeyPtr key = std::move(GenerateEcKey()).value();
  PKeyPtr other = std::move(GenerateEcKey()).value();
  const std::time_t now = std::time(nullptr);
  const std::string chain_pem = testing::CertPem(testing::IssueCert(ca, key.get(), "a.test", now + 86400).get()) +
                                testing::CertPem(ca.cert.get());
  const std::string key_pem = PrivateKeyToPem(key.get()).value();
  const std::string other_pem = PrivateKeyToPem(other.get()).value();

  struct Case {
    std::string name, pem, host;
    std::time_t now;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"good", key_pem + chain_pem, "a.test", now, ""},
      {"other key", other_pem + chain_pem, "a.test", now, "certificate does not match its key"},
      {"other host", key_pem + chain_pem, "b.test", now, "certificate is not for b.test"},
      {"expired", key_pem + chain_pem, "a.test", now + 2 * 86400, "certificate expired"},
      {"no key", chain_pem, "a.test", now, "no private key in PEM"},
      {"no chain", key_pem, "a.test", now, "no certificate in PEM"},
      {"garbage", "hello", "a.test", now, "no private key in PEM"},
  };
  for (const Case& c : cases) {
    auto bundle = CertBundle::FromPem(c.pem, c.host, c.now);
    if (c.error.empty()) {
      ASSERT_TRUE(bundle.ok()) << c.name << ": " << bundle.status().message();
      // What is written back reads back the same.
      auto again = CertBundle::FromPem((*bundle)->ToPem().value(), c.host, c.now);
      ASSERT_TRUE(again.ok()) << c.name;
      EXPECT_EQ(testing::Serial((*again)->leaf()), testing::Serial((*bundle)->leaf()));
      EXPECT_EQ((*again)->not_after(), (*bundle)->not_after());
    } else {
      ASSERT_FALSE(bundle.ok()) << c.name;
      EXPECT_EQ(bundle.status().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnwick::acme
