/*
 * Tests Captcha and DrawCaptchaPng through their public calls only: the format and uniqueness of
 * ids and answers, digit spread, consumption on Verify, refusal of unknown ids, expiry, the
 * bounded store, the PNG output and use from several threads. Time-dependent tests pass a
 * FakeClock through Options.clock and move it by hand, so expiry is checked to the exact second.
 * PngSize decodes the returned bytes with cairo, so sizes are checked on the real image rather
 * than on header bytes alone.
 */
#include "util/captcha.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// cairo recycles its pattern and path objects between threads through
// lock-free pools built on atomics that ThreadSanitizer cannot see in the
// uninstrumented library, and reports the reuse as a race.
extern "C" const char* __tsan_default_suppressions() { return "race:libcairo.so\n"; }
#endif
#endif

namespace tarnwick {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
  // Starts an hour past the clock's zero, so now minus the 600 s lifetime used below never falls
  // before that zero.
  steady_clock::time_point now = steady_clock::time_point() + std::chrono::hours(1);
  Captcha::Clock Fn() {
    // Captures `this`, so the FakeClock must outlive any Captcha given this function; each change
    // to `now` is seen on the next call.
    return [this] { return now; };
  }
};

// True for an empty string, so callers check the length separately.
bool AllDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decodes PNG bytes with cairo; returns width and height, or {-1, -1}.
std::pair<int, int> PngSize(const std::string& png) {
  // cairo calls the read callback many times; Reader keeps the read position between those calls.
  struct Reader {
    const std::string* data;
    size_t pos = 0;
  } reader{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // A read past the end fails the decode instead of copying; pos never exceeds size, so the
        // subtraction cannot wrap.
        if (r->data->size() - r->pos < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->pos, length);
        r->pos += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  // Stays {-1, -1} when cairo reports a decoding error.
  std::pair<int, int> size{-1, -1};
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    size = {cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
  }
  cairo_surface_destroy(s);
  return size;
}

TEST(CaptchaTest, NewIdsAndSolutionsAreSixDigits) {
  Captcha c;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = c.New();
    EXPECT_EQ(id.size(), kCaptchaIdDigits);
    EXPECT_TRUE(AllDigits(id)) << id;
    // insert returns false in .second for a duplicate, which would mean a live id was handed out
    // twice.
    EXPECT_TRUE(ids.insert(id).second) << "id reused while live: " << id;
    auto solution = c.PeekSolutionForTesting(id);
    ASSERT_TRUE(solution.has_value());
    EXPECT_EQ(solution->size(), kCaptchaSolutionDigits);
    EXPECT_TRUE(AllDigits(*solution)) << *solution;
  }
  EXPECT_EQ(c.LiveCount(), 200u);
}

TEST(CaptchaTest, SolutionsLookRandom) {
  // Every digit shows up in every position over a few hundred answers.
  Captcha c;
  std::vector<std::set<char>> seen(kCaptchaSolutionDigits);
  for (int i = 0; i < 400; ++i) {
    // With 400 answers, one digit missing from one position has odds 0.9^400, about 5e-19, so a
    // failure points at the random source.
    std::string s = *c.PeekSolutionForTesting(c.New());
    for (size_t k = 0; k < s.size(); ++k) seen[k].insert(s[k]);
  }
  for (const auto& digits : seen) EXPECT_EQ(digits.size(), 10u);
}

