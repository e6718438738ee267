/*
 * Turns model users, category summaries and the site configuration into view::Value maps for page
 * templates, keyed by field name. Each function copies fields one at a time. UserValue passes on
 * only whether a password is set, never the password itself. CategoryMiniList reuses
 * CategoryMiniValue for each element and keeps the input order.
 */
#include "controller/page_value.h"

namespace tarnwick::controller {

// The keys match the model field names, except HasPassword, which is true only when Password is
// non-empty; an empty password gives false.
view::Value UserValue(const model::User& user) {
  return view::Value::Map({
      {"Id", user.Id},
      {"Name", user.Name},
      {"Gender", user.Gender},
      {"Flag", user.Flag},
      {"Avatar", user.Avatar},
      {"HasPassword", !user.Password.empty()},
      {"Email", user.Email},
      {"Url", user.Url},
      {"Articles", user.Articles},
      {"Replies", user.Replies},
      {"RegTime", user.RegTime},
      {"LastPostTime", user.LastPostTime},
      {"LastReplyTime", user.LastReplyTime},
      {"LastLoginTime", user.LastLoginTime},
      {"About", user.About},
      {"Notice", user.Notice},
      {"NoticeNum", user.NoticeNum},
      {"Hidden", user.Hidden},
  });
}

// Only Id, Name and Hidden are copied; other CategoryMini fields do not reach the template through
// this value.
view::Value CategoryMiniValue(const model::CategoryMini& category) {
  return view::Value::Map({
      {"Id", category.Id},
      {"Name", category.Name},
      {"Hidden", category.Hidden},
  });
}

// An empty input vector gives an empty list value, so templates can range over it without a
// special case.
view::Value CategoryMiniList(const std::vector<model::CategoryMini>& categories) {
  view::Value list = view::Value::List();
  // Reserving the full size first means pushing every element causes no regrowth.
  list.list().reserve(categories.size());
  for (const model::CategoryMini& c : categories) list.Push(CategoryMiniValue(c));
  return list;
}

// Only the keys listed here appear in the map, so a configuration field missing from this list
// cannot be read by a template through this value.
view::Value SiteValue(const system::SiteConf& site) {
  return view::Value::Map({
      {"RuntimeVersion", site.RuntimeVersion},
      {"MD5Sums", site.MD5Sums},
      {"Name", site.Name},
      {"Desc", site.Desc},
      {"AdminEmail", site.AdminEmail},
      {"MainDomain", site.MainDomain},
      {"MainNodeIds", site.MainNodeIds},
      {"TimeZone", site.TimeZone},
      {"HomeShowNum", site.HomeShowNum},
      {"PageShowNum", site.PageShowNum},
      {"TagShowNum", site.TagShowNum},
      {"CategoryShowNum", site.CategoryShowNum},
      {"TitleMaxLen", site.TitleMaxLen},
      {"ContentMaxLen", site.ContentMaxLen},
      {"PostInterval", site.PostInterval},
      {"CommentListNum", site.CommentListNum},
      {"CommentInterval", site.CommentInterval},
      {"Authorized", site.Authorized},
      {"RegReview", site.RegReview},
      {"CloseReg", site.CloseReg},
      {"AutoDataBackup", site.AutoDataBackup},
      {"AutoGetTag", site.AutoGetTag},
      {"GetTagApi", site.GetTagApi},
      {"QQClientID", site.QQClientID},
      {"WeiboClientID", site.WeiboClientID},
      {"UploadSuffix", site.UploadSuffix},
      {"UploadImgOnly", site.UploadImgOnly},
      {"UploadImgResize", site.UploadImgResize},
      {"UploadMaxSize", site.UploadMaxSize},
      {"UploadMaxSizeByte", site.UploadMaxSizeByte},
      {"QiniuAccessKey", site.QiniuAccessKey},
      {"QiniuDomain", site.QiniuDomain},
      {"QiniuBucket", site.QiniuBucket},
      {"UpyunDomain", site.UpyunDomain},
      {"UpyunBucket", site.UpyunBucket},
      {"UpyunUser", site.UpyunUser},
  });
}

}  // namespace tarnwick::controller
