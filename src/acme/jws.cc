#include "acme/jws.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "acme/crypto.h"

namespace tarnwick::acme {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OpenSslDeleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Size of one P-256 coordinate and of each half of an ES256 signature.
constexpr int kP256Bytes = 32;

Result<std::string> BigNumBytes(const BIGNUM* bn) {
  std::string out(kP256Bytes, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), kP256Bytes) != kP256Bytes) {
    return SslError("encoding a P-256 number");
  }
  return out;
}

Result<std::string> Coordinate(EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return SslError("reading the EC public key");
  BnPtr bn(raw);
  return BigNumBytes(bn.get());
}

Status CheckP256(EVP_PKEY* key) {
  char group[32] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) != 1 ||
      std::string_view(group, len) != "prime256v1") {
    return Status::Error("account key is not an EC P-256 key");
  }
  return Status::OK();
}

// ES256 over `input`: the raw R || S form of RFC 7518 section 3.4.
Result<std::string> SignEs256(EVP_PKEY* key, std::string_view input) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t der_len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return SslError("signing a request");
  }
  std::string der(der_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return SslError("signing a request");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return SslError("decoding a signature");
  ASSIGN_OR_RETURN(std::string r, BigNumBytes(ECDSA_SIG_get0_r(sig.get())));
  ASSIGN_OR_RETURN(std::string s, BigNumBytes(ECDSA_SIG_get0_s(sig.get())));
  return r + s;
}

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> JwkJson(EVP_PKEY* key) {
  RETURN_IF_ERROR(CheckP256(key));
  ASSIGN_OR_RETURN(std::string x, Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X));
  ASSIGN_OR_RETURN(std::string y, Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y));
  // Written by hand: the thumbprint needs exactly this member order and no
  // blanks, and base64url needs no JSON escaping.
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64UrlEncode(x) + R"(","y":")" +
         Base64UrlEncode(y) + R"("})";
}

Result<std::string> JwkThumbprint(EVP_PKEY* key) {
  ASSIGN_OR_RETURN(std::string jwk, JwkJson(key));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jwk.data()), jwk.size(), digest);
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

Result<std::string> KeyAuthorization(std::string_view token, EVP_PKEY* key) {
  ASSIGN_OR_RETURN(std::string thumbprint, JwkThumbprint(key));
  return std::string(token) + "." + thumbprint;
}

Result<std::string> SignJws(EVP_PKEY* key, const JwsKeyId& key_id, std::string_view nonce,
                            std::string_view url, std::string_view payload) {
  nlohmann::ordered_json header;
  header["alg"] = "ES256";
  if (key_id.kid.empty()) {
    ASSIGN_OR_RETURN(std::string jwk, JwkJson(key));
    header["jwk"] = nlohmann::ordered_json::parse(jwk);
  } else {
    header["kid"] = key_id.kid;
  }
  header["nonce"] = std::string(nonce);
  header["url"] = std::string(url);
  // Strings from the server may hold any bytes; replace invalid UTF-8
  // instead of throwing.
  const std::string protected_b64 =
      Base64UrlEncode(header.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  const std::string payload_b64 = Base64UrlEncode(payload);
  ASSIGN_OR_RETURN(std::string signature, SignEs256(key, protected_b64 + "." + payload_b64));
  nlohmann::ordered_json body;
  body["protected"] = protected_b64;
  body["payload"] = payload_b64;
  body["signature"] = Base64UrlEncode(signature);
  return body.dump();
}

}  // namespace tarnwick::acme
