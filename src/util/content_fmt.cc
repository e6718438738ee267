#include "util/content_fmt.h"

// The MD5_* calls are deprecated in favour of digest contexts, which cost
// several times as much for the short addresses hashed here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "util/string_check.h"

namespace tarnwick::util {
namespace {

using std::string_view_literals::operator""sv;

constexpr std::string_view kFence = "```";
constexpr std::string_view kQuoteWord = "引用";  // "quotation"
constexpr std::string_view kCodePlaceholderPrefix = "[mspctag_";
constexpr size_t kMd5HexLength = 32;
// The longest text a mention can match: "@", 32 characters of at most four
// bytes, one white-space character.
constexpr size_t kMaxMentionBytes = 1 + 32 * 4 + 1;

// ---- Patterns ------------------------------------------------------------------
// Compiled on first use, read-only afterwards. The alternation lists ".html"
// first: leftmost-first matching would otherwise stop it at ".htm".

const RE2& VideoPlayerRegexp() {
  static const RE2* re = CompilePatternOrDie(
      "https?://" + RE2::QuoteMeta(std::string(kVideoPlayerHost)) +
      R"(/player\.php/sid/([a-zA-Z0-9=]+)/v\.swf)");
  return *re;
}

const RE2& VideoPageRegexp() {
  static const RE2* re = CompilePatternOrDie(
      "https?://" + RE2::QuoteMeta(std::string(kVideoPageHost)) +
      R"(/v_show/id_([a-zA-Z0-9=]+)(?:/|\.html|\.htm)?)");
  return *re;
}

const RE2& SnippetRegexp() {
  static const RE2* re = CompilePatternOrDie(
      "(https?://" + RE2::QuoteMeta(std::string(kSnippetHost)) + R"(/(?:[a-zA-Z0-9-]+/)?\d+))");
  return *re;
}

const RE2& MentionRegexp() {
  static const RE2* re = CompilePatternOrDie(R"(\B@([a-zA-Z0-9\p{Han}]{1,32})\s?)");
  return *re;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view View(re2::StringPiece s) { return std::string_view(s.data(), s.size()); }

// ---- Small text helpers ----------------------------------------------------------

// White space as the formatter's patterns see it (\s): blank, tab, newline,
// carriage return, form feed.
constexpr std::array<bool, 256> kPatternSpace = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\f'}) table[c] = true;
  return table;
}();

bool IsPatternSpace(char c) { return kPatternSpace[static_cast<unsigned char>(c)]; }

// The UTF-8 forms of the Unicode white-space characters beyond ASCII.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF"};
constexpr std::array<std::string_view, 2> kWideSpaces2 = {"\xE2\x81\x9F", "\xE3\x80\x80"};

// Length of the Unicode white-space character that `s` starts (`at_end`:
// ends) with; 0 when there is none. Lead bytes are never continuation bytes,
// so a matching suffix is always a whole character.
size_t SpaceLength(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  char c = at_end ? s.back() : s.front();
  if (IsPatternSpace(c) || c == '\v') return 1;
  if (static_cast<unsigned char>(c) < 0x80) return 0;  // the wide ones are all non-ASCII
  auto matches = [&](std::string_view w) { return at_end ? s.ends_with(w) : s.starts_with(w); };
  for (std::string_view w : kWideSpaces) {
    if (matches(w)) return w.size();
  }
  for (std::string_view w : kWideSpaces2) {
    if (matches(w)) return w.size();
  }
  return 0;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (size_t n = SpaceLength(s, false)) s.remove_prefix(n);
  while (size_t n = SpaceLength(s, true)) s.remove_suffix(n);
  return s;
}

// Position of the next "http" at or after `from` that is followed by "://"
// or "s://", where an address can start; npos when there is none. Looking
// for the rare ":" is much faster than looking for "http" in ordinary text.
// Whether s[at, at + word.size()) is `word`, checked byte by byte: for the
// short words here that is quicker than a call to compare.
bool WordAt(std::string_view s, size_t at, std::string_view word) {
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (s[at + i] != word[i]) return false;
  }
  return true;
}

// Position of the next "://" at or after `from`; npos when there is none.
size_t FindSchemeSeparator(std::string_view s, size_t from) {
  while (from < s.size()) {
    const void* hit = std::memchr(s.data() + from, ':', s.size() - from);
    if (hit == nullptr) break;
    const size_t colon = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (WordAt(s, colon + 1, "//")) return colon;
    from = colon + 1;
  }
  return std::string_view::npos;
}

size_t FindScheme(std::string_view s, size_t from) {
  constexpr std::string_view kHttp = "http";
  for (size_t colon = FindSchemeSeparator(s, from + kHttp.size());
       colon != std::string_view::npos; colon = FindSchemeSeparator(s, colon + 1)) {
    if (colon >= from + 5 && WordAt(s, colon - 5, "https")) return colon - 5;
    if (WordAt(s, colon - 4, kHttp)) return colon - 4;
  }
  return std::string_view::npos;
}

// Which of the embedding hosts follow a "://" somewhere in a text: a cheap
// test that an embedding pattern can match at all.
struct EmbedHosts {
  bool player = false;
  bool page = false;
  bool snippet = false;
};

// Every `from` replaced by `to`, left to right, without rescanning output.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (s.find(from) == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t at; (at = s.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(s.substr(pos, at - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// The occurrences of `needle` in `whole`, asked for by increasing position:
// each is searched for once, however many small pieces of `whole` ask.
class Occurrences {
 public:
  Occurrences(std::string_view whole, std::string_view needle) : whole_(whole), needle_(needle) {}

