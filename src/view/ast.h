// The parse tree of template files: templates, nodes and expressions.
//
// The parser builds these from the text of one file (ParseFile); the
// template set then copies each reachable template once per escaping context
// it is called in and fills in the escapers and call targets.
//
// Thread safety: plain values; a finished tree is only read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"
#include "view/escape.h"
#include "view/value.h"

namespace tarnwick::view::internal {

// The template functions.
enum class Func : uint8_t {
  kNone, kAnd, kOr, kNot, kEq, kNe, kLt, kLe, kGt, kGe, kLen, kIndex, kDate, kUrlQuery, kAdd, kSub,
};

// One field name of a path. `slot` numbers the field within its compiled
// set, so that a run can remember where the name was found in the last map
// it looked in (records of one list share their layout).
struct Field {
  std::string name;
  uint32_t slot = 0;  // set by the analysis
};

struct Expr {
  enum class Kind : uint8_t {
    kDot,      // the current value, then `path`
    kVar,      // a variable (`var`), then `path`
    kLiteral,  // `literal`
    kCall,     // `func` applied to `args`, then `path`
  };
  Kind kind = Kind::kDot;
  std::vector<Field> path;        // field names read one after the other
  std::string var;                // with "$"; "$" alone is the page data
  Value literal;
  Func func = Func::kNone;
  std::vector<Expr> args;
};

struct Node {
  enum class Kind : uint8_t {
    kText,     // `text`, written as it is
    kOutput,   // `expr`, written with `escaper`
    kIf,       // `expr` truthy: `body`, else `else_body`
    kRange,    // `body` for each item of `expr`; `else_body` when empty
    kWith,     // `body` with `expr` as the current value when truthy, else `else_body`
    kCall,     // template `callee` with `expr` (or the current value)
    kDeclare,  // the variable vars[0] = `expr`
  };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;
  Expr expr;
  bool has_expr = false;          // kCall: an argument was given
  std::vector<std::string> vars;  // kRange: [value] or [index, value]; kWith, kDeclare: [name]
  std::vector<Node> body;
  std::vector<Node> else_body;
  std::string callee;
  int callee_index = -1;  // set by the analysis
  Escaper escaper;        // set by the analysis
};

struct TemplateDef {
  std::string name;
  std::string file;
  int line = 0;
  std::vector<Node> body;
};

// Parses the text of file `file_name` into its templates: one per define
// and block, plus one named after the file with the text outside them.
// Errors: "<file>:<line>: <what>".
Result<std::vector<TemplateDef>> ParseFile(std::string_view file_name, std::string_view text);

}  // namespace tarnwick::view::internal
