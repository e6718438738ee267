/*
 * Checks names against a compiled RE2 pattern, strips text down to its runs of letters, digits and
 * Han characters, removes repeated strings from a list in place, and normalizes a tag field. The
 * patterns sit in function-local statics that CompilePatternOrDie builds once. The list and tag
 * functions use plain byte-exact comparisons.
 */
#include "util/string_check.h"

#include <re2/re2.h>

#include <string_view>
#include <unordered_set>

#include "util/log.h"

namespace tarnwick::util {
namespace {

const RE2& NicknameRegexp() {
  // The pattern is anchored, so the whole name must be letter/digit/Han groups joined by single
  // underscores; RE2 reads UTF-8, so invalid bytes never match.
  static const RE2* re = CompilePatternOrDie(R"(^[a-z0-9A-Z\p{Han}]+(_[a-z0-9A-Z\p{Han}]+)*$)");
  return *re;
}

// The characters a user name keeps; RemoveCharacter keeps their runs and
// drops everything between them.
const RE2& UserNameKeepRegexp() {
  static const RE2* re = CompilePatternOrDie(R"(([a-z0-9A-Z\p{Han}]+))");
  return *re;
}

bool IsName(std::string_view name) {
  return !name.empty() && RE2::FullMatch(re2::StringPiece(name.data(), name.size()),
                                         NicknameRegexp());
}

}  // namespace

const RE2* CompilePatternOrDie(std::string_view pattern) {
  auto* re = new RE2(re2::StringPiece(pattern.data(), pattern.size()));
  if (!re->ok()) log::Fatal("built-in pattern", pattern, "does not compile:", re->error());
  return re;
}

bool IsNickname(std::string_view name) { return IsName(name); }

bool IsUserName(std::string_view name) { return IsName(name); }

std::string RemoveCharacter(std::string_view text) {
  // Collecting the kept runs, rather than replacing the others, also drops
  // bytes that are not valid UTF-8, which a replacement would leave behind.
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece run;
  // Each call skips to the next run, copies it into run and moves input past it; the loop ends
  // when no run is left.
  while (RE2::FindAndConsume(&input, UserNameKeepRegexp(), &run)) {
    out.append(run.data(), run.size());
  }
  return out;
}

void SliceUniqStr(std::vector<std::string>* list) {
  if (list->empty()) return;
  // The views point at strings in [0, kept), which are never touched again.
  std::unordered_set<std::string_view> seen;
  size_t kept = 0;
  for (size_t i = 0; i < list->size(); ++i) {
    // seen holds views of the strings already kept. An equal string is skipped. A new one is first
    // moved down to slot kept, and only then is its view stored, so the view points at its final
    // place.
    if (seen.count((*list)[i]) != 0) continue;
    if (kept != i) (*list)[kept] = std::move((*list)[i]);
    seen.insert((*list)[kept]);
    ++kept;
  }
  list->resize(kept);
}

std::string CheckTags(std::string_view text) {
  static constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";  // U+FF0C
  std::string normalized;
  normalized.reserve(text.size());
  // Works byte by byte, so multi-byte UTF-8 characters other than the full-width comma are copied
  // unchanged.
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      normalized.push_back(',');
      ++i;
    } else if (text.substr(i, kFullWidthComma.size()) == kFullWidthComma) {
      normalized.push_back(',');
      i += kFullWidthComma.size();
    } else {
      normalized.push_back(text[i++]);
    }
  }

  std::vector<std::string_view> taken;
  std::string_view rest = normalized;
  // Stops once kMaxTags pieces are taken, so later pieces are never looked at; empty pieces from
  // doubled commas fail the size test.
  while (taken.size() < kMaxTags) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    bool fits = piece.size() >= kMinTagBytes && piece.size() <= kMaxTagBytes;
    bool repeated = false;
    for (std::string_view t : taken) repeated = repeated || t == piece;
    if (fits && !repeated) taken.push_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  std::string out;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(taken[i]);
  }
  return out;
}

}  // namespace tarnwick::util