TEST(CaptchaTest, VerifyConsumesTheId) {
  struct Case {
    const char* name;
    bool use_right_answer;
    std::string answer;  // used when !use_right_answer
    bool want;
  };
  // "xxxxxx" has the right length but no digits; the last two cases are one digit short and one
  // digit over.
  const Case cases[] = {
      {"right answer", true, "", true},
      {"wrong answer", false, "xxxxxx", false},
      {"empty answer", false, "", false},
      {"too short", false, "12345", false},
      {"too long", false, "1234567", false},
  };
  for (const Case& tc : cases) {
    // A fresh Captcha per case, so a LiveCount of 0 shows this very id was removed.
    Captcha c;
    std::string id = c.New();
    std::string right = *c.PeekSolutionForTesting(id);
    std::string answer = tc.use_right_answer ? right : tc.answer;
    EXPECT_EQ(c.Verify(id, answer), tc.want) << tc.name;
    // Gone either way: the right answer no longer works, nor does the image.
    EXPECT_FALSE(c.Verify(id, right)) << tc.name;
    EXPECT_FALSE(c.ImagePng(id).ok()) << tc.name;
    EXPECT_EQ(c.LiveCount(), 0u) << tc.name;
  }
}

TEST(CaptchaTest, WrongAnswerWithSameLengthDigitsFails) {
  Captcha c;
  std::string id = c.New();
  std::string right = *c.PeekSolutionForTesting(id);
  std::string wrong = right;
  // Bumps one digit, wrapping '9' to '0', so the guess keeps its length and stays all digits but
  // differs in exactly one place.
  wrong[3] = wrong[3] == '9' ? '0' : static_cast<char>(wrong[3] + 1);
  EXPECT_FALSE(c.Verify(id, wrong));
}

TEST(CaptchaTest, UnknownIdsAreRefused) {
  Captcha c;
  std::string id = c.New();
  std::string right = *c.PeekSolutionForTesting(id);
  // None of these can be live, since live ids are always six digits.
  for (const char* other : {"", "abc", "1234567", "../../etc"}) {
    EXPECT_FALSE(c.Verify(other, right)) << other;
    Result<std::string> png = c.ImagePng(other);
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.status().message(), "captcha not found");
  }
  EXPECT_TRUE(c.Verify(id, right));  // untouched by the misses
}

TEST(CaptchaTest, IdsExpire) {
  FakeClock clock;
  Captcha c({.max_live = 100, .lifetime = seconds(600), .clock = clock.Fn()});
  std::string early = c.New();
  clock.now += seconds(300);
  std::string late = c.New();
  std::string late_answer = *c.PeekSolutionForTesting(late);
  clock.now += seconds(299);
  EXPECT_TRUE(c.ImagePng(early).ok());
  EXPECT_EQ(c.LiveCount(), 2u);
  // Expiry is inclusive: an id exactly lifetime old is already gone.
  clock.now += seconds(1);  // early is now exactly 600 s old
  EXPECT_FALSE(c.ImagePng(early).ok());
  EXPECT_EQ(c.LiveCount(), 1u);
  // The clock now stands 899 s after `early` was made, so `late` is 599 s old and still live.
  clock.now += seconds(299);
  EXPECT_TRUE(c.Verify(late, late_answer));

  std::string stale = c.New();
  std::string stale_answer = *c.PeekSolutionForTesting(stale);
  // 601 s old: Verify refuses it, and the expired entry is dropped.
  clock.now += seconds(601);
  EXPECT_FALSE(c.Verify(stale, stale_answer));
  EXPECT_EQ(c.LiveCount(), 0u);
}

TEST(CaptchaTest, StoreIsBoundedOldestEvictedFirst) {
  FakeClock clock;
  constexpr size_t kMax = 50;
  Captcha c({.max_live = kMax, .lifetime = seconds(600), .clock = clock.Fn()});
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMax * 5; ++i) {
    ids.push_back(c.New());
    // Keeps creation times distinct, so "oldest" is unambiguous.
    clock.now += std::chrono::milliseconds(1);
    ASSERT_LE(c.LiveCount(), kMax);
  }
  EXPECT_EQ(c.LiveCount(), kMax);
  // The newest kMax survive; everything before them was evicted.
  for (size_t i = 0; i < ids.size(); ++i) {
    bool live = c.PeekSolutionForTesting(ids[i]).has_value();
    // 250 ids are made with kMax = 50, so exactly ids 200 to 249 must survive.
    EXPECT_EQ(live, i >= ids.size() - kMax) << i;
  }
}