  // Position in `whole` of the first occurrence at or after `from`; npos
  // when there is none.
  size_t From(size_t from) {
    if (from < searched_from_ || (next_ != std::string_view::npos && from > next_)) {
      searched_from_ = from;
      next_ = whole_.find(needle_, from);
    }
    return next_;
  }

 private:
  std::string_view whole_;
  std::string_view needle_;
  size_t searched_from_ = std::string_view::npos;
  size_t next_ = std::string_view::npos;
};

size_t CountNonOverlapping(std::string_view s, std::string_view sub) {
  size_t count = 0;
  for (size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + sub.size())) {
    ++count;
  }
  return count;
}

using Md5HexDigits = std::array<char, kMd5HexLength>;

// The 32 lower-case hex digits of the MD5 digest of `s`. The low-level
// digest calls cost a small fraction of a generic digest context (no
// provider look-up, no locks), and a text has a few dozen addresses at most.
Md5HexDigits Md5Hex(std::string_view s) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, s.data(), s.size());
  MD5_Final(digest, &ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  Md5HexDigits hex;
  for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return hex;
}

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Number of a code placeholder "[mspctag_" + n + "]" at the start of `s`;
// 0 when `s` does not start with one.
size_t CodePlaceholderAt(std::string_view s) {
  static constexpr size_t kMaxDigits = 9;
  if (!s.starts_with(kCodePlaceholderPrefix)) return 0;
  size_t n = 0;
  size_t i = kCodePlaceholderPrefix.size();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (i - kCodePlaceholderPrefix.size() == kMaxDigits) return 0;
    if (n == 0 && s[i] == '0') return 0;  // "[mspctag_01]" is no placeholder
    n = n * 10 + static_cast<size_t>(s[i] - '0');
  }
  return (i < s.size() && s[i] == ']') ? n : 0;
}

// ---- Text with markup spans ---------------------------------------------------------

// Text being formatted: bytes plus the spans that are the formatter's own
// markup (sorted, disjoint, never adjacent). Every step rewrites only the
// text between the spans and copies the spans as they are, so user text
// can never be turned into markup inside an attribute of earlier markup.
struct Doc {
  std::string buf;
  std::vector<std::pair<size_t, size_t>> markup;  // [begin, end)
};

// Writes a Doc into `doc`, whose old content goes but whose memory is
// reused: the steps pass the text back and forth between two Docs.
class DocWriter {
 public:
  DocWriter(Doc& doc, size_t capacity, size_t markup_capacity) : doc_(doc) {
    doc_.buf.clear();
    doc_.markup.clear();
    doc_.buf.reserve(capacity);
    doc_.markup.reserve(markup_capacity);
  }

  void Text(std::string_view s) { doc_.buf.append(s); }
  void Text(char c) { doc_.buf.push_back(c); }

  void Markup(std::string_view s) {
    BeginMarkup();
    doc_.buf.append(s);
    EndMarkup();
  }
  // Everything appended to Buf() between these two calls is markup.
  void BeginMarkup() { markup_begin_ = doc_.buf.size(); }
  std::string& Buf() { return doc_.buf; }
  void EndMarkup() {
    size_t end = doc_.buf.size();
    if (end == markup_begin_) return;
    if (!doc_.markup.empty() && doc_.markup.back().second == markup_begin_) {
      doc_.markup.back().second = end;
    } else {
      doc_.markup.emplace_back(markup_begin_, end);
    }
  }

  DocWriter(const DocWriter&) = delete;
  DocWriter& operator=(const DocWriter&) = delete;

 private:
  Doc& doc_;
  size_t markup_begin_ = 0;
};

// Writes `in` into `to`: calls fn(text, out) for every stretch of text,
// copies markup; `before` and `after` are markup written around the whole.
template <typename Fn>
void RewriteText(const Doc& in, Doc& to, size_t extra_capacity, Fn&& fn,
                 std::string_view before = {}, std::string_view after = {}) {
  // Room for the markup copied and for some new: about one span for every
  // 32 bytes of text is plenty for ordinary texts.
  DocWriter out(to, in.buf.size() + extra_capacity + before.size() + after.size(),
                in.markup.size() + in.buf.size() / 32 + 8);
  out.Markup(before);
  std::string_view buf = in.buf;
  size_t pos = 0;
  for (const auto& [begin, end] : in.markup) {
    if (begin > pos) fn(buf.substr(pos, begin - pos), out);
    out.Markup(buf.substr(begin, end - begin));
    pos = end;
  }
  if (pos < buf.size()) fn(buf.substr(pos), out);
  out.Markup(after);
}

