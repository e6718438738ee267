// Static files: a handler that serves the files below one root directory,
// the way a plain file server does (index.html or a listing for
// directories, Last-Modified and If-Modified-Since, single byte ranges).
//
// A request never reaches outside the root: the path is cleaned first and
// the file is then opened relative to the root with the kernel refusing any
// step (a "..", an absolute or an escaping symlink) that would leave it.
#pragma once

#include <cstdint>
#include <string>

#include "http/handler.h"

namespace tarnwick::http {

// Files up to this size are read into the answer; larger ones are streamed
// from the open file.
inline constexpr uint64_t kInMemoryFileSize = 64 << 10;

// A handler serving `request.path` (decoded, "/" meaning the root itself)
// below the directory `root`, which need not exist yet. Answers:
//   200 the file, or a directory's "index.html", or an HTML listing;
//   206/416 for satisfiable/unsatisfiable single byte ranges (several ranges
//   are answered with the whole file);
//   301 to "name/" for a directory asked without the slash, and to "../name"
//   for a file asked with one ("./" for ".../index.html");
//   304/412 for If-Modified-Since/If-Unmodified-Since;
//   400 for a path holding a NUL byte, 403 when the file may not be read,
//   404 "404 page not found" for a missing file or one outside the root.
Handler FileServer(std::string root);

}  // namespace tarnwick::http
