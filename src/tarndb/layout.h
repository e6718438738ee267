// The database layout: every collection name, name prefix and fixed key.
//
// All parts of the server read and write the same collections; their names
// live here and nowhere else. Ids inside keys and members are 8 big-endian
// bytes (tarndb::I2b); ids inside collection names are decimal text, built by
// the functions below. Record encodings (JSON objects) belong to the model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::tarndb {

// Prefix bytes of the store buckets behind a collection: a hash `name` lives
// in bucket kHashPrefix + name; a sorted set in kZetScorePrefix + name
// (member -> score) and kZetKeyPrefix + name (score + member -> empty).
inline constexpr char kHashPrefix = 0x1E;
inline constexpr char kZetScorePrefix = 0x1D;
inline constexpr char kZetKeyPrefix = 0x1F;

namespace layout {

// ---- Hashes --------------------------------------------------------------

// id8 topic id -> Article; sequence = last topic id.
inline constexpr std::string_view kArticle = "article";
// id8 user id -> User; sequence = last user id.
inline constexpr std::string_view kUser = "user";
// id8 category id -> Category; sequence = last category id.
inline constexpr std::string_view kCategory = "category";
// id8 link id -> Link; sequence = last link id.
inline constexpr std::string_view kLink = "link";
// lower-case user name -> id8 user id.
inline constexpr std::string_view kUserName2Uid = "user_name2uid";
// "user_flag:" + decimal flag: id8 user id -> empty.
inline constexpr std::string_view kUserFlagPrefix = "user_flag:";
// "user_article_timeline:" + decimal user id: id8 topic id -> empty.
inline constexpr std::string_view kUserArticleTimelinePrefix = "user_article_timeline:";
// "article_comment:" + decimal topic id: id8 comment id -> Comment;
// sequence = last comment id of the topic.
inline constexpr std::string_view kArticleCommentPrefix = "article_comment:";
// id8 topic id -> count of page views.
inline constexpr std::string_view kArticleViews = "article_views";
// id8 topic id -> empty: topics removed through the delete action.
inline constexpr std::string_view kArticleHidden = "article_hidden";
// md5hex of a title -> id8 topic id.
inline constexpr std::string_view kTitleMd5 = "title_md5";
// md5hex of a link address -> count of clicks.
inline constexpr std::string_view kUrlMd5Click = "url_md5_click";
// lower-case tag name -> empty; sequence = number of tags ever created.
inline constexpr std::string_view kTag = "tag";
// "tag:" + lower-case tag name: id8 topic id -> empty.
inline constexpr std::string_view kTagPrefix = "tag:";
// Site counters, under the fixed keys below.
inline constexpr std::string_view kCount = "count";
inline constexpr std::string_view kCountSiteCreateTime = "site_create_time";
inline constexpr std::string_view kCountCommentNum = "comment_num";
// Plain settings, under the fixed keys below.
inline constexpr std::string_view kKeyValue = "keyValue";
inline constexpr std::string_view kKeyValueMainCategory = "main_category";
// id8 topic id -> title bytes: topics waiting for automatic tags.
inline constexpr std::string_view kTaskToGetTag = "task_to_get_tag";
// id8 topic id -> ArticleTag: tag changes waiting to reach the tag indexes.
inline constexpr std::string_view kTaskToSetTag = "task_to_set_tag";
// md5hex of an uploaded file -> id8 uploader's user id, per storage.
inline constexpr std::string_view kLocalUploadMd5Key = "local_upload_md5_key";
inline constexpr std::string_view kUpyunUploadMd5Key = "upyun_upload_md5_key";
inline constexpr std::string_view kQiniuUploadMd5Key = "qiniu_upload_md5_key";
// QQ openid -> QQ; Weibo user id -> WeiBo.
inline constexpr std::string_view kOauthQq = "oauth_qq";
inline constexpr std::string_view kOauthWeibo = "oauth_weibo";
// id8 user id -> QQ openid / Weibo id (written by the old-site import only).
inline constexpr std::string_view kQqUid2Openid = "qq_uid2openid";
inline constexpr std::string_view kWeiboUid2Openid = "weibo_uid2openid";
// old table name -> count: next record number to fetch or convert.
inline constexpr std::string_view kGetoldLastTbId = "getold_last_tb_id";
// "old_data:" + old table name: id8 record number -> the old JSON record.
inline constexpr std::string_view kOldDataPrefix = "old_data:";

// ---- Sorted sets -----------------------------------------------------------

// id8 topic id, score edittime: visible topics by last activity.
inline constexpr std::string_view kArticleTimeline = "article_timeline";
// "category_article_timeline:" + decimal category id: as above, per category.
inline constexpr std::string_view kCategoryArticleTimelinePrefix = "category_article_timeline:";
// "user_article_reply:" + decimal user id: id8 topic id, score = time of the
// user's latest comment on it.
inline constexpr std::string_view kUserArticleReplyPrefix = "user_article_reply:";
// id8 category id, score = number of topics in the category.
inline constexpr std::string_view kCategoryArticleNum = "category_article_num";
// lower-case tag name, score = number of topics with the tag.
inline constexpr std::string_view kTagArticleNum = "tag_article_num";
// token + ":click:" + md5hex of a link address, score = time of the click.
inline constexpr std::string_view kArticleDetailToken = "article_detail_token";
inline constexpr std::string_view kClickMemberInfix = ":click:";
// token + ":loginerr", score = time of the failed login.
inline constexpr std::string_view kUserLoginToken = "user_login_token";
inline constexpr std::string_view kLoginErrMemberSuffix = ":loginerr";

// ---- User flags --------------------------------------------------------------

// New accounts awaiting review.
inline constexpr int64_t kFlagAwaitingReview = 1;
// Ordinary member; the lowest flag that may post.
inline constexpr int64_t kFlagMember = 5;
// Administrator and above.
inline constexpr int64_t kFlagAdmin = 99;

// ---- Per-object names ----------------------------------------------------------

// "user_flag:" + decimal flag (a negative flag keeps its sign).
std::string UserFlag(int64_t flag);
// "user_article_timeline:" + decimal user id.
std::string UserArticleTimeline(uint64_t uid);
// "article_comment:" + decimal topic id.
std::string ArticleComment(uint64_t aid);
// "tag:" + name. Requires `lower_name` to be the tag already in lower case.
std::string Tag(std::string_view lower_name);
// "old_data:" + old table name.
std::string OldData(std::string_view table);
// "category_article_timeline:" + decimal category id.
std::string CategoryArticleTimeline(uint64_t cid);
// "user_article_reply:" + decimal user id.
std::string UserArticleReply(uint64_t uid);
// Member of "article_detail_token": token + ":click:" + md5hex.
std::string ArticleDetailTokenMember(std::string_view token, std::string_view url_md5hex);
// Member of "user_login_token": token + ":loginerr".
std::string UserLoginTokenMember(std::string_view token);

}  // namespace layout
}  // namespace tarnwick::tarndb