// Replaces every match of `re` in the text, left to right, by what
// emit(groups, out) writes. The patterns used here never match empty text.
template <typename Emit>
void ReplaceMatches(const Doc& in, Doc& to, const RE2& re, int groups, Emit&& emit) {
  RewriteText(in, to, in.buf.size() / 2, [&](std::string_view text, DocWriter& out) {
    re2::StringPiece input = Piece(text);
    re2::StringPiece match[3];
    size_t pos = 0;
    while (pos < text.size() &&
           re.Match(input, pos, text.size(), RE2::UNANCHORED, match, groups)) {
      size_t begin = static_cast<size_t>(match[0].data() - text.data());
      out.Text(text.substr(pos, begin - pos));
      emit(match, out);
      pos = begin + match[0].size();
    }
    out.Text(text.substr(pos));
  });
}

// ---- The formatting steps ------------------------------------------------------------

// [\w./:]: the bytes of an image address.
constexpr std::array<bool, 256> kImageAddressByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '/' || c == ':';
  }
  return table;
}();

bool IsImageAddressByte(char c) { return kImageAddressByte[static_cast<unsigned char>(c)]; }

// The image endings, longer ones first where one begins another: the
// address ends at the first of them that follows its last dot.
constexpr std::array<std::string_view, 5> kImageEndings = {"jpeg", "jpg", "jpe", "gif", "png"};

size_t ImageEndingAt(std::string_view s) {
  for (std::string_view ending : kImageEndings) {
    if (s.starts_with(ending)) return ending.size();
  }
  return 0;
}

// Length of the image address that starts at text[p], the "http" of an
// "http://" or "https://" whose run of [\w./:] bytes ends at `run`; 0 when
// there is none. An image address is "https?://", then [\w./:]+, a "/",
// [\w./]+, and "." with an image ending, taken as a backtracking matcher
// would take it: the last "/" that can start the tail wins, and for it the
// last dot before any ":" that has an ending. One backward scan finds both.
size_t ImageAddressLength(std::string_view text, size_t p, size_t run) {
  const size_t host = p + (text[p + 4] == 's' ? 8 : 7);
  constexpr size_t kNone = std::string_view::npos;
  size_t dot = kNone;  // the last dot with an ending after i and before any ":"
  size_t ending = 0;
  for (size_t i = run; i-- > host + 1;) {
    const char c = text[i];
    if (c == ':') {
      dot = kNone;
    } else if (c == '.') {
      if (dot == kNone) {
        if (size_t n = ImageEndingAt(text.substr(i + 1, run - i - 1))) {
          dot = i;
          ending = n;
        }
      }
    } else if (c == '/' && dot != kNone && dot >= i + 2) {
      return dot + 1 + ending - p;
    }
  }
  return 0;
}

// Image addresses become images. An image address starts with the "http" of
// an "http://" or "https://" and is made of [\w./:] only, so each such start
// is tried on its run of those bytes. When a start fails, no later start in
// the same run can match (the first one would have taken it in), so the rest
// of the run is skipped; the pass stays linear. On the way, `hosts` learns
// which embedding hosts follow a "://" anywhere in the text.
void LinkImages(const Doc& in, Doc& to, EmbedHosts* hosts) {
  RewriteText(in, to, in.buf.size() / 8, [&](std::string_view text, DocWriter& out) {
    size_t pos = 0;   // text before this is written
    size_t from = 0;  // where the next image address may start
    for (size_t colon = FindSchemeSeparator(text, 0); colon != std::string_view::npos;
         colon = FindSchemeSeparator(text, colon + 1)) {
      hosts->player = hosts->player || WordAt(text, colon + 3, kVideoPlayerHost);
      hosts->page = hosts->page || WordAt(text, colon + 3, kVideoPageHost);
      hosts->snippet = hosts->snippet || WordAt(text, colon + 3, kSnippetHost);
      size_t p;
      if (colon >= from + 5 && WordAt(text, colon - 5, "https")) {
        p = colon - 5;
      } else if (colon >= from + 4 && WordAt(text, colon - 4, "http")) {
        p = colon - 4;
      } else {
        continue;
      }
      size_t run = p;
      while (run < text.size() && IsImageAddressByte(text[run])) ++run;
      const size_t length = ImageAddressLength(text, p, run);
      if (length == 0) {
        from = run;
        continue;
      }
      out.Text(text.substr(pos, p - pos));
      std::string& buf = out.Buf();
      out.BeginMarkup();
      buf.append("<img src=\""sv);
      buf.append(text.substr(p, length));
      buf.append("\" />"sv);
      out.EndMarkup();
      pos = from = p + length;
    }
    out.Text(text.substr(pos));
  });
}

// One link address of the text and its click count.
struct LinkInfo {
  std::string href;
  std::optional<uint64_t> clicks;
};

