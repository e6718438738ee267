// Test helper: checks that a ContentFmt result holds nothing but text and
// the formatter's own markup. Shared by content_fmt_test and the fuzz target.
//
// A small HTML tokenizer walks the fragment. Text may hold any character but
// "<" and ">". A tag must be one of the elements the formatter writes, with
// only that element's attributes, each value in double or single quotes
// (a value ends at its quote, so a value that held the quote would show up
// as a stray attribute). Addresses must begin with http://, https:// or
// /member/ (so no javascript:, data: or vbscript:), a script must come from
// the snippet host and have no body, an embed must load the player host.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/content_fmt.h"

namespace tarnwick::util::testing {

// Returns "" when `html` passes, else a short description of the first fault
// and where it is.
inline std::string CheckFormatterHtml(std::string_view html) {
  struct Element {
    std::string_view name;
    bool closes;  // may appear as </name>
    std::initializer_list<std::string_view> attributes;
  };
  static const Element kElements[] = {
      {"p", true, {"style"}},
      {"br", false, {}},
      {"pre", true, {}},
      {"code", true, {}},
      {"img", false, {"src"}},
      {"a", true, {"href", "target"}},
      {"span", true, {"class", "title"}},
      {"embed", true,
       {"src", "quality", "width", "height", "align", "allowScriptAccess", "type"}},
      {"script", true, {"src"}},
  };
  auto find_element = [](std::string_view name) -> const Element* {
    for (const Element& e : kElements) {
      if (e.name == name) return &e;
    }
    return nullptr;
  };
  auto fault = [&](std::string_view what, size_t at) {
    size_t from = at > 20 ? at - 20 : 0;
    return std::string(what) + " at " + std::to_string(at) + ": ..." +
           std::string(html.substr(from, 60)) + "...";
  };
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto starts_with_any = [](std::string_view v, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return v.starts_with(p); });
  };
  const std::string player = "https://" + std::string(kVideoPlayerHost) + "/";
  const std::string snippet_http = "http://" + std::string(kSnippetHost) + "/";
  const std::string snippet_https = "https://" + std::string(kSnippetHost) + "/";

  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '>') return fault("stray >", i);
    if (c != '<') {
      ++i;
      continue;
    }
    const size_t tag_start = i++;
    bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    size_t name_start = i;
    while (i < html.size() && is_letter(html[i])) ++i;
    std::string_view name = html.substr(name_start, i - name_start);
    const Element* element = find_element(name);
    if (element == nullptr) return fault("unknown element", tag_start);
    if (closing) {
      if (!element->closes) return fault("closing tag of a void element", tag_start);
      if (i >= html.size() || html[i] != '>') return fault("bad closing tag", tag_start);
      ++i;
      continue;
    }
    // Attributes: blank, name, =, quoted value; then ">" or " />".
    bool self_closed = false;
    for (;;) {
      if (i >= html.size()) return fault("unterminated tag", tag_start);
      if (html[i] == '>') {
        ++i;
        break;
      }
      if (html.substr(i, 3) == " />") {
        if (name != "img") return fault("self-closing tag", tag_start);
        self_closed = true;
        i += 3;
        break;
      }
      if (html[i] != ' ') return fault("junk in tag", i);
      ++i;
      size_t attr_start = i;
      while (i < html.size() && is_letter(html[i])) ++i;
      std::string_view attr = html.substr(attr_start, i - attr_start);
      if (std::find(element->attributes.begin(), element->attributes.end(), attr) ==
          element->attributes.end()) {
        return fault("attribute not allowed", attr_start);
      }
      if (i + 1 >= html.size() || html[i] != '=' || (html[i + 1] != '"' && html[i + 1] != '\'')) {
        return fault("unquoted attribute", attr_start);
      }
      char quote = html[i + 1];
      size_t value_start = i + 2;
      size_t value_end = html.find(quote, value_start);
      if (value_end == std::string_view::npos) return fault("unterminated value", attr_start);
      std::string_view value = html.substr(value_start, value_end - value_start);
      if (value.find_first_of("<>\n") != std::string_view::npos) {
        return fault("markup character in a value", value_start);
      }
      if (attr == "href" && !starts_with_any(value, {"http://", "https://", "/member/"})) {
        return fault("bad link address", value_start);
      }
      if (attr == "src") {
        bool ok = name == "img"     ? starts_with_any(value, {"http://", "https://"})
                  : name == "embed" ? value.starts_with(player)
                                    : starts_with_any(value, {snippet_http, snippet_https});
        if (!ok) return fault("bad source address", value_start);
      }
      if (attr == "style" && value != "margin-bottom:0;") return fault("bad style", value_start);
      if (attr == "target" && value != "_blank") return fault("bad target", value_start);
      i = value_end + 1;
    }
    if (name == "img" && !self_closed) return fault("img not closed", tag_start);
    if (name == "script" && html.substr(i, 9) != "</script>") {
      return fault("script with a body", tag_start);
    }
  }
  return "";
}

}  // namespace tarnwick::util::testing
