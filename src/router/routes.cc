/*
 * Holds the site's route table as a fixed array of pattern, method set and handler name, and hands
 * it out as a read-only span. Entries are kept in the order they are tried. Paths that accept both
 * methods appear twice, usually with a separate "...Post" handler for POST. The single-segment
 * "/:filepath" entry comes last, after every fixed path.
 */
#include "router/routes.h"

#include <array>

namespace tarnwick::router {
namespace {

constexpr Methods kGet = Methods::kGetHead;
constexpr Methods kPost = Methods::kPost;

// The size 40 must match the entry count. Extra entries fail to compile. Missing ones would leave
// trailing value-initialised RouteSpecs with empty patterns and handler names.
constexpr std::array<RouteSpec, 40> kSiteRoutes = {{
    {"/", kGet, "ArticleHomeList"},
    {"/view", kGet, "ViewAtTpl"},
    {"/feed", kGet, "FeedHandler"},
    {"/robots.txt", kGet, "Robots"},
    {"/captcha/*", kGet, kCaptchaHandlerName},
    {"/n/:cid", kGet, "CategoryDetail"},
    {"/member/:uid", kGet, "UserDetail"},
    {"/tag/:tag", kGet, "TagDetail"},
    {"/search", kGet, "SearchDetail"},
    {"/logout", kGet, "UserLogout"},
    {"/notification", kGet, "UserNotification"},
    {"/t/:aid", kGet, "ArticleDetail"},
    {"/t/:aid", kPost, "ArticleDetailPost"},
    {"/setting", kGet, "UserSetting"},
    {"/setting", kPost, "UserSettingPost"},
    {"/newpost/:cid", kGet, "ArticleAdd"},
    {"/newpost/:cid", kPost, "ArticleAddPost"},
    {"/login", kGet, "UserLogin"},
    {"/login", kPost, "UserLoginPost"},
    {"/register", kGet, "UserLogin"},
    {"/register", kPost, "UserLoginPost"},
    {"/qqlogin", kGet, "QQOauthHandler"},
    {"/oauth/qq/callback", kGet, "QQOauthCallback"},
    {"/wblogin", kGet, "WeiboOauthHandler"},
    {"/oauth/wb/callback", kGet, "WeiboOauthCallback"},
    {"/content/preview", kPost, "ContentPreviewPost"},
    {"/file/upload", kPost, "FileUpload"},
    {"/admin/post/edit/:aid", kGet, "ArticleEdit"},
    {"/admin/post/edit/:aid", kPost, "ArticleEditPost"},
    {"/admin/comment/edit/:aid/:cid", kGet, "CommentEdit"},
    {"/admin/comment/edit/:aid/:cid", kPost, "CommentEditPost"},
    {"/admin/user/edit/:uid", kGet, "UserEdit"},
    {"/admin/user/edit/:uid", kPost, "UserEditPost"},
    {"/admin/user/list", kGet, "AdminUserList"},
    {"/admin/user/list", kPost, "AdminUserListPost"},
    {"/admin/category/list", kGet, "AdminCategoryList"},
    {"/admin/category/list", kPost, "AdminCategoryListPost"},
    {"/admin/link/list", kGet, "AdminLinkList"},
    {"/admin/link/list", kPost, "AdminLinkListPost"},
    {"/:filepath", kGet, "StaticFile"},
}};

}  // namespace

// The static array converts to a span over all 40 entries, so the span stays valid for the whole
// process.
std::span<const RouteSpec> SiteRoutes() { return kSiteRoutes; }

}  // namespace tarnwick::router