// The addresses of a text, in the order of their first appearance, with
// their click count keys (the lower-case hex MD5 of the address).
struct Links {
  std::vector<LinkInfo> infos;
  std::vector<std::string> keys;  // keys[i] belongs to infos[i]
  // Where each address stands in the text: buf[begin, end) shows infos[link].
  struct Spot {
    size_t begin;
    size_t end;
    size_t link;
  };
  std::vector<Spot> spots;
};

void AppendAttributeSafe(std::string* out, std::string_view address) {
  for (size_t quote; (quote = address.find('"')) != std::string_view::npos;) {
    out->append(address.substr(0, quote));
    out->append("&#34;"sv);
    address.remove_prefix(quote + 1);
  }
  out->append(address);
}

// The markup of a link, with its click count when there is one.
std::string LinkHtml(const LinkInfo& link) {
  std::string buf;
  buf.append("<a href=\""sv);
  AppendAttributeSafe(&buf, link.href);
  buf.append("\" target=\"_blank\">"sv);
  AppendAttributeSafe(&buf, link.href);
  buf.append("</a>"sv);
  if (link.clicks) {
    std::string n = std::to_string(*link.clicks);
    buf.append(" <span class=\"badge-notification clicks\" title=\""sv);
    buf.append(n);
    buf.append(" 次点击\">"sv);  // "clicks"
    buf.append(n);
    buf.append("</span>"sv);
  }
  return buf;
}

// True when the address run stops at `text[i]`: white space, "<", or (with
// code blocks present) a code placeholder, so that a block written right
// after an address stays a block.
bool EndsAddress(std::string_view text, size_t i, bool code_placeholders) {
  char c = text[i];
  if (IsPatternSpace(c) || c == '<') return true;
  return code_placeholders && c == '[' && CodePlaceholderAt(text.substr(i)) != 0;
}

// Calls fn(text, offset) for every stretch of text of `in`, which starts at
// in.buf[offset].
template <typename Fn>
void ForEachText(const Doc& in, Fn&& fn) {
  std::string_view buf = in.buf;
  size_t pos = 0;
  for (const auto& [begin, end] : in.markup) {
    if (begin > pos) fn(buf.substr(pos, begin - pos), pos);
    pos = end;
  }
  if (pos < buf.size()) fn(buf.substr(pos), pos);
}

// The addresses of `in`: each address that follows a character other than
// ; " = ' > and runs up to white space or "<" (not ending in "." or ")").
Links FindLinks(const Doc& in, bool code_placeholders) {
  Links links;
  links.keys.reserve(8);
  links.infos.reserve(8);
  links.spots.reserve(16);
  // Addresses already found, by key; with a few, a look along the keys is
  // quicker than a hash table, which is built once they are many.
  static constexpr size_t kFewLinks = 16;
  std::unordered_map<std::string, size_t> seen;
  auto find_key = [&](std::string_view key) -> std::optional<size_t> {
    if (links.keys.size() <= kFewLinks) {
      for (size_t i = 0; i < links.keys.size(); ++i) {
        if (links.keys[i] == key) return i;
      }
      return std::nullopt;
    }
    if (seen.empty()) {
      for (size_t i = 0; i < links.keys.size(); ++i) seen.emplace(links.keys[i], i);
    }
    auto it = seen.find(std::string(key));
    if (it == seen.end()) return std::nullopt;
    return it->second;
  };
  std::string href;  // reused for every address
  ForEachText(in, [&](std::string_view text, size_t offset) {
    size_t pos = 0;  // end of the last address
    for (size_t search = 0, p; (p = FindScheme(text, search)) != std::string_view::npos;) {
      search = p + 1;
      if (p <= pos) continue;
      const char before = text[p - 1];
      if (before == ';' || before == '"' || before == '=' || before == '\'' || before == '>') {
        continue;
      }
      // FindScheme found "http://" or "https://".
      size_t start = p + (text[p + 4] == 's' ? 8 : 7);
      size_t run = start;
      while (run < text.size() && !EndsAddress(text, run, code_placeholders)) ++run;
      size_t end = run;
      while (end > start && (text[end - 1] == '.' || text[end - 1] == ')')) --end;
      if (end < start + 2) continue;

      // The address: the match, trimmed, with "&amp;" written as "&".
      std::string_view matched = TrimUnicodeSpace(text.substr(p, end - p));
      href.clear();
      for (size_t at; (at = matched.find("&amp;"sv)) != std::string_view::npos;) {
        href.append(matched.substr(0, at + 1));
        matched.remove_prefix(at + 5);
      }
      href.append(matched);
      const Md5HexDigits digits = Md5Hex(href);
      const std::string_view key(digits.data(), digits.size());
      std::optional<size_t> link = find_key(key);
      if (!link) {
        link = links.keys.size();
        links.keys.emplace_back(key);
        links.infos.push_back(LinkInfo{href, std::nullopt});
        if (!seen.empty()) seen.emplace(links.keys.back(), *link);
      }
      links.spots.push_back({offset + p, offset + end, *link});
      pos = search = end;
    }
  });
  return links;
}

