/*
 * Exercises FileServer on a temporary tree: a pub root with text, sniffed, index, listing and
 * range fixtures, symlinks pointing inside and outside it, and a secret.txt beside the root. Get
 * builds a Request from a path, headers, method and raw query and runs the handler on a fresh
 * Response. Body reads the bytes back whether they were copied into the response or left as a file
 * range. The cases cover types, confinement to the root, error statuses, redirects, listing
 * escapes, byte ranges, conditional headers and streaming of large files.
 */
#include "http/file_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "http/http_date.h"
#include "http/testing.h"

namespace tarnwick::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A public folder with a few files, plus a secret file beside it that no
// request may reach.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The served root is a subdirectory, so secret.txt sits just outside it and can be reached
    // only by escaping.
    root_ = outer_.path() + "/pub";
    outer_.Write("secret.txt", "top secret");
    outer_.Write("pub/hello.txt", "hello world");
    outer_.Write("pub/style.CSS", "body{}");
    outer_.Write("pub/noext", "<html><body>sniffed</body></html>");
    outer_.Write("pub/image", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(20, '\0'));
    outer_.Write("pub/site/index.html", "<p>index</p>");
    outer_.Write("pub/list/a&b<c>.txt", "x");
    outer_.Write("pub/list/sp ace?.txt", "y");
    outer_.Write("pub/list/sub/z.txt", "z");
    outer_.Write("pub/digits.txt", "0123456789");
    // abs-link and rel-link reach the secret by an absolute and a relative target, and up links to
    // the parent directory; inside-link is the only link that stays within the root.
    std::filesystem::create_symlink(outer_.path() + "/secret.txt", root_ + "/abs-link");
    std::filesystem::create_symlink("../secret.txt", root_ + "/rel-link");
    std::filesystem::create_symlink("hello.txt", root_ + "/inside-link");
    std::filesystem::create_directory_symlink("..", root_ + "/up");
    handler_ = FileServer(root_);
  }

  Response Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& method = "GET", const std::string& query = "") {
    Request req;
    req.method = method;
    req.path = path;
    // raw_path equals path, so no test depends on percent-decoding, and "%2e%2e" reaches the
    // handler as literal characters.
    req.raw_path = path;
    req.raw_query = query;
    for (auto& [n, v] : headers) req.headers.Add(n, v);
    Response resp;
    handler_(req, resp);
    return resp;
  }

  static std::string Body(const Response& resp) {
    // Streamed answers keep their bytes in the file, so they are read back from the recorded
    // offset and length; a failed read yields "".
    if (!resp.file) return resp.body;
    std::string out(resp.file->length, '\0');
    auto n = resp.file->file->ReadAt(resp.file->offset, out.data(), out.size());
    out.resize(n.ok() ? *n : 0);
    return out;
  }

  testing::TempDir outer_;
  std::string root_;
  Handler handler_;
};

TEST_F(FileServerTest, ServesFilesWithTypeFromNameOrContent) {
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  // "/style.CSS" checks case-insensitive extension matching. "/noext" and "/image" have no
  // extension and are typed by sniffing, and "/image" has an empty expected body, so only its type
  // is compared.
  const Case cases[] = {
      {"/hello.txt", "hello world", "text/plain; charset=utf-8"},
      {"/style.CSS", "body{}", "text/css; charset=utf-8"},
      {"/noext", "<html><body>sniffed</body></html>", "text/html; charset=utf-8"},
      {"/image", "", "image/png"},
      {"/inside-link", "hello world", "text/plain; charset=utf-8"},
      {"hello.txt", "hello world", "text/plain; charset=utf-8"},  // no leading slash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response resp = Get(c.path);
    EXPECT_EQ(resp.status, 200);
    if (!c.body.empty()) {
      EXPECT_EQ(Body(resp), c.body);
    }
    EXPECT_EQ(resp.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(resp.headers.Get("Accept-Ranges"), "bytes");
    EXPECT_FALSE(resp.headers.Get("Last-Modified").empty());
  }
}

TEST_F(FileServerTest, NeverLeavesTheRoot) {
  // Each of these either names a missing file inside the root or tries to
  // climb out of it; none may serve the secret.
  const std::string paths[] = {
      "/../secret.txt",    "/../../secret.txt", "/a/../../secret.txt", "/..",
      "/abs-link",         "/rel-link",         "/up/secret.txt",      "/up/pub/hello.txt",
      "/missing.txt",      "/hello.txt/x",      "/%2e%2e/secret.txt",  "/..%2fsecret.txt",
  };
  // Statuses 200 and 301 are accepted because some of these paths clean to a place inside the
  // root, as ".." resolves against the root.
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    Response resp = Get(path);
    EXPECT_THAT(Body(resp), Not(HasSubstr("top secret")));
    EXPECT_TRUE(resp.status == 404 || resp.status == 200 || resp.status == 301) << resp.status;
  }
  // The three link escapes must be refused outright; the kernel check or the fallback reports
  // EXDEV, which ErrorFromErrno turns into 404.
  EXPECT_EQ(Get("/abs-link").status, 404);
  EXPECT_EQ(Get("/rel-link").status, 404);
  EXPECT_EQ(Get("/up/secret.txt").status, 404);
  Response missing = Get("/missing.txt");
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // ".." is resolved against the root, so this is /hello.txt.
  EXPECT_EQ(Body(Get("/../hello.txt")), "hello world");
}

