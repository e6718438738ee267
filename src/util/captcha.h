// Image captchas: short-lived ids, each with a secret answer of six random
// digits that a person reads off a distorted picture.
//
// A Captcha object is the store of live ids. New() makes an id, ImagePng()
// draws its picture (the same picture every time for one id, so a page may
// reload it), Verify() checks an answer and always consumes the id, right or
// wrong. Ids expire kCaptchaLifetime after they were made, and at most
// kCaptchaMaxLive ids live at once: making one more evicts the oldest, so a
// flood of page views costs no memory growth.
//
// Thread safety: all methods of Captcha may be called concurrently; one
// mutex guards the store, and pictures are drawn outside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/status.h"
#include "util/thread_annotations.h"

namespace tarnwick {

// Length of an answer, in digits.
inline constexpr size_t kCaptchaSolutionDigits = 6;
// Length of an id, in decimal digits (leading zeros kept).
inline constexpr size_t kCaptchaIdDigits = 6;
// How long an unverified id stays valid.
inline constexpr std::chrono::seconds kCaptchaLifetime{600};
// Most ids alive at once. Far below the 10^6 possible ids, so that finding a
// free one takes about one try.
inline constexpr size_t kCaptchaMaxLive = 50000;
// The picture size the site serves.
inline constexpr int kCaptchaWidth = 240;
inline constexpr int kCaptchaHeight = 80;
// Bounds on the size DrawCaptchaPng accepts.
inline constexpr int kCaptchaMinSide = 16;
inline constexpr int kCaptchaMaxSide = 1024;

// Draws `digits` (ASCII '0'..'9', 1 to 16 of them) as a width x height PNG:
// warped stroked digits over and under noise curves and dots. The same
// (digits, size, seed) always gives the same bytes.
// Returns the PNG file bytes; errors: "bad captcha digits", "bad image size"
// (a side outside [kCaptchaMinSide, kCaptchaMaxSide]), "png encoding failed".
Result<std::string> DrawCaptchaPng(std::string_view digits, int width, int height,
                                   uint64_t seed);

class Captcha {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    size_t max_live = kCaptchaMaxLive;  // at least 1, at most 500000
    std::chrono::seconds lifetime = kCaptchaLifetime;
    Clock clock;  // steady_clock::now when empty
  };

  // Ends the process (log::Fatal) when no secure random source can be
  // initialised: the answers would be guessable.
  Captcha();
  explicit Captcha(Options options);

  Captcha(const Captcha&) = delete;
  Captcha& operator=(const Captcha&) = delete;

  // Makes a new id, unique among the live ones, with a fresh random answer,
  // evicting expired ids and, when the store is full, the oldest one.
  // Returns the id as kCaptchaIdDigits decimal digits.
  std::string New();

  // Checks `solution` (exactly the answer's digits) against the answer of
  // `id` and removes `id` in every case.
  // Returns true only for a live id and its exact answer.
  bool Verify(std::string_view id, std::string_view solution);

  // Draws the picture of a live id without consuming it.
  // Returns the PNG bytes; errors: "captcha not found" (unknown, expired or
  // consumed id) and those of DrawCaptchaPng.
  Result<std::string> ImagePng(std::string_view id, int width = kCaptchaWidth,
                               int height = kCaptchaHeight) const;

  // The number of live (unexpired) ids.
  size_t LiveCount() const;

  // The answer of a live id, without consuming it. For tests only: handlers
  // must never show it.
  std::optional<std::string> PeekSolutionForTesting(std::string_view id) const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Entry {
    std::string solution;
    uint64_t seed;  // fixes the picture's distortion, so reloads match
    TimePoint created;
    std::list<std::string>::iterator order_pos;
  };

  using EntryMap = std::unordered_map<std::string, Entry>;

  TimePoint Now() const;
  // Drops ids made at or before now - lifetime, oldest first.
  void EvictExpired(TimePoint now) const REQUIRES(mu_);
  // Returns the live entry of `id`, or entries_.end(); drops expired ids.
  EntryMap::iterator FindLive(std::string_view id, TimePoint now) const REQUIRES(mu_);
  void Erase(EntryMap::iterator it) const REQUIRES(mu_);

  const size_t max_live_;
  const std::chrono::seconds lifetime_;
  const Clock clock_;

  mutable Mutex mu_;
  // Expiry and eviction are housekeeping that read-only calls also do, hence
  // mutable.
  mutable EntryMap entries_ GUARDED_BY(mu_);
  mutable std::list<std::string> order_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace tarnwick
