// What the shared handler steps cost per request: choosing the template set,
// reading the session (cookie check, user record, renewed cookie), building
// the common page data, and rendering the example page.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "controller/base_controller.h"
#include "tarndb/layout.h"
#include "util/cookie_codec.h"
#include "util/testing/temp_dir.h"

namespace tarnwick::controller {
namespace {

// An Application over a fresh database file with one signed-in user.
class Site {
 public:
  Site() {
    app_.Cf.Site.Name = "Bench Forum";
    app_.Cf.Main.ViewDir = std::string(TARNWICK_SOURCE_DIR) + "/views";
    app_.Db = tarndb::DB::Open(dir_.File("forum.db")).value();
    app_.Sc = util::CookieCodec::CreateRandom().value();
    model::User u;
    u.Id = 7;
    u.Name = "reader";
    u.Flag = 5;
    u.Session = "0123456789abcdefghij";
    app_.Db->Hset(tarndb::layout::kUser, tarndb::I2b(7), model::EncodeRecord(u)).IgnoreError();
    base_ = std::make_unique<BaseHandler>(app_);
    request_.headers.Add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0");
    request_.headers.Add("Cookie", "SessionID=" + *app_.Sc->Encode(kCookieSessionID,
                                                                   "7:0123456789abcdefghij"));
  }
  ~Site() {
    base_.reset();
    app_.Db->Close().IgnoreError();
  }

  BaseHandler& base() { return *base_; }
  const http::Request& request() const { return request_; }

 private:
  tarnwick::testing::TempDir dir_{"tarnwick_bench_"};
  system::Application app_;
  std::unique_ptr<BaseHandler> base_;
  http::Request request_;
};

void BM_CurrentTpl(benchmark::State& state) {
  Site site;
  for (auto _ : state) benchmark::DoNotOptimize(site.base().CurrentTpl(site.request()));
}
BENCHMARK(BM_CurrentTpl);

void BM_CurrentUser(benchmark::State& state) {
  Site site;
  for (auto _ : state) {
    http::Response resp;
    benchmark::DoNotOptimize(site.base().CurrentUser(resp, site.request()));
  }
}
BENCHMARK(BM_CurrentUser);

// The whole common part of a page: session, page data, render.
void BM_ExamplePage(benchmark::State& state) {
  Site site;
  size_t bytes = 0;
  for (auto _ : state) {
    http::Response resp;
    PageData page;
    page.Title = "Bench";
    page.CurrentUser = site.base().CurrentUserOrEmpty(resp, site.request());
    page.PageName = "home";
    page.ShowSideAd = true;
    page.HotNodes = {{1, "one", false}, {2, "two", false}};
    view::Value data = site.base().PageValue(page);
    data["Links"] = view::Value::List();
    site.base().Render(resp, site.base().CurrentTpl(site.request()), data,
                       {"layout.html", "example.html"}).IgnoreError();
    bytes += resp.body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ExamplePage);

}  // namespace
}  // namespace tarnwick::controller

BENCHMARK_MAIN();
