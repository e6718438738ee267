// Content formatting: turns the stored text of a topic or comment (plain
// text with a light markup of its own) into the HTML fragment shown on pages.
//
// Code fences (```...```) become <pre><code> blocks; image addresses become
// images; addresses of the video site become a Flash player and addresses of
// the code-snippet site an embedded script; "@name" becomes a link to the
// member page; other web addresses become links, with their click counts
// from the hash "url_md5_click"; blank runs and line breaks become paragraphs
// and breaks. The result goes into pages unescaped: everything in it that is
// not the formatter's own markup is escaped text, and later steps never
// rewrite markup that earlier steps produced.
//
// Also here: NoCommentFmt (a comment without its leading quotation) and
// GetMention (the names mentioned in a raw text).
//
// Thread safety: stateless apart from the immutable compiled patterns;
// callable from any thread. A ClickLookup is called once per formatted text,
// on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarndb/layout.h"
#include "tarndb/tarndb.h"

namespace tarnwick::util {

// ---- Embedded media hosts ---------------------------------------------------
// Addresses on these hosts are shown as players and scripts rather than links.

// Host of the video site's Flash player; the player markup always loads it
// over https.
inline constexpr std::string_view kVideoPlayerHost = "player.videohub.example";
// Host of the video site's watch pages.
inline constexpr std::string_view kVideoPageHost = "v.videohub.example";
// Host of the code-snippet site whose snippets embed as scripts.
inline constexpr std::string_view kSnippetHost = "snippets.codehub.example";

// ---- Click counts -----------------------------------------------------------

// One entry per requested key, in the same order: the stored count, or
// nullopt when none is stored.
using ClickCounts = std::vector<std::optional<uint64_t>>;

// Reads the click counts of link addresses, keyed by the 32 lower-case hex
// digits of the MD5 of the address. Called at most once per formatted text,
// with distinct keys. A failed read returns no counts (all nullopt, or a
// shorter list: missing entries count as nullopt).
using ClickLookup = std::function<ClickCounts(const std::vector<std::string>& url_md5s)>;

// The counts stored in "url_md5_click" (8-byte big-endian numbers), in one
// Hmget. A failed read gives no counts.
inline ClickCounts ReadClickCounts(tarndb::DB& db, const std::vector<std::string>& url_md5s) {
  ClickCounts counts(url_md5s.size());
  tarndb::Reply reply = db.Hmget(tarndb::layout::kUrlMd5Click, url_md5s);
  if (!reply.OK()) return counts;
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < url_md5s.size(); ++i) index.emplace(url_md5s[i], i);
  reply.KvEach([&](const tarndb::BS& key, const tarndb::BS& value) {
    auto it = index.find(key.Bytes());
    if (it != index.end()) counts[it->second] = tarndb::B2i(value.Bytes());
  });
  return counts;
}

// ---- Formatting ---------------------------------------------------------------

// Returns the HTML of a topic body or comment. Never fails: every input gives
// some HTML; a lone or unbalanced fence is ordinary text. `clicks` is called
// only when the text has links.
std::string ContentFmt(std::string_view text, const ClickLookup& clicks);

// The same, with the click counts read from `db` (which only reads). When the
// read fails the links are shown without counts.
inline std::string ContentFmt(tarndb::DB& db, std::string_view text) {
  return ContentFmt(text, [&db](const std::vector<std::string>& keys) {
    return ReadClickCounts(db, keys);
  });
}

// ContentFmt without the code-fence handling: fences stay ordinary text.
std::string ContentRich(std::string_view text, const ClickLookup& clicks);

inline std::string ContentRich(tarndb::DB& db, std::string_view text) {
  return ContentRich(text, [&db](const std::vector<std::string>& keys) {
    return ReadClickCounts(db, keys);
  });
}

// Returns a comment text without its leading quotation: when `text` starts
// with a fence, a newline and "引用" and holds a second fence followed by a
// newline, that first fenced block and the newline are removed. Any other
// text is returned unchanged.
std::string NoCommentFmt(std::string_view text);

// Returns the names mentioned ("@" + 1 to 32 ASCII letters, digits or Han
// characters, the "@" not following an ASCII letter, digit or "_") in a raw
// text, fences included, without the names in `excluded` (byte-exact). Each
// name appears once, in the order of its first mention.
std::vector<std::string> GetMention(std::string_view text,
                                    const std::vector<std::string>& excluded);

}  // namespace tarnwick::util
