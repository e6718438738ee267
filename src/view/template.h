// TemplateSet: template files parsed together, escaped by context, ready to
// run.
//
// The files of one page ("layout.html", then the page's own file) are parsed
// in order into one set; a template defined in a later file replaces one of
// the same name from an earlier file. The set is then analysed from its
// entry template ("tarnwick"): every action learns where in the HTML its
// output lands and how it must be escaped (ESCAPING.md), every template call
// is bound to its target, and mistakes (a missing template, branches that
// leave the HTML in different states, a value where none can be made safe)
// are reported with file and line. Execute() then only walks the tree. The
// syntax is described in SYNTAX.md.
//
// Thread safety: a TemplateSet is immutable once built, but for the size of
// the last page it wrote (an atomic, used to reserve room for the next);
// any number of threads may call Execute() at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"
#include "view/value.h"

namespace tarnwick::view {

// The template every page starts from.
inline constexpr std::string_view kEntryTemplate = "tarnwick";

namespace internal {
struct Compiled;
}

class TemplateSet {
 public:
  struct File {
    std::string name;  // shown in error messages, e.g. "layout.html"
    std::string text;
  };

  // Parses `files` in order into one set and prepares template `entry` to
  // run. Errors: syntax errors and analysis errors as
  // "<file>:<line>: <what>"; "no template named "tarnwick"" when the entry
  // is not defined.
  static Result<std::shared_ptr<const TemplateSet>> Parse(const std::vector<File>& files,
                                                          std::string_view entry = kEntryTemplate);

  // Runs the entry template on `data`, appending the page to `out`.
  // Errors: "<file>:<line>: <what>" for a value the template cannot use
  // (a field of a number, a range over a string, a wrong argument type ...),
  // calls nested deeper than kMaxCallDepth, output beyond kMaxOutputBytes.
  // On error `out` holds the page up to the failing action.
  // `data` is only read and must outlive the call.
  Status Execute(const Value& data, std::string* out) const;

  ~TemplateSet();
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

 private:
  explicit TemplateSet(std::unique_ptr<internal::Compiled> compiled);
  std::unique_ptr<internal::Compiled> compiled_;
  // Bytes of the last page written, with some room to spare; Execute()
  // reserves that much so that a page is not copied while it grows.
  mutable std::atomic<size_t> size_hint_{0};
};

// Deepest chain of template calls (guards against endless recursion).
inline constexpr int kMaxCallDepth = 64;
// Largest page Execute() writes.
inline constexpr size_t kMaxOutputBytes = 32u << 20;

}  // namespace tarnwick::view
