/*
 * Builds per-object collection names and sorted-set members by appending a decimal id or given
 * text to the fixed prefixes and infixes declared with them.
 */
#include "tarndb/layout.h"

namespace tarnwick::tarndb::layout {
namespace {

// Reserves the exact final size, so each name takes one allocation.
std::string Join(std::string_view prefix, std::string_view rest) {
  std::string out;
  out.reserve(prefix.size() + rest.size());
  out.append(prefix);
  out.append(rest);
  return out;
}

}  // namespace

// std::to_string keeps the sign, so -1 gives "user_flag:-1".
std::string UserFlag(int64_t flag) { return Join(kUserFlagPrefix, std::to_string(flag)); }

std::string UserArticleTimeline(uint64_t uid) {
  return Join(kUserArticleTimelinePrefix, std::to_string(uid));
}

std::string ArticleComment(uint64_t aid) { return Join(kArticleCommentPrefix, std::to_string(aid)); }

std::string Tag(std::string_view lower_name) { return Join(kTagPrefix, lower_name); }

std::string OldData(std::string_view table) { return Join(kOldDataPrefix, table); }

std::string CategoryArticleTimeline(uint64_t cid) {
  return Join(kCategoryArticleTimelinePrefix, std::to_string(cid));
}

std::string UserArticleReply(uint64_t uid) {
  return Join(kUserArticleReplyPrefix, std::to_string(uid));
}

std::string ArticleDetailTokenMember(std::string_view token, std::string_view url_md5hex) {
  // Two joins build token + ":click:" + md5hex in order.
  return Join(Join(token, kClickMemberInfix), url_md5hex);
}

std::string UserLoginTokenMember(std::string_view token) {
  return Join(token, kLoginErrMemberSuffix);
}

}  // namespace tarnwick::tarndb::layout