// Every address becomes its link, and so does every "[" + key + "]" of a
// found address in the rest of the text (one the author typed). Each
// stretch of text left between markup goes through text(t, out), and
// `before` and `after` are markup written around the whole.
template <typename TextFn>
void WriteLinks(const Doc& in, Doc& to, const Links& links, TextFn&& text_fn,
                std::string_view before, std::string_view after) {
  // The markup of each link, written once however often the link appears.
  std::vector<std::string> html;
  html.reserve(links.infos.size());
  for (const LinkInfo& link : links.infos) html.push_back(LinkHtml(link));
  std::unordered_map<std::string_view, size_t> by_key;  // filled on first need
  Occurrences brackets(in.buf, "[");
  auto typed = [&](std::string_view text, DocWriter& out) {
    const size_t offset = static_cast<size_t>(text.data() - in.buf.data());
    size_t pos = 0;
    for (size_t search = 0, at;
         (at = brackets.From(offset + search)) < offset + text.size();) {
      at -= offset;
      search = at + 1;
      if (text.size() - at < kMd5HexLength + 2 || text[at + kMd5HexLength + 1] != ']') continue;
      std::string_view key = text.substr(at + 1, kMd5HexLength);
      if (!IsLowerHex(key)) continue;
      if (by_key.empty()) {
        for (size_t i = 0; i < links.keys.size(); ++i) by_key.emplace(links.keys[i], i);
      }
      auto it = by_key.find(key);
      if (it == by_key.end()) continue;
      text_fn(text.substr(pos, at - pos), out);
      out.Markup(html[it->second]);
      pos = search = at + kMd5HexLength + 2;
    }
    text_fn(text.substr(pos), out);
  };
  size_t next = 0;  // the next spot to write
  auto stretch = [&](std::string_view text, DocWriter& out) {
    const size_t offset = static_cast<size_t>(text.data() - in.buf.data());
    size_t pos = 0;
    for (; next < links.spots.size() && links.spots[next].begin < offset + text.size(); ++next) {
      const Links::Spot& spot = links.spots[next];
      typed(text.substr(pos, spot.begin - offset - pos), out);
      out.Markup(html[spot.link]);
      pos = spot.end - offset;
    }
    typed(text.substr(pos), out);
  };
  RewriteText(in, to, links.spots.size() * 128 + in.buf.size() / 4, stretch, before, after);
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Matches the mention pattern `re` at text[at] (an "@"): match[0] is the
// whole match, match[1] the name. A name of ASCII letters and digits that
// is followed by an ASCII byte (or by nothing), the common case, is matched
// here; anything that may go on with Han characters goes to the pattern.
bool MatchMention(std::string_view text, size_t at, const RE2& re, re2::StringPiece match[2]) {
  static constexpr size_t kMaxName = 32;
  if (at > 0 && (IsAsciiAlnum(text[at - 1]) || text[at - 1] == '_')) return false;  // \B
  size_t end = at + 1;
  while (end < text.size() && end - at - 1 < kMaxName && IsAsciiAlnum(text[end])) ++end;
  const size_t name_length = end - at - 1;
  const bool ascii_next = end == text.size() || static_cast<unsigned char>(text[end]) < 0x80;
  if (name_length == kMaxName || (name_length > 0 && ascii_next)) {
    bool blank = end < text.size() && IsPatternSpace(text[end]);
    match[0] = re2::StringPiece(text.data() + at, end - at + (blank ? 1 : 0));
    match[1] = re2::StringPiece(text.data() + at + 1, name_length);
    return true;
  }
  if (name_length == 0 && ascii_next) return false;
  size_t limit = std::min(text.size(), at + kMaxMentionBytes);
  return re.Match(Piece(text), at, limit, RE2::ANCHOR_START, match, 2);
}

void LinkMentions(const Doc& in, Doc& to) {
  const RE2& re = MentionRegexp();
  RewriteText(in, to, 256, [&](std::string_view text, DocWriter& out) {
    re2::StringPiece match[2];
    size_t pos = 0;
    for (size_t search = 0, at; (at = text.find('@', search)) != std::string_view::npos;) {
      search = at + 1;
      if (!MatchMention(text, at, re, match)) continue;
      std::string_view name = View(match[1]);
      out.Text(text.substr(pos, at - pos));
      out.Text(" @");
      std::string& buf = out.Buf();
      out.BeginMarkup();
      buf.append("<a href=\"/member/"sv);
      buf.append(name);
      buf.append("\">"sv);
      buf.append(name);
      buf.append("</a>"sv);
      out.EndMarkup();
      out.Text(' ');
      pos = search = at + match[0].size();
    }
    out.Text(text.substr(pos));
  });
}

// Line breaks and paragraphs, for one stretch of text: "\r\n" and "\r"
// count as "\n"; a run of two or more white-space characters ends a
// paragraph; a single "\n" is a break. With `blocks`, code placeholders
// (also ones the author typed) become their blocks; where the blocks end up
// is appended to `placed`. The caller wraps the whole in "<p>" and "</p>".
class LineBreaker {
 public:
  // Every text passed in is a piece of `whole`, passed in order.
  LineBreaker(std::string_view whole, const std::vector<std::string>& blocks,
              std::vector<std::pair<size_t, size_t>>* placed)
      : whole_(whole), tags_(whole, kCodePlaceholderPrefix), blocks_(blocks), placed_(placed) {}

  void operator()(std::string_view text, DocWriter& out);

 private:
  std::string_view whole_;
  Occurrences tags_;
  const std::vector<std::string>& blocks_;
  std::vector<std::pair<size_t, size_t>>* placed_;
};

// The first q >= from where a break run shows: text[q] is a line end, or
// text[q] and text[q + 1] are both white space; npos when there is none.
// Sixteen bytes at a time where the processor has the vector instructions
// (every x86-64 does), one at a time otherwise and for the last bytes.
size_t FindBreak(std::string_view text, size_t from) {
  const size_t n = text.size();
  size_t q = from;
#if defined(__SSE2__)
  const char* data = text.data();
  auto space_mask = [](__m128i v, __m128i* line_end) {
    __m128i nl = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                              _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    *line_end = nl;
    __m128i other = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                              _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('\f')));
    return _mm_or_si128(nl, other);
  };
  for (; q + 17 <= n; q += 16) {
    __m128i line_end;
    __m128i here = space_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + q)),
                              &line_end);
    __m128i unused;
    __m128i next = space_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + q + 1)),
                              &unused);
    int bits = _mm_movemask_epi8(_mm_or_si128(line_end, _mm_and_si128(here, next)));
    if (bits != 0) return q + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  for (; q < n; ++q) {
    const char c = text[q];
    if (!IsPatternSpace(c)) continue;
    if (c == '\n' || c == '\r' || (q + 1 < n && IsPatternSpace(text[q + 1]))) return q;
  }
  return std::string_view::npos;
}