TEST(CaptchaTest, ImageIsA240By80PngAndReloadsTheSame) {
  Captcha c;
  std::string id = c.New();
  Result<std::string> png = c.ImagePng(id);
  ASSERT_TRUE(png.ok()) << png.status().message();
  ASSERT_GE(png->size(), 8u);
  // Compared as exactly eight bytes, the PNG file signature.
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(PngSize(*png), std::make_pair(kCaptchaWidth, kCaptchaHeight));
  // Looking at the picture does not consume the id, and shows it again.
  Result<std::string> again = c.ImagePng(id);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *png);
  // Another id draws differently.
  Result<std::string> other = c.ImagePng(c.New());
  ASSERT_TRUE(other.ok());
  // A second id gets its own answer and seed, so its bytes differ.
  EXPECT_NE(*other, *png);
  EXPECT_TRUE(c.Verify(id, *c.PeekSolutionForTesting(id)));
}

TEST(DrawCaptchaPngTest, SizesAndBadInput) {
  // Covers both side bounds, 16 and 1024, in each dimension.
  for (auto [w, h] : {std::pair{240, 80}, {16, 16}, {1024, 300}, {100, 1024}}) {
    Result<std::string> png = DrawCaptchaPng("0123456789", w, h, 7);
    ASSERT_TRUE(png.ok()) << w << "x" << h;
    EXPECT_EQ(PngSize(*png), std::make_pair(w, h));
  }
  const struct {
    std::string digits;
    int w, h;
    const char* error;
  } bad[] = {
      {"", 240, 80, "bad captcha digits"},
      {"12a4", 240, 80, "bad captcha digits"},
      {std::string(17, '1'), 240, 80, "bad captcha digits"},
      {"1234", 15, 80, "bad image size"},
      {"1234", 240, 0, "bad image size"},
      {"1234", -240, 80, "bad image size"},
      {"1234", 1025, 80, "bad image size"},
  };
  for (const auto& b : bad) {
    Result<std::string> png = DrawCaptchaPng(b.digits, b.w, b.h, 1);
    ASSERT_FALSE(png.ok()) << b.digits << " " << b.w << "x" << b.h;
    EXPECT_EQ(png.status().message(), b.error);
  }
  // Deterministic for one seed.
  EXPECT_EQ(*DrawCaptchaPng("42", 240, 80, 9), *DrawCaptchaPng("42", 240, 80, 9));
}

TEST(CaptchaConcurrencyTest, CreateVerifyAndDrawFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  constexpr size_t kMax = 200;
  // An empty clock makes Captcha fall back to steady_clock::now.
  Captcha c({.max_live = kMax, .lifetime = seconds(600), .clock = {}});
  std::atomic<int> verified{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string id = c.New();
        std::optional<std::string> answer = c.PeekSolutionForTesting(id);
        if (i % 50 == 0) {
          Result<std::string> png = c.ImagePng(id);
          // Bytes 1 to 3 of a PNG signature spell "PNG".
          if (png.ok() && png->compare(1, 3, "PNG") != 0) failures++;
        }
        // Ids evicted by the other threads' flood may be gone: that is fine.
        if (answer && c.Verify(id, *answer)) verified++;
        if (c.LiveCount() > kMax) failures++;
        // Odd threads leave one unverified id per round, 600 in all, well over kMax = 200, so
        // eviction runs while other threads verify.
        if (t % 2 == 1) c.New();  // leave some behind to force eviction
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // More than 600 of the 1200 rounds must verify; the rest may lose their id to eviction by other
  // threads.
  EXPECT_GT(verified.load(), kThreads * kRounds / 2);
  EXPECT_LE(c.LiveCount(), kMax);
}

}  // namespace
}  // namespace tarnwick
