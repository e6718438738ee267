/*
 * Tests the cookie codec and its strict base-64 helpers through the public interface only. The
 * tests cover round trips of awkward values, a change at every character, refusal under another
 * name or other keys, the length limit, the expiry boundary with an injected clock, and key sizes.
 * Most tests take a codec with fresh random keys from NewCodec, so no two tests share keys.
 */
#include "util/cookie_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tarnwick::util {
namespace {

// EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
// void.
std::unique_ptr<CookieCodec> NewCodec() {
  auto codec = CookieCodec::CreateRandom();
  EXPECT_TRUE(codec.ok()) << codec.status().message();
  return std::move(codec).value();
}

// Wall-clock seconds since 1970, the clock that the *At variants take, so tests can place stamps
// relative to the real time that Decode uses.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Base64UrlTest, RoundTripAndStrictDecoding) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= 6; ++n) {
    // Takes the n bytes that end just before byte 250, so the lengths cover 0, 1 and 2 leftover
    // bytes after full 3-byte groups.
    std::string bytes = all.substr(250 - n, n);
    std::string text = Base64UrlEncode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    auto back = Base64UrlDecode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
  }
  // Two bytes are 16 bits, so three characters carry 18 bits and the last one ends in two unused
  // zero bits; '-' and '_' appear where the standard alphabet has '+' and '/'.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  // "-_9" differs from the encoding above only in its unused trailing bits, so strictness alone
  // must refuse it.
  for (const char* bad : {"A", "AB==", "AB+/", "AB C", "AB\n", "-_9"}) {
    EXPECT_FALSE(Base64UrlDecode(bad).ok()) << bad;
  }
}

TEST(CookieCodecTest, RoundTripOfValues) {
  auto codec = NewCodec();
  for (std::string value : {std::string(), std::string("1:abcdefghij0123456789"),
                            std::string("mobile"), std::string("\0\xff\n;, =", 7),
                            std::string(2000, 'x')}) {
    auto encoded = codec->Encode("SessionID", value);
    ASSERT_TRUE(encoded.ok()) << encoded.status().message();
    EXPECT_LE(encoded->size(), kCookieMaxLength);
    EXPECT_EQ(encoded->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto decoded = codec->Decode("SessionID", *encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message();
    EXPECT_EQ(*decoded, value);
  }
}

TEST(CookieCodecTest, SameValueEncodesDifferentlyEachTime) {
  auto codec = NewCodec();
  EXPECT_NE(*codec->Encode("token", "v"), *codec->Encode("token", "v"));
}

TEST(CookieCodecTest, AnyChangedCharacterIsRefused) {
  auto codec = NewCodec();
  std::string encoded = *codec->Encode("SessionID", "7:session");
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < encoded.size(); ++i) {
    for (size_t step : {1u, 17u, 32u}) {
      std::string changed = encoded;
      // A step of 1 changes the low bits of a character and a step of 32 changes its top bit. A
      // 9-byte value gives 8+16+9+32 = 65 bytes, which is 87 characters with two unused bits, so
      // every change must fail either strict base-64 or the MAC.
      changed[i] = alphabet[(alphabet.find(changed[i]) + step) % alphabet.size()];
      auto decoded = codec->Decode("SessionID", changed);
      EXPECT_FALSE(decoded.ok()) << "position " << i;
    }
  }
  // Truncated and extended forms as well.
  EXPECT_FALSE(codec->Decode("SessionID", encoded.substr(0, encoded.size() - 1)).ok());
  EXPECT_FALSE(codec->Decode("SessionID", encoded + "A").ok());
  // Both this and "AAAA" are too short to hold the stamp, the IV and the MAC.
  EXPECT_FALSE(codec->Decode("SessionID", "").ok());
  EXPECT_FALSE(codec->Decode("SessionID", "AAAA").ok());
}

TEST(CookieCodecTest, RefusesOtherNameOtherKeysAndTooLong) {
  auto codec = NewCodec();
  std::string encoded = *codec->Encode("SessionID", "1:x");
  EXPECT_EQ(codec->Decode("token", encoded).status().message(), kErrCookieMac);
  // A prefix of the real name is refused as well, since the MAC covers the name's length and not
  // only its bytes.
  EXPECT_EQ(codec->Decode("SessionI", encoded).status().message(), kErrCookieMac);
  // Fresh keys, as after a restart: old cookies no longer decode.
  auto restarted = NewCodec();
  EXPECT_EQ(restarted->Decode("SessionID", encoded).status().message(), kErrCookieMac);

  EXPECT_EQ(codec->Decode("SessionID", std::string(kCookieMaxLength + 1, 'A')).status().message(),
            kErrCookieTooLong);
  // A 4096-byte value alone already encodes to more than kCookieMaxLength characters.
  EXPECT_EQ(codec->Encode("SessionID", std::string(kCookieMaxLength, 'x')).status().message(),
            kErrCookieTooLong);
}

TEST(CookieCodecTest, ValuesNearTheLengthLimit) {
  auto codec = NewCodec();
  // 8 + 16 + n + 32 bytes must fit in 4096 base-64 characters (3072 bytes).
  const size_t largest = kCookieMaxLength * 3 / 4 - 8 - 16 - 32;
  auto fits = codec->Encode("n", std::string(largest, 'a'));
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->size(), kCookieMaxLength);
  EXPECT_EQ(*codec->Decode("n", *fits), std::string(largest, 'a'));
  EXPECT_FALSE(codec->Encode("n", std::string(largest + 1, 'a')).ok());
}

TEST(CookieCodecTest, ExpiresAfterThirtyDays) {
  auto codec = NewCodec();
  const int64_t now = Now();
  auto fresh = codec->EncodeAt("SessionID", "1:x", now - kCookieMaxAgeSeconds);
  ASSERT_TRUE(fresh.ok());
  // A stamp exactly kCookieMaxAgeSeconds old still decodes; one second older fails.
  EXPECT_TRUE(codec->DecodeAt("SessionID", *fresh, now).ok());  // exactly 30 days
  EXPECT_EQ(codec->DecodeAt("SessionID", *fresh, now + 1).status().message(), kErrCookieExpired);
  // An hour past the limit, so Decode on the real clock still finds it expired even if the clock
  // has moved on.
  auto old = codec->EncodeAt("SessionID", "1:x", now - kCookieMaxAgeSeconds - 3600);
  EXPECT_EQ(codec->Decode("SessionID", *old).status().message(), kErrCookieExpired);
}

TEST(CookieCodecTest, KeySizes) {
  EXPECT_FALSE(CookieCodec::Create("", std::string(32, 'k')).ok());
  EXPECT_FALSE(CookieCodec::Create("h", std::string(16, 'k')).ok());
  auto a = CookieCodec::Create(std::string(64, 'h'), std::string(32, 'k'));
  auto b = CookieCodec::Create(std::string(64, 'h'), std::string(32, 'k'));
  ASSERT_TRUE(a.ok() && b.ok());
  // The same keys read each other's cookies.
  EXPECT_EQ(*(*b)->Decode("c", *(*a)->Encode("c", "v")), "v");
}

}  // namespace
}  // namespace tarnwick::util
