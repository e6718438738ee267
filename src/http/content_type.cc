/*
 * Chooses a content type for an answer in two ways. TypeByExtension takes the extension after the
 * last dot of the final path element and looks it up, ignoring case, in a constant table.
 * SniffContentType inspects at most kSniffLength leading bytes and tries, in order, HTML opening
 * tags after leading blanks, an XML declaration, a table of fixed byte prefixes, RIFF and ftyp
 * containers, and last a scan for control bytes that separates text from binary data. ServeContent
 * in file_server.cc calls the extension lookup first and sniffs only when it finds nothing.
 */
#include "http/content_type.h"

#include <cctype>

#include "http/headers.h"

namespace tarnwick::http {

namespace {

struct ExtensionType {
  std::string_view ext;
  std::string_view type;
};

// Searched linearly and compared case-insensitively; each key includes its leading dot because
// TypeByExtension slices the name at the dot and keeps it.
constexpr ExtensionType kExtensionTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

// Compared byte for byte, with case, against the raw data before blanks are skipped, and the first
// matching prefix wins. Entries that begin with a NUL byte are built with an explicit length
// because a string_view made from a C string stops at the first NUL.
constexpr Signature kSignatures[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"BM", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"OggS\x00", "application/ogg"},
    {"ID3", "audio/mpeg"},
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {"Rar!\x1A\x07", "application/x-rar-compressed"},
    {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
};

// Tags that mark a document as HTML when they open it (after blanks).
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
    "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

bool IsBlank(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool HasPrefixIgnoreCase(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && EqualsIgnoreCase(data.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  // Only the final path element is searched for a dot, so "/a.d/file" has no extension while
  // "x.tar.gz" yields ".gz".
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  for (const ExtensionType& e : kExtensionTypes) {
    if (EqualsIgnoreCase(e.ext, ext)) return e.type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  size_t first = 0;
  while (first < data.size() && IsBlank(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view text = data.substr(first);
  for (std::string_view tag : kHtmlTags) {
    // The tag must end at a blank or '>'.
    if (HasPrefixIgnoreCase(text, tag) && text.size() > tag.size()) {
      char after = text[tag.size()];
      if (after == ' ' || after == '>') return "text/html; charset=utf-8";
    }
  }
  // Unlike the HTML tags, this check is case-sensitive and needs no particular character after the
  // prefix.
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  for (const Signature& s : kSignatures) {
    if (data.substr(0, s.prefix.size()) == s.prefix) return s.type;
  }
  // RIFF containers name their kind in bytes 8 to 11, so 12 bytes are needed before reading it; an
  // unknown kind falls through to the text scan.
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF") {
    std::string_view kind = data.substr(8, 4);
    if (kind == "WEBP") return "image/webp";
    if (kind == "WAVE") return "audio/wave";
    if (kind == "AVI ") return "video/avi";
  }
  // Any brand other than avif after "ftyp" is reported as MP4.
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") {
    std::string_view brand = data.substr(8, 4);
    if (brand == "avif") return "image/avif";
    return "video/mp4";
  }
  for (unsigned char c : data) {
    // A single byte from these ranges anywhere in the inspected prefix marks the data as binary.
    // Tab, newline, form feed, carriage return, 0x1B and every byte from 0x20 up, high bytes
    // included, count as text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tarnwick::http
