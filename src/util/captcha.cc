#include "util/captcha.h"

#include <cairo.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "util/log.h"

namespace tarnwick {
namespace {

// Most digits one picture may show.
constexpr size_t kMaxDrawnDigits = 16;
// Cap on the options' store size (keeps New's search for a free id short).
constexpr size_t kMaxLiveCap = 500000;
// Glyph strokes are cut into pieces no longer than this (in glyph units) so
// that the wave bends them smoothly.
constexpr double kMaxPieceLength = 0.04;
constexpr double kPi = 3.14159265358979323846;

struct Point {
  double x;
  double y;
};
using Stroke = std::vector<Point>;
using Glyph = std::vector<Stroke>;

// Points of the elliptic arc centred at (cx, cy) from angle a0 to a1
// (degrees, y down, so -90 is the top).
Stroke Arc(double cx, double cy, double rx, double ry, double a0, double a1) {
  constexpr int kSteps = 24;
  Stroke s;
  for (int i = 0; i <= kSteps; ++i) {
    double a = (a0 + (a1 - a0) * i / kSteps) * kPi / 180.0;
    s.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  return s;
}

Stroke Join(Stroke a, const Stroke& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The ten digits as strokes in a unit box (x right, y down).
std::array<Glyph, 10> MakeGlyphs() {
  std::array<Glyph, 10> g;
  g[0] = {Arc(0.5, 0.5, 0.38, 0.5, 0, 360)};
  g[1] = {{{0.25, 0.22}, {0.55, 0.0}, {0.55, 1.0}}, {{0.25, 1.0}, {0.85, 1.0}}};
  g[2] = {Join(Arc(0.5, 0.3, 0.38, 0.3, -170, 30), Stroke{{0.1, 1.0}, {0.92, 1.0}})};
  g[3] = {Arc(0.5, 0.26, 0.34, 0.26, -160, 90), Arc(0.5, 0.74, 0.4, 0.26, -90, 160)};
  g[4] = {{{0.7, 1.0}, {0.7, 0.0}, {0.05, 0.7}, {0.95, 0.7}}};
  g[5] = {Join(Stroke{{0.85, 0.0}, {0.22, 0.0}, {0.16, 0.45}},
               Arc(0.5, 0.68, 0.38, 0.32, -140, 150))};
  g[6] = {Join(Arc(0.5, 0.5, 0.4, 0.5, -60, -270), Arc(0.5, 0.7, 0.4, 0.3, 90, 450))};
  g[7] = {{{0.08, 0.0}, {0.92, 0.0}, {0.38, 1.0}}};
  g[8] = {Arc(0.5, 0.25, 0.3, 0.25, 90, 450), Arc(0.5, 0.73, 0.38, 0.27, -90, 270)};
  // Nine is six turned half round.
  for (const Stroke& s : g[6]) {
    Stroke t;
    for (const Point& p : s) t.push_back({1.0 - p.x, 1.0 - p.y});
    g[9].push_back(std::move(t));
  }
  // Cut long segments so the wave below bends them.
  for (Glyph& glyph : g) {
    for (Stroke& s : glyph) {
      Stroke fine;
      for (size_t i = 0; i < s.size(); ++i) {
        if (i > 0) {
          double dx = s[i].x - s[i - 1].x, dy = s[i].y - s[i - 1].y;
          int n = static_cast<int>(std::ceil(std::hypot(dx, dy) / kMaxPieceLength));
          for (int k = 1; k < n; ++k) {
            fine.push_back({s[i - 1].x + dx * k / n, s[i - 1].y + dy * k / n});
          }
        }
        fine.push_back(s[i]);
      }
      s = std::move(fine);
    }
  }
  return g;
}

const std::array<Glyph, 10>& Glyphs() {
  static const std::array<Glyph, 10> glyphs = MakeGlyphs();
  return glyphs;
}

// Deterministic draws from the picture's seed.
class Dice {
 public:
  explicit Dice(uint64_t seed) : engine_(seed) {}
  // Uniform in [lo, hi).
  double Real(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(engine_() >> 11) * 0x1.0p-53);
  }
  int Int(int lo, int hi) { return lo + static_cast<int>(engine_() % (hi - lo + 1)); }

 private:
  std::mt19937_64 engine_;
};

// A smooth displacement of the whole picture, applied to every point drawn.
struct Wave {
  double ax, ay, fx, fy, px, py;
  Point Apply(Point p) const {
    return {p.x + ax * std::sin(fx * p.y + px), p.y + ay * std::sin(fy * p.x + py)};
  }
};

void StrokePath(cairo_t* cr, const std::vector<Point>& pts) {
  if (pts.empty()) return;
  cairo_move_to(cr, pts[0].x, pts[0].y);
  for (size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr, pts[i].x, pts[i].y);
  cairo_stroke(cr);
}

// A random cubic curve across the picture, as points.
std::vector<Point> NoiseCurve(Dice& dice, double w, double h, const Wave& wave) {
  Point p0{dice.Real(-0.1, 0.2) * w, dice.Real(0.1, 0.9) * h};
  Point p1{dice.Real(0.2, 0.5) * w, dice.Real(-0.3, 1.3) * h};
  Point p2{dice.Real(0.5, 0.8) * w, dice.Real(-0.3, 1.3) * h};
  Point p3{dice.Real(0.8, 1.1) * w, dice.Real(0.1, 0.9) * h};
  std::vector<Point> pts;
  constexpr int kSteps = 48;
  for (int i = 0; i <= kSteps; ++i) {
    double t = static_cast<double>(i) / kSteps, u = 1 - t;
    Point p{u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
            u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y};
    pts.push_back(wave.Apply(p));
  }
  return pts;
}

void Dots(cairo_t* cr, Dice& dice, double w, double h, int count, double max_radius) {
  for (int i = 0; i < count; ++i) {
    double g = dice.Real(0.2, 0.75);
    cairo_set_source_rgb(cr, g * dice.Real(0.6, 1.0), g * dice.Real(0.6, 1.0), g);
    cairo_arc(cr, dice.Real(0, w), dice.Real(0, h), dice.Real(0.5, max_radius), 0, 2 * kPi);
    cairo_fill(cr);
  }
}

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void Paint(cairo_t* cr, std::string_view digits, double w, double h, Dice& dice) {
  // Pale background with a light tint.
  cairo_set_source_rgb(cr, dice.Real(0.9, 1.0), dice.Real(0.9, 1.0), dice.Real(0.9, 1.0));
  cairo_paint(cr);

  Wave wave{h * dice.Real(0.02, 0.05),       h * dice.Real(0.04, 0.07),
            2 * kPi / (h * dice.Real(1.2, 2.0)), 2 * kPi / (w * dice.Real(0.35, 0.6)),
            dice.Real(0, 2 * kPi),           dice.Real(0, 2 * kPi)};

  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);

  // Background noise: faint curves and dots.
  Dots(cr, dice, w, h, static_cast<int>(w * h / 120), h * 0.025);
  for (int i = 0; i < 4; ++i) {
    double g = dice.Real(0.45, 0.75);
    cairo_set_source_rgb(cr, g, g * dice.Real(0.8, 1.1), g * dice.Real(0.8, 1.1));
    cairo_set_line_width(cr, h * dice.Real(0.015, 0.035));
    StrokePath(cr, NoiseCurve(dice, w, h, wave));
  }

  // The digits: each scaled, rotated, slanted and shifted on its own, then
  // bent by the shared wave.
  double margin = w * 0.08;
  double cell = (w - 2 * margin) / static_cast<double>(digits.size());
  double ink_r = dice.Real(0.0, 0.3), ink_g = dice.Real(0.0, 0.3), ink_b = dice.Real(0.1, 0.4);
  double stroke = std::min(h * 0.065, cell * 0.22);
  for (size_t i = 0; i < digits.size(); ++i) {
    const Glyph& glyph = Glyphs()[digits[i] - '0'];
    double gw = std::min(cell * 0.62, h * 0.4) * dice.Real(0.85, 1.1);
    double gh = h * 0.5 * dice.Real(0.85, 1.05);
    double cx = margin + cell * (static_cast<double>(i) + 0.5) + cell * dice.Real(-0.1, 0.1);
    double cy = h * 0.5 + h * dice.Real(-0.06, 0.06);
    double angle = dice.Real(-0.35, 0.35);
    double slant = dice.Real(-0.25, 0.25);
    double ca = std::cos(angle), sa = std::sin(angle);
    cairo_set_source_rgb(cr, ink_r * dice.Real(0.7, 1.3), ink_g * dice.Real(0.7, 1.3),
                         ink_b * dice.Real(0.7, 1.3));
    cairo_set_line_width(cr, stroke * dice.Real(0.85, 1.15));
    for (const Stroke& s : glyph) {
      std::vector<Point> pts;
      pts.reserve(s.size());
      for (const Point& p : s) {
        double x = (p.x - 0.5) * gw, y = (p.y - 0.5) * gh;
        x += slant * -y;
        Point q{cx + x * ca - y * sa, cy + x * sa + y * ca};
        pts.push_back(wave.Apply(q));
      }
      StrokePath(cr, pts);
    }
  }

  // Foreground noise: thin curves in the ink's colour and a few dots over the
  // digits, enough to trouble a machine but not a reader.
  for (int i = 0; i < 2; ++i) {
    cairo_set_source_rgb(cr, ink_r, ink_g, ink_b);
    cairo_set_line_width(cr, stroke * dice.Real(0.25, 0.4));
    StrokePath(cr, NoiseCurve(dice, w, h, wave));
  }
  Dots(cr, dice, w, h, static_cast<int>(w * h / 600), h * 0.02);
}

}  // namespace

Result<std::string> DrawCaptchaPng(std::string_view digits, int width, int height,
                                   uint64_t seed) {
  if (digits.empty() || digits.size() > kMaxDrawnDigits ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Status::Error("bad captcha digits");
  }
  if (width < kCaptchaMinSide || width > kCaptchaMaxSide || height < kCaptchaMinSide ||
      height > kCaptchaMaxSide) {
    return Status::Error("bad image size");
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  Dice dice(seed);
  Paint(cr, digits, width, height, dice);
  cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_status_t written = drawn;
  if (drawn == CAIRO_STATUS_SUCCESS) {
    written = cairo_surface_write_to_png_stream(surface, AppendPng, &png);
  }
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) return Status::Error("png encoding failed");
  return png;
}

Captcha::Captcha() : Captcha(Options{}) {}

Captcha::Captcha(Options options)
    : max_live_(std::clamp<size_t>(options.max_live, 1, kMaxLiveCap)),
      lifetime_(options.lifetime),
      clock_(std::move(options.clock)) {
  if (sodium_init() < 0) log::Fatal("captcha: no secure random source");
}

Captcha::TimePoint Captcha::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void Captcha::Erase(EntryMap::iterator it) const {
  order_.erase(it->second.order_pos);
  entries_.erase(it);
}

void Captcha::EvictExpired(TimePoint now) const {
  // Ids are made in clock order, so the expired ones are at the front.
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (now - it->second.created < lifetime_) break;
    Erase(it);
  }
}

