// Checks and clean-ups of user-typed names and lists: user names and
// nicknames, removal of repeated strings, and the tag field of a topic.
//
// A name is one or more groups of ASCII letters, ASCII digits and Han
// characters joined by single underscores. The patterns behind these helpers
// are compiled on first use and only read afterwards.
//
// Thread safety: stateless apart from the immutable compiled patterns;
// callable from any thread. SliceUniqStr changes only the caller's list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tarnwick::util {

// Tags of one topic: at most this many, each this many bytes long.
inline constexpr size_t kMaxTags = 5;
inline constexpr size_t kMinTagBytes = 2;
inline constexpr size_t kMaxTagBytes = 24;

// Compiles one of the program's own patterns (UTF-8, RE2 syntax). The
// pattern is never freed: callers keep it in a function-local static and
// only read it afterwards. A pattern that does not compile ends the process.
const re2::RE2* CompilePatternOrDie(std::string_view pattern);

// True when `name` is a well-formed name (see above). Used when an
// administrator renames a user.
bool IsNickname(std::string_view name);

// The same test; used by login and registration with the name already in
// lower case.
bool IsUserName(std::string_view name);

// Returns `text` with everything but ASCII letters, ASCII digits and Han
// characters removed (invalid UTF-8 bytes are removed too).
std::string RemoveCharacter(std::string_view text);

// Removes later repetitions of equal strings (byte-exact) in place: keeps the
// first occurrence of each, in the order of first occurrence, and shrinks the
// list to the number of distinct strings. Requires `list` non-null.
void SliceUniqStr(std::vector<std::string>* list);

// Returns the stored form of a typed tag field: blanks and full-width commas
// become ",", the pieces are split at ",", pieces of fewer than kMinTagBytes
// or more than kMaxTagBytes bytes and repeated pieces are skipped, and at
// most kMaxTags pieces are joined with ",". Pieces are otherwise kept as
// typed.
std::string CheckTags(std::string_view text);

}  // namespace tarnwick::util