void LineBreaker::operator()(std::string_view text, DocWriter& out) {
  constexpr size_t kNone = std::string_view::npos;
  const size_t offset = static_cast<size_t>(text.data() - whole_.data());
  // The text between two breaks, text[from, to). Placeholders hold no white
  // space, so each stands whole in one such piece.
  auto piece = [&](size_t from, size_t to) {
    size_t written = from;
    for (size_t search = from, at;
         !blocks_.empty() && (at = tags_.From(offset + search)) < offset + to;) {
      at -= offset;
      search = at + 1;
      size_t n = CodePlaceholderAt(text.substr(at, to - at));
      if (n == 0 || n > blocks_.size()) continue;
      out.Text(text.substr(written, at - written));
      size_t begin = out.Buf().size();
      out.Markup(blocks_[n - 1]);
      placed_->emplace_back(begin, out.Buf().size());
      written = search = text.find(']', at) + 1;
    }
    out.Text(text.substr(written, to - written));
  };

  // The first place that shows a break run is that run's first character:
  // white space just before it would have shown the run already.
  const size_t n = text.size();
  size_t written = 0;
  for (size_t start; (start = FindBreak(text, written)) != kNone;) {
    size_t run = 0;  // characters, "\r\n" counting as one
    size_t j = start;
    while (j < n && IsPatternSpace(text[j])) {
      j += (text[j] == '\r' && j + 1 < n && text[j + 1] == '\n') ? 2 : 1;
      ++run;
    }
    piece(written, start);
    out.Markup(run >= 2 ? "</p><p>"sv : "<br>"sv);
    written = j;
  }
  piece(written, n);
}

