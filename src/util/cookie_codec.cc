/*
 * Seals cookie values so that they come back only unchanged, under the same cookie name and before
 * they expire. EncodeAt joins an 8-byte big-endian time stamp, a random 16-byte IV and the
 * AES-256-CTR ciphertext, adds an HMAC-SHA256 over the cookie name and those bytes, and writes the
 * whole as base64url without padding. DecodeAt undoes this in reverse order, checking length,
 * alphabet, MAC and age before it decrypts. Both keys are held from Create until the destructor
 * wipes them; Encode and Decode only supply the current time.
 */
#include "util/cookie_codec.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>

namespace tarnwick::util {

namespace {

constexpr size_t kStampSize = 8;
constexpr size_t kIvSize = 16;
// Matches the length of a SHA-256 HMAC; EncodeAt and DecodeAt reject a MAC of any other length.
constexpr size_t kMacSize = 32;

// URL-safe alphabet: "-" and "_" stand where standard base64 has "+" and "/", so values need no
// escaping in cookies.
constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of the alphabet; "=" and any other byte give -1, so padded text is rejected.
int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Status OpenSslError(std::string_view what) {
  // Only the oldest queued error is reported, and the queue is cleared so that a later failure
  // does not show this one's reason.
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Status::Error(std::string(what) + (code != 0 ? std::string(": ") + buf : ""));
}

void PutUint64(std::string& out, uint64_t v) {
  // Most significant byte first, e.g. 1 becomes seven zero bytes and then 0x01.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

uint64_t GetUint64(std::string_view in) {
  // Reads the first 8 bytes unchecked; DecodeAt's minimum-size check guarantees that they exist.
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return v;
}

// AES-256-CTR over `in` (encryption and decryption are the same operation).
Result<std::string> AesCtr(std::string_view key, std::string_view iv, std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  if (!ctx) return OpenSslError("cipher context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return OpenSslError("cipher init");
  }
  // CTR is a stream mode: the output is exactly as long as the input, with no padding and no final
  // block to write.
  std::string out(in.size(), '\0');
  int len = 0;
  // Empty input skips the update and gives an empty ciphertext.
  if (!in.empty() &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) != 1) {
    return OpenSslError("cipher");
  }
  return out;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The longest value whose encoding stays within kCookieMaxLength.
constexpr size_t kMaxDecodedSize = kCookieMaxLength * 3 / 4;

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Unpadded size: 1 byte needs 2 characters, 2 bytes need 3, 3 bytes need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                 (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                 uint32_t{static_cast<uint8_t>(bytes[i + 2])};
    out.push_back(kBase64UrlAlphabet[(n >> 18) & 63]);
    out.push_back(kBase64UrlAlphabet[(n >> 12) & 63]);
    out.push_back(kBase64UrlAlphabet[(n >> 6) & 63]);
    out.push_back(kBase64UrlAlphabet[n & 63]);
  }
  // The last one or two bytes are written without "=" padding, as 2 or 3 characters.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    out.push_back(kBase64UrlAlphabet[(n >> 18) & 63]);
    out.push_back(kBase64UrlAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t n = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                 (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8);
    out.push_back(kBase64UrlAlphabet[(n >> 18) & 63]);
    out.push_back(kBase64UrlAlphabet[(n >> 12) & 63]);
    out.push_back(kBase64UrlAlphabet[(n >> 6) & 63]);
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  const Status malformed = Status::Error(kErrCookieMalformed);
  // A leftover single character holds only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return malformed;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64UrlValue(c);
    if (v < 0) return malformed;
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is written whenever 8 bits have gathered; older bits shift out of use, and the char
    // cast keeps only the low 8.
    if (bits >= 8) {
      out.push_back(static_cast<char>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Unused trailing bits must be zero, or two texts would give one value.
  if ((buffer & ((1u << bits) - 1)) != 0) return malformed;
  return out;
}

Result<std::unique_ptr<CookieCodec>> CookieCodec::Create(std::string_view hash_key,
                                                         std::string_view block_key) {
  // The hash key may be any non-empty length; the block key must be exactly the AES-256 key size.
  if (hash_key.empty() || block_key.size() != kCookieBlockKeySize) {
    return Status::Error("cookie codec key size");
  }
  return std::unique_ptr<CookieCodec>(
      new CookieCodec(std::string(hash_key), std::string(block_key)));
}

Result<std::unique_ptr<CookieCodec>> CookieCodec::CreateRandom() {
  std::string hash_key(kCookieHashKeySize, '\0');
  std::string block_key(kCookieBlockKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(hash_key.data()),
                 static_cast<int>(hash_key.size())) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(block_key.data()),
                 static_cast<int>(block_key.size())) != 1) {
    return OpenSslError("secure random source");
  }
  // Create copies the keys into the codec's own strings, so the local copies can be wiped right
  // after.
  auto codec = Create(hash_key, block_key);
  OPENSSL_cleanse(hash_key.data(), hash_key.size());
  OPENSSL_cleanse(block_key.data(), block_key.size());
  return codec;
}

CookieCodec::CookieCodec(std::string hash_key, std::string block_key)
    : hash_key_(std::move(hash_key)), block_key_(std::move(block_key)) {}

CookieCodec::~CookieCodec() {
  OPENSSL_cleanse(hash_key_.data(), hash_key_.size());
  OPENSSL_cleanse(block_key_.data(), block_key_.size());
}

// The message is the 4-byte big-endian name length, the name, then the body. The length prefix
// keeps ("ab", "c…") and ("a", "bc…") from giving one MAC, and the name ties a value to its
// cookie. On failure the result is empty, which callers detect by its size.
std::string CookieCodec::Mac(std::string_view name, std::string_view stamped_ciphertext) const {
  std::string message;
  message.reserve(4 + name.size() + stamped_ciphertext.size());
  uint32_t name_len = static_cast<uint32_t>(name.size());
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>(name_len >> shift));
  message.append(name);
  message.append(stamped_ciphertext);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), hash_key_.data(), static_cast<int>(hash_key_.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &mac_len) == nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<char*>(mac), mac_len);
}

