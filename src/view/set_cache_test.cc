/*
 * Tests SetCache against a temporary view folder whose desktop/layout.html defines "tarnwick"
 * around a "content" template. Write sets every file's modification time explicitly, so each
 * rewrite moves the stamp whatever the clock resolution. The cases cover reuse of one parsed set,
 * and changes caught by time, nanoseconds, inode and layout. They also cover errors that clear
 * once fixed, partial output, rejected names, and rendering from several threads at once.
 */
#include "view/set_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "util/testing/temp_dir.h"

namespace tarnwick::view {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

const char kLayout[] =
    "{{define \"tarnwick\"}}<main>{{template \"content\" .}}</main>{{end}}";

// A view folder in a fresh temporary directory, removed afterwards.
class SetCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "desktop");
    Write("layout.html", kLayout, 1000);
  }

  // Writes desktop/<name> and sets its modification time to `mtime_sec`
  // seconds (plus `nsec`) so that a rewrite is always seen as a change.
  void Write(const std::string& name, const std::string& text, time_t mtime_sec, long nsec = 0) {
    fs::path path = dir_ / "desktop" / name;
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << text;
    }
    timespec times[2] = {{mtime_sec, nsec}, {mtime_sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string RenderPage(SetCache& cache, const Value& data = Value::Map({{"Title", "T"}})) {
    std::string out;
    Status st = cache.Render("desktop", {"layout.html", "index.html"}, data, &out);
    if (!st.ok()) return "ERROR: " + st.message();
    return out;
  }

  tarnwick::testing::TempDir tmp_{"view_cache_"};
  fs::path dir_;
};

TEST_F(SetCacheTest, RendersAndReusesTheParsedSet) {
  Write("index.html", "{{define \"content\"}}<h1>{{.Title}}</h1>{{end}}", 1000);
  SetCache cache(dir_.string());
  EXPECT_EQ(RenderPage(cache), "<main><h1>T</h1></main>");
  auto first = cache.Get("desktop", {"layout.html", "index.html"});
  auto second = cache.Get("desktop", {"layout.html", "index.html"});
  ASSERT_TRUE(first.ok() && second.ok());
  // The same pointer twice shows the second Get reused the entry instead of parsing again.
  EXPECT_EQ(first->get(), second->get());
}

TEST_F(SetCacheTest, ChangedFileShowsOnNextRequest) {
  SetCache cache(dir_.string());
  Write("index.html", "{{define \"content\"}}old{{end}}", 1000);
  EXPECT_EQ(RenderPage(cache), "<main>old</main>");
  // New content and time.
  Write("index.html", "{{define \"content\"}}newer{{end}}", 2000);
  EXPECT_EQ(RenderPage(cache), "<main>newer</main>");
  // Same size, only nanoseconds differ.
  Write("index.html", "{{define \"content\"}}NEWER{{end}}", 2000, 5);
  // This passes only because Unchanged compares tv_nsec: "newer" and "NEWER" have equal length and
  // the same second.
  EXPECT_EQ(RenderPage(cache), "<main>NEWER</main>");
  // A change in the layout counts too.
  Write("layout.html", "{{define \"tarnwick\"}}<div>{{template \"content\" .}}</div>{{end}}", 3000);
  // A change to the layout alone causes a reload, since every listed file is stamped.
  EXPECT_EQ(RenderPage(cache), "<div>NEWER</div>");
}

TEST_F(SetCacheTest, ReplacedFileWithSameTimeAndSizeIsSeen) {
  SetCache cache(dir_.string());
  Write("index.html", "{{define \"content\"}}aaa{{end}}", 1000);
  EXPECT_EQ(RenderPage(cache), "<main>aaa</main>");
  // Written beside and renamed over: new inode, same stamp and size.
  fs::path tmp = dir_ / "desktop" / "tmp.html";
  {
    std::ofstream f(tmp);
    f << "{{define \"content\"}}bbb{{end}}";
  }
  // The time 1000 and the three-letter body match the old file, so only the inode differs.
  timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
  fs::rename(tmp, dir_ / "desktop" / "index.html");
  EXPECT_EQ(RenderPage(cache), "<main>bbb</main>");
}

TEST_F(SetCacheTest, MissingAndBrokenFilesAreErrorsUntilFixed) {
  SetCache cache(dir_.string());
  // No index.html exists yet, so Stat fails with the errno text for ENOENT.
  EXPECT_EQ(RenderPage(cache),
            "ERROR: open " + (dir_ / "desktop" / "index.html").string() +
                ": No such file or directory");
  Write("index.html", "{{define \"content\"}}\n{{if .Title}}{{end}}", 1000);
  // The parse error names the file and line, and the failed set is not stored.
  EXPECT_THAT(RenderPage(cache), HasSubstr("index.html:1: template \"content\" is never closed"));
  Write("index.html", "{{define \"content\"}}\n{{.Title}}{{end}}", 2000);
  // Nothing was cached for the failure, so this request loads the fixed file.
  EXPECT_EQ(RenderPage(cache), "<main>\nT</main>");
  // A file that breaks after it was cached is reported, not served stale.
  Write("index.html", "{{define \"content\"}}{{template \"gone\"}}{{end}}", 3000);
  // The cached set's stamp no longer matches, so Get parses again and returns the parse error
  // rather than the cached page.
  EXPECT_THAT(RenderPage(cache), HasSubstr("index.html:1: no template named \"gone\""));
}

TEST_F(SetCacheTest, ExecutionErrorKeepsPartialPage) {
  SetCache cache(dir_.string());
  Write("index.html", "{{define \"content\"}}a{{.Title.X}}b{{end}}", 1000);
  std::string out;
  Status st = cache.Render("desktop", {"layout.html", "index.html"},
                           Value::Map({{"Title", "T"}}), &out);
  // Reading field X of the string "T" fails during execution.
  EXPECT_THAT(st.message(), HasSubstr("index.html:1: cannot read field X of a string value"));
  // Output written before the failure stays in out: the layout's <main> and the literal a.
  EXPECT_EQ(out, "<main>a");
}

TEST_F(SetCacheTest, RefusesBadNames) {
  SetCache cache(dir_.string());
  std::string out;
  EXPECT_EQ(cache.Render("desktop", {}, Value(), &out).message(), "File path can not be empty ");
  struct {
    std::string set;
    std::string file;
  } bad[] = {{"", "layout.html"},         {"..", "layout.html"},   {"desktop/..", "x"},
             {"desktop", "../secret"},   {"desktop", ".hidden"},  {"desktop", ""},
             {"desktop", "a/b.html"}};
  // Each case breaks one rule of IsPlainName: an empty name, a leading dot, or a slash in the set
  // or file name.
  for (const auto& b : bad) {
    EXPECT_THAT(cache.Render(b.set, {b.file}, Value(), &out).message(),
                HasSubstr("bad template name"))
        << b.set << " " << b.file;
  }
  // The name checks fail inside Get, before Execute, so nothing was appended.
  EXPECT_TRUE(out.empty());
  // A directory with a template-like name passes the name check but fails the regular-file check
  // in Stat.
  fs::create_directories(dir_ / "desktop" / "dir.html");
  EXPECT_THAT(cache.Render("desktop", {"dir.html"}, Value(), &out).message(),
              HasSubstr("not a regular file"));
}

TEST_F(SetCacheTest, RendersOnlyTheLayout) {
  Write("layout.html",
        "{{define \"tarnwick\"}}<main>{{block \"content\" .}}nothing{{end}}</main>{{end}}", 1000);
  SetCache cache(dir_.string());
  std::string out;
  ASSERT_TRUE(cache.Render("desktop", {"layout.html"}, Value(), &out).ok());
  // With no file defining content, the block's own body renders.
  EXPECT_EQ(out, "<main>nothing</main>");
}

// Many threads render while another rewrites the page file: every page is
// one whole version, never an error or a mix.
TEST_F(SetCacheTest, ConcurrentRenderingDuringRewrites) {
  // The two versions differ in length and text, so a page mixing them, or one rendered from a
  // half-written file, would match neither expected string.
  const std::string kVersions[2] = {"{{define \"content\"}}<p>{{.Title}} one</p>{{end}}",
                                    "{{define \"content\"}}<p>{{.Title}} two!</p>{{end}}"};
  Write("index.html", kVersions[0], 1000);
  SetCache cache(dir_.string());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  constexpr int kReaders = 4;
  constexpr int kRendersPerReader = 1500;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      Value data = Value::Map({{"Title", "<T>"}});
      for (int i = 0; i < kRendersPerReader; ++i) {
        std::string out;
        Status st = cache.Render("desktop", {"layout.html", "index.html"}, data, &out);
        if (!st.ok() || (out != "<main><p>&lt;T&gt; one</p></main>" &&
                         out != "<main><p>&lt;T&gt; two!</p></main>")) {
          ++bad;
        }
      }
    });
  }
  // Each version is written to a fresh file with the distinct time 2000 + i and renamed over
  // index.html, so readers see whole files and every swap changes the stamp.
  std::thread writer([&] {
    // Atomic replacement, as an operator's deploy does it.
    for (int i = 0; i < 200 && !stop; ++i) {
      fs::path tmp = dir_ / "desktop" / ("next" + std::to_string(i));
      {
        std::ofstream f(tmp);
        f << kVersions[i % 2];
      }
      timespec times[2] = {{2000 + i, 0}, {2000 + i, 0}};
      ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
      fs::rename(tmp, dir_ / "desktop" / "index.html");
      std::this_thread::yield();
    }
  });
  for (auto& t : readers) t.join();
  // stop is set only after the readers join, so it only cuts short any rewrites still left.
  stop = true;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(SetCacheTest, ConcurrentRenderingOfOneCachedSet) {
  Write("index.html",
        "{{define \"content\"}}{{range .Rows}}<a href=\"/t/{{.Id}}\">{{.Title}}</a>{{end}}{{end}}",
        1000);
  SetCache cache(dir_.string());
  Value data;
  for (int i = 0; i < 50; ++i) {
    // Fifty rows, each title holding "&", so escaping runs in every render.
    data["Rows"].Push(Value::Map({{"Id", i}, {"Title", "row & " + std::to_string(i)}}));
  }
  std::string want;
  // The first render loads and caches the set; the threads then only stat the files and execute
  // the set.
  ASSERT_TRUE(cache.Render("desktop", {"layout.html", "index.html"}, data, &want).ok());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        std::string out;
        Status st = cache.Render("desktop", {"layout.html", "index.html"}, data, &out);
        if (!st.ok() || out != want) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tarnwick::view
