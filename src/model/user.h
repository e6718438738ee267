// User: the stored record of one account (hash "user", key id8 user id),
// its JSON form, and the reads that the login session needs.
//
// The JSON keys and their order are fixed by the database layout:
//   id name gender flag avatar password email url articles replies regtime
//   lastposttime lastreplytime lastlogintime about notice noticenum hidden
//   session
// Records are written with EncodeRecord and read with DecodeRecord
// (model/json.h).
//
// Thread safety: User is a plain record. The functions only use the
// database handle, which is safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/json.h"
#include "tarndb/tarndb.h"
#include "util/status.h"

namespace tarnwick::model {

struct User {
  uint64_t Id = 0;
  std::string Name;    // as registered; unique without regard to case
  std::string Gender;  // from the QQ or Weibo login service
  int64_t Flag = 0;    // rights level (tarndb::layout::kFlagMember ...)
  std::string Avatar;  // avatar name: decimal id, "0" or an old-site value
  std::string Password;  // the stored credential, never shown
  std::string Email;
  std::string Url;
  uint64_t Articles = 0;
  uint64_t Replies = 0;
  uint64_t RegTime = 0;
  uint64_t LastPostTime = 0;
  uint64_t LastReplyTime = 0;
  uint64_t LastLoginTime = 0;
  std::string About;
  std::string Notice;  // decimal topic ids joined by ",", newest first
  int64_t NoticeNum = 0;
  bool Hidden = false;
  std::string Session;  // the current login session id

  bool operator==(const User&) const = default;
};

// The JSON object of `user`, keys in the stored order.
OrderedJson ToJson(const User& user);
// Reads the known keys of `object` into *user (see model/json.h for the
// rules). Returns the first type mismatch, if any.
Status FromJson(const nlohmann::json& object, User* user);

// The user stored under `id`. Errors: "user not found" when there is no
// record, the database cannot be read or the record is not a JSON object;
// the parser's text when it is not JSON. Members of the wrong type are
// returned zero with the rest of the record.
Result<User> UserGetById(tarndb::DB& db, uint64_t id);

inline constexpr std::string_view kErrUserNotFound = "user not found";

}  // namespace tarnwick::model
