// Page values: the records of the model as templates see them (view::Value
// maps keyed by member name, so a template writes {{.CurrentUser.Name}}).
//
// Secrets stay out of pages: the user's password credential and session id
// and the service secrets of the Site settings are never handed to a
// template. A user value carries HasPassword instead of Password.
//
// Thread safety: stateless functions.
#pragma once

#include <vector>

#include "model/category.h"
#include "model/user.h"
#include "system/conf.h"
#include "view/value.h"

namespace tarnwick::controller {

// Map of every member of `user` but Password and Session, in declared
// order, plus HasPassword (bool: Password is not empty).
view::Value UserValue(const model::User& user);

// Map Id, Name, Hidden.
view::Value CategoryMiniValue(const model::CategoryMini& category);
// List of CategoryMiniValue, in order.
view::Value CategoryMiniList(const std::vector<model::CategoryMini>& categories);

// Map of the Site settings by member name, in declared order, without
// QQClientSecret, WeiboClientSecret, QiniuSecretKey and UpyunPw.
view::Value SiteValue(const system::SiteConf& site);

}  // namespace tarnwick::controller