Result<std::string> CookieCodec::Encode(std::string_view name, std::string_view value) const {
  return EncodeAt(name, value, NowSeconds());
}

Result<std::string> CookieCodec::Decode(std::string_view name, std::string_view encoded) const {
  return DecodeAt(name, encoded, NowSeconds());
}

Result<std::string> CookieCodec::EncodeAt(std::string_view name, std::string_view value,
                                          int64_t now) const {
  // Checked before any random bytes or encryption; even an empty value needs 56 bytes.
  if (kStampSize + kIvSize + value.size() + kMacSize > kMaxDecodedSize) {
    return Status::Error(kErrCookieTooLong);
  }
  std::string iv(kIvSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1) {
    return OpenSslError("secure random source");
  }
  ASSIGN_OR_RETURN(std::string ciphertext, AesCtr(block_key_, iv, value));
  std::string body;
  body.reserve(kStampSize + kIvSize + ciphertext.size() + kMacSize);
  PutUint64(body, static_cast<uint64_t>(now));
  body.append(iv);
  body.append(ciphertext);
  std::string mac = Mac(name, body);
  if (mac.size() != kMacSize) return OpenSslError("hmac");
  body.append(mac);
  std::string encoded = Base64UrlEncode(body);
  // A second check on the encoded text itself.
  if (encoded.size() > kCookieMaxLength) return Status::Error(kErrCookieTooLong);
  return encoded;
}

Result<std::string> CookieCodec::DecodeAt(std::string_view name, std::string_view encoded,
                                          int64_t now) const {
  // Oversized text is refused before any decoding work is done.
  if (encoded.size() > kCookieMaxLength) return Status::Error(kErrCookieTooLong);
  ASSIGN_OR_RETURN(std::string body, Base64UrlDecode(encoded));
  // At least stamp, IV and MAC (56 bytes); an empty ciphertext is allowed.
  if (body.size() < kStampSize + kIvSize + kMacSize) return Status::Error(kErrCookieMalformed);
  std::string_view signed_part(body.data(), body.size() - kMacSize);
  std::string_view mac(body.data() + signed_part.size(), kMacSize);
  std::string expected = Mac(name, signed_part);
  // CRYPTO_memcmp takes the same time wherever the bytes differ; nothing is decrypted until the
  // MAC matches.
  if (expected.size() != kMacSize || CRYPTO_memcmp(expected.data(), mac.data(), kMacSize) != 0) {
    return Status::Error(kErrCookieMac);
  }
  int64_t stamp = static_cast<int64_t>(GetUint64(signed_part));
  // E.g. with now 1000 and a maximum age of 100, a stamp of 899 is expired and 900 is accepted.
  if (stamp < now - kCookieMaxAgeSeconds) return Status::Error(kErrCookieExpired);
  std::string_view iv = signed_part.substr(kStampSize, kIvSize);
  std::string_view ciphertext = signed_part.substr(kStampSize + kIvSize);
  // The same IV and key run the same CTR keystream, which restores the value.
  return AesCtr(block_key_, iv, ciphertext);
}

}  // namespace tarnwick::util
