// The cookie codec: authenticated, encrypted cookie values.
//
// A value is encrypted with AES-256 in counter mode under a fresh random
// initial vector, stamped with the time of encoding, authenticated with
// HMAC-SHA-256 under the hash key over the cookie name, the stamp and the
// encrypted bytes, and written in URL-safe base-64 without padding:
//
//   base64url( stamp (8 bytes, big-endian seconds) | iv (16) | ciphertext | mac (32) )
//   mac = HMAC-SHA-256(hash key, len(name) (4 bytes, big-endian) | name | stamp | iv | ciphertext)
//
// The value is stored as its own bytes. Decoding refuses a value whose MAC
// does not match (another name, a changed byte, other keys), whose stamp is
// older than kCookieMaxAgeSeconds, or whose encoded form is longer than
// kCookieMaxLength.
//
// Thread safety: a CookieCodec is immutable after construction; any number
// of threads may encode and decode with one codec at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace tarnwick::util {

// Cookies older than this (30 days) no longer decode.
inline constexpr int64_t kCookieMaxAgeSeconds = 2592000;
// Longest encoded cookie value accepted or produced.
inline constexpr size_t kCookieMaxLength = 4096;
// Key sizes the codec is created with.
inline constexpr size_t kCookieHashKeySize = 64;
inline constexpr size_t kCookieBlockKeySize = 32;

// Error texts.
inline constexpr std::string_view kErrCookieTooLong = "cookie value too long";
inline constexpr std::string_view kErrCookieMalformed = "cookie value malformed";
inline constexpr std::string_view kErrCookieMac = "cookie mac invalid";
inline constexpr std::string_view kErrCookieExpired = "cookie expired";

class CookieCodec {
 public:
  // Requires hash_key non-empty and block_key exactly kCookieBlockKeySize
  // bytes; otherwise returns the error "cookie codec key size". The keys are
  // copied and wiped from memory when the codec is destroyed.
  static Result<std::unique_ptr<CookieCodec>> Create(std::string_view hash_key,
                                                    std::string_view block_key);
  // A codec with fresh keys from the secure random source
  // (kCookieHashKeySize and kCookieBlockKeySize bytes). Errors when the
  // random source fails.
  static Result<std::unique_ptr<CookieCodec>> CreateRandom();

  ~CookieCodec();
  CookieCodec(const CookieCodec&) = delete;
  CookieCodec& operator=(const CookieCodec&) = delete;

  // Returns the encoded form of `value` for the cookie `name`, stamped now.
  // Errors: kErrCookieTooLong when the result would exceed kCookieMaxLength;
  // an OpenSSL failure text.
  Result<std::string> Encode(std::string_view name, std::string_view value) const;
  // Returns the value that Encode(name, value) produced. Errors:
  // kErrCookieTooLong, kErrCookieMalformed (not canonical base-64, too
  // short), kErrCookieMac, kErrCookieExpired.
  Result<std::string> Decode(std::string_view name, std::string_view encoded) const;

  // As above with the clock given as seconds since 1970 (tests).
  Result<std::string> EncodeAt(std::string_view name, std::string_view value, int64_t now) const;
  Result<std::string> DecodeAt(std::string_view name, std::string_view encoded,
                               int64_t now) const;

 private:
  CookieCodec(std::string hash_key, std::string block_key);
  std::string Mac(std::string_view name, std::string_view stamped_ciphertext) const;

  std::string hash_key_;
  std::string block_key_;
};

// URL-safe base-64 without padding (RFC 4648 section 5).
std::string Base64UrlEncode(std::string_view bytes);
// Strict inverse of Base64UrlEncode: refuses padding, characters outside the
// alphabet, impossible lengths and non-zero unused trailing bits, so every
// byte string has exactly one accepted encoding.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace tarnwick::util
