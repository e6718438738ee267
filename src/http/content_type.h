// Content types of answers: by file name extension, and sniffed from the
// first bytes of a body when the name says nothing.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::http {

// Bytes that SniffContentType looks at.
inline constexpr size_t kSniffLength = 512;

// The content type for the extension of `name` (".css" -> "text/css;
// charset=utf-8"), matched without regard to case; "" when unknown.
std::string_view TypeByExtension(std::string_view name);

// The content type of `data` judged by its first kSniffLength bytes:
// HTML, XML, PDF, common image, audio, video, font and archive signatures,
// else "text/plain; charset=utf-8" for text without binary bytes, else
// "application/octet-stream".
std::string_view SniffContentType(std::string_view data);

}  // namespace tarnwick::http
