// The signing side of ACME requests: base64url, the account key's JSON Web
// Key and its thumbprint (RFC 7638), key authorizations for challenges, and
// ES256 JSON Web Signatures in the flattened form ACME expects (RFC 8555
// section 6.2).
//
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "util/status.h"

namespace tarnwick::acme {

// Base64url without padding (RFC 4648 section 5).
std::string Base64UrlEncode(std::string_view data);

// The public JWK of an EC P-256 key, members in lexicographic order and no
// blanks: {"crv":"P-256","kty":"EC","x":"...","y":"..."}. This is at once the
// "jwk" header value and the thumbprint input. Errors for other key types.
Result<std::string> JwkJson(EVP_PKEY* key);

// base64url(SHA-256(JwkJson(key))).
Result<std::string> JwkThumbprint(EVP_PKEY* key);

// token + "." + JwkThumbprint(key): what an HTTP-01 challenge answers.
Result<std::string> KeyAuthorization(std::string_view token, EVP_PKEY* key);

// How the signer names its key in the protected header: new-account
// requests carry the whole "jwk", every later request the account URL as
// "kid" (RFC 8555 section 6.2).
struct JwsKeyId {
  // Empty: put the "jwk" in the header. Otherwise the account URL.
  std::string kid;
};

// The flattened JWS JSON {"protected":...,"payload":...,"signature":...} of
// `payload` (sent as is; an empty payload is a POST-as-GET), signed with
// ES256 by the P-256 `key`, its protected header carrying "alg", the key as
// `key_id` says, "nonce" and "url".
Result<std::string> SignJws(EVP_PKEY* key, const JwsKeyId& key_id, std::string_view nonce,
                            std::string_view url, std::string_view payload);

}  // namespace tarnwick::acme