// ContentRich up to the paragraph wrapping, before "<p></p>" is removed.
// With `blocks`, the text holds code placeholders, which become these
// blocks; where they end up is appended to `placed`.
Doc RichDoc(std::string_view text, const ClickLookup& clicks,
            const std::vector<std::string>& blocks = {},
            std::vector<std::pair<size_t, size_t>>* placed = nullptr) {
  const bool code_placeholders = !blocks.empty();
  // Trim, put one blank in front, escape < and >.
  text = TrimUnicodeSpace(text);
  Doc doc;
  doc.buf.reserve(text.size() + text.size() / 8 + 16);
  doc.buf.push_back(' ');
  size_t next_lt = text.find('<');
  size_t next_gt = text.find('>');
  for (size_t pos = 0; pos < text.size();) {
    size_t at = std::min(next_lt, next_gt);
    if (at == std::string_view::npos) {
      doc.buf.append(text.substr(pos));
      break;
    }
    doc.buf.append(text.substr(pos, at - pos));
    if (at == next_lt) {
      doc.buf.append("&lt;"sv);
      next_lt = text.find('<', at + 1);
    } else {
      doc.buf.append("&gt;"sv);
      next_gt = text.find('>', at + 1);
    }
    pos = at + 1;
  }

  // Each step writes `doc` into `spare`, and the two change places.
  Doc spare;
  auto step = [&](auto&& write) {
    write(doc, spare);
    std::swap(doc, spare);
  };

  // The embedding steps run only when their host follows a "://", which
  // needs an address, which the image step looks at anyway.
  EmbedHosts hosts;
  if (FindScheme(doc.buf, 0) != std::string::npos) {
    step([&](const Doc& in, Doc& to) { LinkImages(in, to, &hosts); });
  }

  auto player = [](const re2::StringPiece* m, DocWriter& out) {
    std::string& buf = out.Buf();
    out.BeginMarkup();
    buf.append("<embed src=\"https://"sv);
    buf.append(kVideoPlayerHost);
    buf.append("/player.php/sid/"sv);
    buf.append(m[1].data(), m[1].size());
    buf.append(
        "/v.swf\" quality=\"high\" width=\"590\" height=\"492\" align=\"middle\" "
        "allowScriptAccess=\"sameDomain\" type=\"application/x-shockwave-flash\"></embed>"sv);
    out.EndMarkup();
  };
  if (hosts.player) {
    step([&](const Doc& in, Doc& to) { ReplaceMatches(in, to, VideoPlayerRegexp(), 2, player); });
  }
  if (hosts.page) {
    step([&](const Doc& in, Doc& to) { ReplaceMatches(in, to, VideoPageRegexp(), 2, player); });
  }
  if (hosts.snippet) {
    auto script = [](const re2::StringPiece* m, DocWriter& out) {
      std::string& buf = out.Buf();
      out.BeginMarkup();
      buf.append("<script src=\""sv);
      buf.append(m[1].data(), m[1].size());
      buf.append(".js\"></script>"sv);
      out.EndMarkup();
    };
    step([&](const Doc& in, Doc& to) { ReplaceMatches(in, to, SnippetRegexp(), 2, script); });
  }

  // A single "@@" anywhere turns all mention links of the text off.
  if (doc.buf.find('@') != std::string::npos && doc.buf.find("@@") == std::string::npos) {
    step(LinkMentions);
  }

  // The last step writes the links, if any, and breaks the lines.
  LineBreaker breaker(doc.buf, blocks, placed);
  if (FindScheme(doc.buf, 0) != std::string::npos) {
    Links links = FindLinks(doc, code_placeholders);
    if (!links.infos.empty()) {
      ClickCounts counts = clicks ? clicks(links.keys) : ClickCounts();
      for (size_t i = 0; i < links.infos.size() && i < counts.size(); ++i) {
        links.infos[i].clicks = counts[i];
      }
      step([&](const Doc& in, Doc& to) { WriteLinks(in, to, links, breaker, "<p>", "</p>"); });
      return doc;
    }
  }
  step([&](const Doc& in, Doc& to) {
    RewriteText(in, to, in.buf.size() / 4 + 16, breaker, "<p>", "</p>");
  });
  return doc;
}

// A stretch buf[begin, end) to remove.
struct Edit {
  size_t begin;
  size_t end;
};

// `s` without the stretches of `edits` (sorted, disjoint), in place.
std::string ApplyEdits(std::string s, const std::vector<Edit>& edits) {
  if (edits.empty()) return s;
  size_t out = edits.front().begin;
  for (size_t i = 0; i < edits.size(); ++i) {
    const size_t from = edits[i].end;
    const size_t to = i + 1 < edits.size() ? edits[i + 1].begin : s.size();
    std::memmove(s.data() + out, s.data() + from, to - from);
    out += to - from;
  }
  s.resize(out);
  return s;
}

constexpr std::string_view kEmptyParagraph = "<p></p>";

// The empty paragraphs "<p></p>" of a formatted text can only stand at its
// very start (the text begins with a paragraph break) or its very end: a
// paragraph break is a maximal white-space run, so two never touch, and no
// other markup ends with "<p>" or begins with "</p>". So their removal is
// at most one edit at each end.
std::optional<Edit> LeadingEmptyParagraph(std::string_view html) {
  if (!html.starts_with(kEmptyParagraph)) return std::nullopt;
  return Edit{0, kEmptyParagraph.size()};
}

std::optional<Edit> TrailingEmptyParagraph(std::string_view html) {
  if (html.size() < 2 * kEmptyParagraph.size() || !html.ends_with(kEmptyParagraph)) {
    return std::nullopt;
  }
  return Edit{html.size() - kEmptyParagraph.size(), html.size()};
}

std::string RemoveEmptyParagraphs(std::string html) {
  std::vector<Edit> edits;
  if (auto e = LeadingEmptyParagraph(html)) edits.push_back(*e);
  if (auto e = TrailingEmptyParagraph(html)) edits.push_back(*e);
  return ApplyEdits(std::move(html), edits);
}