Captcha::EntryMap::iterator Captcha::FindLive(std::string_view id, TimePoint now) const {
  EvictExpired(now);
  auto it = entries_.find(std::string(id));
  // A clock that steps back can leave an expired id behind a live one.
  if (it != entries_.end() && now - it->second.created >= lifetime_) {
    Erase(it);
    return entries_.end();
  }
  return it;
}

std::string Captcha::New() {
  std::string solution(kCaptchaSolutionDigits, '0');
  for (char& c : solution) c = static_cast<char>('0' + randombytes_uniform(10));
  uint64_t seed;
  randombytes_buf(&seed, sizeof seed);

  MutexLock lock(mu_);
  // Read under the lock so that ids enter order_ in clock order.
  TimePoint now = Now();
  EvictExpired(now);
  while (entries_.size() >= max_live_) Erase(entries_.find(order_.front()));
  std::string id;
  do {
    uint32_t n = randombytes_uniform(1000000);
    id = std::to_string(n);
    id.insert(0, kCaptchaIdDigits - id.size(), '0');
  } while (entries_.count(id) != 0);
  order_.push_back(id);
  entries_.emplace(id, Entry{std::move(solution), seed, now, std::prev(order_.end())});
  return id;
}

bool Captcha::Verify(std::string_view id, std::string_view solution) {
  TimePoint now = Now();
  MutexLock lock(mu_);
  auto it = FindLive(id, now);
  if (it == entries_.end()) return false;
  const std::string& want = it->second.solution;
  bool right = solution.size() == want.size() &&
               sodium_memcmp(solution.data(), want.data(), want.size()) == 0;
  Erase(it);
  return right;
}

Result<std::string> Captcha::ImagePng(std::string_view id, int width, int height) const {
  std::string digits;
  uint64_t seed;
  {
    TimePoint now = Now();
    MutexLock lock(mu_);
    auto it = FindLive(id, now);
    if (it == entries_.end()) return Status::Error("captcha not found");
    digits = it->second.solution;
    seed = it->second.seed;
  }
  return DrawCaptchaPng(digits, width, height, seed);
}

size_t Captcha::LiveCount() const {
  TimePoint now = Now();
  MutexLock lock(mu_);
  EvictExpired(now);
  return entries_.size();
}

std::optional<std::string> Captcha::PeekSolutionForTesting(std::string_view id) const {
  TimePoint now = Now();
  MutexLock lock(mu_);
  auto it = FindLive(id, now);
  if (it == entries_.end()) return std::nullopt;
  return it->second.solution;
}

}  // namespace tarnwick