TEST_F(FileServerTest, NulByteIsBadRequest) {
  // The explicit length of 15 keeps the embedded NUL, which the C-string constructor would cut
  // off.
  EXPECT_EQ(Get(std::string("/hello.txt\0.png", 15)).status, 400);
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  // Root ignores the permission bits, so the 403 cannot be provoked when running as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string path = outer_.Write("pub/locked.txt", "x");
  ::chmod(path.c_str(), 0);
  EXPECT_EQ(Get("/locked.txt").status, 403);
}

TEST_F(FileServerTest, MissingRootIsNotFound) {
  // The root was never created, so opening it fails with ENOENT, which is answered with 404.
  Handler h = FileServer(outer_.path() + "/nope");
  Request req;
  req.method = "GET";
  req.path = "/x";
  Response resp;
  h(req, resp);
  EXPECT_EQ(resp.status, 404);
}

TEST_F(FileServerTest, DirectoriesAndRedirects) {
  struct Case {
    std::string path;
    std::string query;
    int status;
    std::string location;
  };
  // Redirect targets are relative and keep the raw query. "/" has no index.html, so it is answered
  // with a listing.
  const Case cases[] = {
      {"/site", "", 301, "site/"},
      {"/site", "a=1&b", 301, "site/?a=1&b"},
      {"/site/index.html", "", 301, "./"},
      {"/hello.txt/", "", 301, "../hello.txt"},
      {"/site/", "", 200, ""},
      {"/", "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response resp = Get(c.path, {}, "GET", c.query);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.headers.Get("Location"), c.location);
  }
  Response index = Get("/site/");
  EXPECT_EQ(Body(index), "<p>index</p>");
  EXPECT_EQ(index.headers.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(FileServerTest, ListingEscapesNamesAndLinks) {
  Response resp = Get("/list/");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // PathEscape leaves '&' but escapes '<' and '>', and HtmlEscape then turns '&' into "&amp;",
  // giving this href; the link text is the HTML-escaped name.
  EXPECT_THAT(resp.body, HasSubstr("<a href=\"a&amp;b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>"));
  EXPECT_THAT(resp.body, HasSubstr("<a href=\"sp%20ace%3F.txt\">sp ace?.txt</a>"));
  // Subdirectories get a trailing slash, taken from d_type or from fstatat.
  EXPECT_THAT(resp.body, HasSubstr("<a href=\"sub/\">sub/</a>"));
  EXPECT_THAT(resp.body, Not(HasSubstr("<c>")));
}

TEST_F(FileServerTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // Traced on the ten bytes "0123456789": "-2" takes the last two, "5-100" and "-100" are clamped
  // to the end, "10-" and "-0" select nothing, and "5-2", the "items" unit and non-digits are
  // invalid; these last five all give 416.
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: whole file
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=5-2", 416, "", "bytes */10"},
      {"items=0-1", 416, "", "bytes */10"},
      {"bytes=x-y", 416, "", "bytes */10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Response resp = Get("/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(resp.status, c.status);
    // A 416 body holds error text, so only the status and Content-Range are checked.
    if (c.status != 416) {
      EXPECT_EQ(Body(resp), c.body);
    }
    EXPECT_EQ(resp.headers.Get("Content-Range"), c.content_range);
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  Response first = Get("/hello.txt");
  std::string modified(first.headers.Get("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  // Ten seconds before the file time, so the file counts as modified since then.
  std::string earlier = FormatHttpDate(*ParseHttpDate(modified) - 10);

  EXPECT_EQ(Get("/hello.txt", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(Get("/hello.txt", {{"If-Modified-Since", earlier}}).status, 200);
  EXPECT_EQ(Get("/hello.txt", {{"If-Modified-Since", "garbage"}}).status, 200);
  // If-Modified-Since applies only to GET and HEAD, so POST gets the full body.
  EXPECT_EQ(Get("/hello.txt", {{"If-Modified-Since", modified}}, "POST").status, 200);
  // The file changed after `earlier`, so If-Unmodified-Since fails with 412.
  EXPECT_EQ(Get("/hello.txt", {{"If-Unmodified-Since", earlier}}).status, 412);
  // If-Range with the current date applies the range, with another date not.
  EXPECT_EQ(Get("/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", modified}}).status, 206);
  EXPECT_EQ(Get("/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", earlier}}).status, 200);
}

TEST_F(FileServerTest, LargeFilesAreStreamedNotCopied) {
  // 1000 bytes past the 65536-byte limit, so the whole file is streamed.
  std::string big(kInMemoryFileSize + 1000, 'b');
  outer_.Write("pub/big.bin", big);
  Response resp = Get("/big.bin");
  ASSERT_TRUE(resp.file.has_value());
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(resp.file->length, big.size());
  // A 100-byte range is under the limit and is copied into the body; Body reads it back either
  // way.
  Response part = Get("/big.bin", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(Body(part), std::string(100, 'b'));
}

}  // namespace
}  // namespace tarnwick::http
