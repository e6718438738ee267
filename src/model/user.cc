/*
 * Maps User to and from its stored JSON object and loads one user from the database. ToJson writes
 * the nineteen keys in the fixed layout order, and FromJson reads them back with ReadField,
 * keeping only the first mismatch. UserGetById reads the kUser hash at the id encoded by I2b,
 * parses the bytes and decodes them, tolerating member mismatches but not unreadable or non-object
 * records.
 */
#include "model/user.h"

#include "tarndb/layout.h"

namespace tarnwick::model {

OrderedJson ToJson(const User& user) {
  // Insertion into ordered_json fixes the stored key order. Moving a line here changes the exact
  // text that the stored-form tests compare.
  OrderedJson j = OrderedJson::object();
  j["id"] = user.Id;
  j["name"] = user.Name;
  j["gender"] = user.Gender;
  j["flag"] = user.Flag;
  j["avatar"] = user.Avatar;
  j["password"] = user.Password;
  j["email"] = user.Email;
  j["url"] = user.Url;
  j["articles"] = user.Articles;
  j["replies"] = user.Replies;
  j["regtime"] = user.RegTime;
  j["lastposttime"] = user.LastPostTime;
  j["lastreplytime"] = user.LastReplyTime;
  j["lastlogintime"] = user.LastLoginTime;
  j["about"] = user.About;
  j["notice"] = user.Notice;
  j["noticenum"] = user.NoticeNum;
  j["hidden"] = user.Hidden;
  j["session"] = user.Session;
  return j;
}

Status FromJson(const nlohmann::json& object, User* user) {
  Status error;
  ReadField(object, "id", &user->Id, &error);
  ReadField(object, "name", &user->Name, &error);
  ReadField(object, "gender", &user->Gender, &error);
  ReadField(object, "flag", &user->Flag, &error);
  ReadField(object, "avatar", &user->Avatar, &error);
  ReadField(object, "password", &user->Password, &error);
  ReadField(object, "email", &user->Email, &error);
  ReadField(object, "url", &user->Url, &error);
  ReadField(object, "articles", &user->Articles, &error);
  ReadField(object, "replies", &user->Replies, &error);
  ReadField(object, "regtime", &user->RegTime, &error);
  ReadField(object, "lastposttime", &user->LastPostTime, &error);
  ReadField(object, "lastreplytime", &user->LastReplyTime, &error);
  ReadField(object, "lastlogintime", &user->LastLoginTime, &error);
  ReadField(object, "about", &user->About, &error);
  ReadField(object, "notice", &user->Notice, &error);
  ReadField(object, "noticenum", &user->NoticeNum, &error);
  ReadField(object, "hidden", &user->Hidden, &error);
  ReadField(object, "session", &user->Session, &error);
  return error;
}

Result<User> UserGetById(tarndb::DB& db, uint64_t id) {
  tarndb::Reply reply = db.Hget(tarndb::layout::kUser, tarndb::I2b(id));
  // Every failed reply maps to "user not found", whether the key is missing or the read failed.
  if (!reply.OK()) return Status::Error(kErrUserNotFound);
  Result<nlohmann::json> parsed = ParseJson(reply.Bytes());
  // Text that is not JSON returns the parser's message rather than "user not found".
  if (!parsed.ok()) return parsed.status();
  // Valid JSON that is not an object, such as "[1]" or null, is also "user not found".
  // DecodeRecord instead accepts null as an empty record.
  if (!parsed->is_object()) return Status::Error(kErrUserNotFound);
  // Members that fail to decode stay zero; the record is used with the rest.
  User user;
  // For example, {"id":8,"flag":1.5,"name":"n"} yields Name "n" and Flag 0, and the result is
  // still OK.
  FromJson(*parsed, &user).IgnoreError();
  return user;
}

}  // namespace tarnwick::model