// The paragraph clean-up around code blocks, on a formatted text whose
// blocks stand at `blocks` (sorted [begin, end) of each "<pre>...</pre>"),
// as if these replacements ran one after the other over the whole text:
//   "<p></p>" -> ""             "<p><pre>" -> "<pre>"
//   "</pre></p>" -> "</pre>"    "<p> 引用</p><p>" -> "<p style='margin-bottom:0;'> 引用"
//   "<p> <pre>" -> "<pre>"
// Only blocks hold "<pre>", so without `quote_word` (the text holds no
// "引用") each rule acts right at a block's edges and one pass does it all.
std::string JoinBlocks(std::string formatted,
                       const std::vector<std::pair<size_t, size_t>>& blocks, bool quote_word) {
  if (quote_word) {
    std::string out = RemoveEmptyParagraphs(std::move(formatted));
    out = ReplaceAll(out, "<p><pre>", "<pre>");
    out = ReplaceAll(out, "</pre></p>", "</pre>");
    out = ReplaceAll(out, "<p> 引用</p><p>", "<p style='margin-bottom:0;'> 引用");
    return ReplaceAll(out, "<p> <pre>", "<pre>");
  }
  const std::string_view html = formatted;
  std::vector<Edit> edits;
  edits.reserve(2 * blocks.size() + 2);
  if (auto e = LeadingEmptyParagraph(html)) edits.push_back(*e);
  for (const auto& [begin, end] : blocks) {
    size_t free_from = edits.empty() ? 0 : edits.back().end;
    for (std::string_view before : {"<p>", "<p> "}) {
      if (begin >= free_from + before.size() &&
          html.substr(begin - before.size(), before.size()) == before) {
        edits.push_back({begin - before.size(), begin});
        break;
      }
    }
    if (html.substr(end, 4) == "</p>") edits.push_back({end, end + 4});
  }
  if (auto e = TrailingEmptyParagraph(html)) {
    if (edits.empty() || edits.back().end <= e->begin) edits.push_back(*e);
  }
  return ApplyEdits(std::move(formatted), edits);
}

}  // namespace

std::string ContentRich(std::string_view text, const ClickLookup& clicks) {
  Doc doc = RichDoc(text, clicks);
  return RemoveEmptyParagraphs(std::move(doc.buf));
}

std::string ContentFmt(std::string_view text, const ClickLookup& clicks) {
  // A lone fence is ordinary text.
  const size_t fences = CountNonOverlapping(text, kFence);
  if (fences < 2) return ContentRich(text, clicks);

  // Code blocks: each shortest fenced stretch becomes a placeholder; its
  // escaped body waits in `blocks` (block n under placeholder n + 1).
  std::vector<std::string> blocks;
  blocks.reserve(fences / 2);
  std::string marked;
  marked.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t open = text.find(kFence, pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find(kFence, open + kFence.size() + 1);  // body of one or more bytes
    if (close == std::string_view::npos) break;
    std::string_view body = text.substr(open, close + kFence.size() - open);
    while (!body.empty() && body.front() == '`') body.remove_prefix(1);
    while (!body.empty() && body.back() == '`') body.remove_suffix(1);
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    std::string html = "<pre><code>";
    html.reserve(body.size() + 32);
    for (char c : body) {
      switch (c) {
        case '&':
          html.append("&amp;"sv);
          break;
        case '<':
          html.append("&lt;"sv);
          break;
        case '>':
          html.append("&gt;"sv);
          break;
        default:
          html.push_back(c);
      }
    }
    html.append("</code></pre>"sv);
    blocks.push_back(std::move(html));
    marked.append(text.substr(pos, open - pos));
    marked.append(kCodePlaceholderPrefix);
    marked.append(std::to_string(blocks.size()));
    marked.push_back(']');
    pos = close + kFence.size();
  }
  marked.append(text.substr(pos));

  // Where the blocks end up in doc.buf.
  std::vector<std::pair<size_t, size_t>> placed;
  placed.reserve(blocks.size());
  Doc doc = RichDoc(marked, clicks, blocks, &placed);
  return JoinBlocks(std::move(doc.buf), placed, text.find(kQuoteWord) != std::string_view::npos);
}

std::string NoCommentFmt(std::string_view text) {
  std::string lead = std::string(kFence) + "\n" + std::string(kQuoteWord);
  if (!text.starts_with(lead) || CountNonOverlapping(text, kFence) < 2) return std::string(text);
  size_t second = text.find(kFence, kFence.size());
  std::string_view quotation = text.substr(kFence.size(), second - kFence.size());
  std::string block = std::string(kFence) + std::string(quotation) + std::string(kFence) + "\n";
  size_t at = text.find(block);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  out.append(text.substr(at + block.size()));
  return out;
}

std::vector<std::string> GetMention(std::string_view text,
                                    const std::vector<std::string>& excluded) {
  const RE2& re = MentionRegexp();
  re2::StringPiece match[2];
  std::unordered_set<std::string_view> skip(excluded.begin(), excluded.end());
  std::vector<std::string> names;
  for (size_t search = 0, at; (at = text.find('@', search)) != std::string_view::npos;) {
    search = at + 1;
    if (!MatchMention(text, at, re, match)) continue;
    search = at + match[0].size();
    std::string_view name = View(match[1]);
    // Names point into `text`, which outlives the set.
    if (skip.insert(name).second) names.emplace_back(name);
  }
  return names;
}

}  // namespace tarnwick::util
