/*
 * Compiles parsed template definitions into escaped, call-bound templates and runs them against a
 * tree of Values to append a page to a string. TemplateSet::Parse parses every file, indexes
 * definitions by name, and lets Analyzer walk the call graph from the entry template. Analyzer
 * copies each definition once per starting escaping context, rewrites its text, picks an escaper
 * for each output action and binds each call to a compiled index. NumberFields then gives every
 * field path a slot for lookup hints. Execute builds a fresh Executor per run, which walks the
 * nodes, evaluates expressions to Value pointers, keeps variables on a stack with marks, and
 * enforces limits on nesting and output size.
 */
#include "view/template.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "view/ast.h"
#include "view/context.h"
#include "view/escape.h"

namespace tarnwick::view {
namespace internal {

// A definition's body as escaped for one starting context: text nodes hold the text to emit,
// output nodes carry their escaper and call nodes carry callee_index.
struct CompiledTemplate {
  std::string name;
  std::string file;
  std::vector<Node> body;
};

// One template per (definition, starting context) reached from the entry.
struct Compiled {
  // Owns every compiled template; entry and each call node's callee_index are indexes into this
  // vector.
  std::vector<std::unique_ptr<CompiledTemplate>> templates;
  // Stays -1 until Analyzer::Run succeeds.
  int entry = -1;
  uint32_t field_slots = 0;  // Field::slot runs from 0 to field_slots - 1
};

namespace {

// Shared null that stands for a missing field, a missing map key or an absent second argument, so
// that lookups yield a pointer and nullptr can mean an error.
const Value kNullValue;

// Words for value kinds in error messages; signed and unsigned integers both read as "integer".
std::string KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kUint: return "integer";
    case Value::Kind::kDouble: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kHtml: return "HTML";
    case Value::Kind::kList: return "list";
    case Value::Kind::kMap: return "map";
  }
  return "value";
}

// "a string value", "an integer value" ...
std::string Described(const Value& v) {
  std::string kind = KindName(v);
  // Of the words KindName gives, only "integer" and "HTML" take "an", giving "an HTML value" but
  // "a list value".
  bool vowel = kind[0] == 'i' || kind[0] == 'H';
  return (vowel ? "an " : "a ") + kind + " value";
}

// Formats errors as "file:line: what", for example "page.html:12: range over a string value".
Status ErrorAt(const std::string& file, int line, std::string_view what) {
  return Status::Error(file + ":" + std::to_string(line) + ": " + std::string(what));
}

// ---------------------------------------------------------------------------
// Analysis: decides the escaper of every action and binds template calls.

class Analyzer {
 public:
  // Keeps a reference to `defs`, which must outlive the analyzer; every compiled template is
  // appended to `out`.
  Analyzer(const std::map<std::string, const TemplateDef*>& defs, Compiled* out)
      : defs_(defs), out_(out) {}

  // Analyzes the entry template from the default Context; a whole page must end in plain text, so
  // an entry whose analysis ends in any other state is rejected.
  Status Run(std::string_view entry) {
    auto it = defs_.find(std::string(entry));
    if (it == defs_.end()) return Status::Error("no template named \"" + std::string(entry) + "\"");
    const TemplateDef& def = *it->second;
    ASSIGN_OR_RETURN(auto result, Analyze(def, Context{}, 0));
    if (result.second.state != State::kText) {
      return ErrorAt(def.file, def.line,
                     "template \"" + def.name + "\" ends inside " + result.second.Describe() +
                         "; the page would end there");
    }
    out_->entry = result.first;
    return Status::OK();
  }

 private:
  // Analysis state of one compiled template, kept at the same index as out_->templates.
  struct Info {
    bool in_progress = false;
    bool assumed = false;  // a recursive call assumed it ends where it starts
    Context start;
    Context end;
  };

  // Memoized by (name, start context key): a finished entry returns its stored end context. An
  // entry still in progress is a recursive call, which is assumed to end where it started; that
  // assumption is checked once the body is done. The depth limit only applies when a new
  // specialization is made.
  Result<std::pair<int, Context>> Analyze(const TemplateDef& def, const Context& start, int depth) {
    auto key = std::make_pair(def.name, start.Key());
    if (auto it = index_.find(key); it != index_.end()) {
      Info& info = info_[it->second];
      if (!info.in_progress) return std::make_pair(it->second, info.end);
      info.assumed = true;
      return std::make_pair(it->second, start);
    }
    if (depth > kMaxCallDepth) {
      return ErrorAt(def.file, def.line, "template calls nested too deeply");
    }
    // The index is reserved and entered in index_ before the body is escaped, so a recursive call
    // finds it there and binds to it.
    int index = static_cast<int>(out_->templates.size());
    auto t = std::make_unique<CompiledTemplate>();
    t->name = def.name;
    t->file = def.file;
    // The body is copied because EscapeList rewrites nodes in place, and one definition may be
    // escaped differently for each starting context.
    t->body = def.body;
    CompiledTemplate* compiled = t.get();
    out_->templates.push_back(std::move(t));
    index_[key] = index;
    // Pushed in step with out_->templates so both vectors share indexes.
    info_.push_back(Info{true, false, start, start});
    ASSIGN_OR_RETURN(Context end, EscapeList(compiled->body, start, def.file, depth));
    // Fetched again rather than held across EscapeList: nested Analyze calls push into info_, and
    // a reallocation would leave an earlier reference dangling.
    Info& info = info_[index];
    info.in_progress = false;
    info.end = end;
    // Only checked when a recursive call relied on the start context; a mismatch means the calls
    // made inside the body were escaped for the wrong context.
    if (info.assumed && end != start) {
      return ErrorAt(def.file, def.line,
                     "template \"" + def.name + "\" calls itself but ends in " + end.Describe() +
                         ", not in " + start.Describe() + " where it starts");
    }
    return std::make_pair(index, end);
  }

  // Threads the context through the nodes in order, rewriting each in place, and returns the
  // context after the last node; an empty list returns `c` unchanged.
  Result<Context> EscapeList(std::vector<Node>& nodes, Context c, const std::string& file,
                             int depth) {
    for (Node& node : nodes) {
      switch (node.kind) {
        case Node::Kind::kText: {
          std::string emitted;
          // Advance gives the context after the literal text plus the text to emit, which replaces
          // the node's text.
          auto next = Advance(c, node.text, &emitted);
          if (!next.ok()) return ErrorAt(file, node.line, next.status().message());
          c = *next;
          node.text = std::move(emitted);
          break;
        }
        case Node::Kind::kOutput: {
          // The escaper is chosen from the context at the action, and AfterValue gives the context
          // that follows a written value.
          auto escaper = EscaperFor(c);
          if (!escaper.ok()) return ErrorAt(file, node.line, escaper.status().message());
          node.escaper = *escaper;
          c = AfterValue(c);
          break;
        }
        // Declarations write nothing, so the context does not move.
        case Node::Kind::kDeclare:
          break;
        case Node::Kind::kIf:
        case Node::Kind::kWith: {
          // Both branches start from the same context and must end in one joined context;
          // otherwise the markup after the block would depend on which branch ran. A missing else
          // is an empty list, which ends where it started.
          ASSIGN_OR_RETURN(Context a, EscapeList(node.body, c, file, depth));
          ASSIGN_OR_RETURN(Context b, EscapeList(node.else_body, c, file, depth));
          std::optional<Context> joined = Join(a, b);
          if (!joined) {
            return ErrorAt(file, node.line,
                           std::string("the branches of {{") +
                               (node.kind == Node::Kind::kIf ? "if" : "with") + "}} end in " +
                               a.Describe() + " and in " + b.Describe());
          }
          c = *joined;
          break;
        }
        // The body may run zero, one or many times, so its end must lead back into its start.
        // Joining its end with the start covers every count, and the else body, which runs for an
        // empty collection, must join with that too.
        case Node::Kind::kRange: {
          ASSIGN_OR_RETURN(Context a, EscapeList(node.body, c, file, depth));
          if (!LoopsBack(c, a)) {
            return ErrorAt(file, node.line,
                           "the body of {{range}} starts in " + c.Describe() + " but ends in " +
                               a.Describe());
          }
          std::optional<Context> joined = Join(a, c);
          ASSIGN_OR_RETURN(Context b, EscapeList(node.else_body, c, file, depth));
          std::optional<Context> after = Join(*joined, b);
          if (!after) {
            return ErrorAt(file, node.line,
                           "the branches of {{range}} end in " + a.Describe() + " and in " +
                               b.Describe());
          }
          c = *after;
          break;
        }
        // Callees are resolved by name here, once, and specialized for the caller's current
        // context; execution then uses only callee_index.
        case Node::Kind::kCall: {
          auto it = defs_.find(node.callee);
          if (it == defs_.end()) {
            return ErrorAt(file, node.line, "no template named \"" + node.callee + "\"");
          }
          ASSIGN_OR_RETURN(auto result, Analyze(*it->second, c, depth + 1));
          node.callee_index = result.first;
          c = result.second;
          break;
        }
      }
    }
    return c;
  }

  const std::map<std::string, const TemplateDef*>& defs_;
  Compiled* out_;
  // (definition name, start context key) to index in out_->templates.
  std::map<std::pair<std::string, uint64_t>, int> index_;
  std::vector<Info> info_;
};

// Numbers the fields of every path (Field::slot) from *next on.
void NumberFields(Expr& e, uint32_t* next) {
  for (Field& f : e.path) f.slot = (*next)++;
  for (Expr& arg : e.args) NumberFields(arg, next);
}

// Run on each compiled template, so one definition compiled for two contexts gets separate slots
// and separate hints.
void NumberFields(std::vector<Node>& nodes, uint32_t* next) {
  for (Node& node : nodes) {
    NumberFields(node.expr, next);
    NumberFields(node.body, next);
    NumberFields(node.else_body, next);
  }
}

// ---------------------------------------------------------------------------
// Execution.

bool IsNumber(const Value& v) {
  // Signed, unsigned and floating kinds all count as numbers, so they compare with one another by
  // value.
  auto k = v.kind();
  return k == Value::Kind::kInt || k == Value::Kind::kUint || k == Value::Kind::kDouble;
}

// Used wherever text is compared, so that a string and an HTML value with the same text are equal
// and ordered alike.
const std::string* TextOf(const Value& v) { return v.text_or_null(); }

// -1, 0 or 1 for two numbers.
int CompareNumbers(const Value& a, const Value& b) {
  // When either side is a double, both are compared as doubles, so very large integers may round
  // before comparing.
  if (a.kind() == Value::Kind::kDouble || b.kind() == Value::Kind::kDouble) {
    auto as_double = [](const Value& v) {
      switch (v.kind()) {
        case Value::Kind::kInt: return static_cast<double>(v.as_int());
        case Value::Kind::kUint: return static_cast<double>(v.as_uint());
        default: return v.as_double();
      }
    };
    double x = as_double(a), y = as_double(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  bool a_neg = a.kind() == Value::Kind::kInt && a.as_int() < 0;
  bool b_neg = b.kind() == Value::Kind::kInt && b.as_int() < 0;
  // Sign is settled first because the unsigned path below would read a negative int as huge: int
  // -1 against uint 18446744073709551615 would otherwise compare equal.
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  if (a_neg) {
    int64_t x = a.as_int(), y = b.as_int();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Both are non-negative here, so casting a signed value to uint64_t keeps its value.
  auto as_uint = [](const Value& v) {
    return v.kind() == Value::Kind::kInt ? static_cast<uint64_t>(v.as_int()) : v.as_uint();
  };
  uint64_t x = as_uint(a), y = as_uint(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Numbers compare by value across kinds (int 2 equals double 2.0) and texts by content; any other
// pair must be of the same kind, and kinds without a case below are never equal.
bool Equal(const Value& a, const Value& b) {
  if (IsNumber(a) && IsNumber(b)) return CompareNumbers(a, b) == 0;
  const std::string* ta = TextOf(a);
  const std::string* tb = TextOf(b);
  if (ta != nullptr && tb != nullptr) return *ta == *tb;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.as_bool() == b.as_bool();
    case Value::Kind::kList: {
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Equal(x[i], y[i])) return false;
      }
      return true;
    }
    // Maps are equal when they have the same size and every key of `x` is found in `y` with an
    // equal value, so key order does not matter.
    case Value::Kind::kMap: {
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        const Value* other = y.Find(x.key(i));
        if (other == nullptr || !Equal(x.value(i), *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  z += 719468;
  // Rounds the era toward negative infinity, so days before the epoch land in the era below.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// Writes the sign, then zeros until the digits fill `width`, then the digits; the width counts
// digits only, so -12 at width 4 is "-0012" and 12345 stays "12345".
void AppendPadded(int64_t v, int width, std::string* out) {
  // The magnitude is taken in unsigned arithmetic, which also covers the most negative int64_t; 24
  // bytes hold its 20 digits.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
  if (v < 0) out->push_back('-');
  for (int i = static_cast<int>(end - digits); i < width; ++i) out->push_back('0');
  out->append(digits, end);
}

// Deepest nesting of running blocks and template calls together.
constexpr int kMaxRunNesting = 256;

// Largest zone offset `date` accepts, in hours.
constexpr int64_t kMaxZoneHours = 24;

// Most arguments of a function other than and, or and index.
constexpr size_t kMaxFixedArgs = 3;

// Room for a value an expression computes on the spot; made only for
// function calls, the only expressions that compute one.
class Scratch {
 public:
  // Emplacing gives a fresh null Value and drops whatever the previous call left; other kinds get
  // nullptr because Eval never writes a scratch for them.
  Value* For(const Expr& e) { return e.kind == Expr::Kind::kCall ? &value_.emplace() : nullptr; }
  // nullptr when For made no room, which Keep reads as nothing to move.
  Value* get() { return value_ ? &*value_ : nullptr; }

 private:
  std::optional<Value> value_;
};

// Runs a compiled set once. Expressions evaluate to pointers: into the page
// data, the template, a live variable, or a Value the caller provides for a
// result computed on the spot (a "scratch" Value, which lives as long as the
// result is used). Failures set error_ and return false or nullptr, so the
// common path carries no Status.
class Executor {
 public:
  // start_size_ lets the size limit count only this page when `out` already holds text; hints_
  // starts at zero for every slot.
  Executor(const Compiled& compiled, std::string* out)
      : compiled_(compiled), out_(out), start_size_(out->size()), hints_(compiled.field_slots) {}

  // "$" is the first variable, and with base_ at 0 it names the page data until a template call
  // moves the base.
  Status Run(const Value& data) {
    const CompiledTemplate& t = *compiled_.templates[compiled_.entry];
    vars_.push_back(Var{"$", &data});
    if (!RunList(t.body, data, t.file, 0)) return std::move(error_);
    return Status::OK();
  }

 private:
  // The name is a view into the node that declared it, and the value points into the data, a kept
  // value or a Scratch still alive on the stack.
  struct Var {
    std::string_view name;
    const Value* value;
  };
  // Sizes of the variable and kept-value stacks, to return to.
  struct Mark {
    size_t vars;
    size_t kept;
  };

  // The position comes from file_ and line_, which RunNodes sets at each node.
  [[gnu::cold, gnu::noinline]] bool Fail(std::string_view what) {
    error_ = ErrorAt(*file_, line_, what);
    return false;
  }

  // Counts RunList frames for blocks and template calls alike; each frame is undone before
  // returning, on success or failure.
  bool RunList(const std::vector<Node>& nodes, const Value& dot, const std::string& file,
               int depth) {
    // Blocks and calls together; keeps deep recursion off small thread stacks.
    if (++nesting_ > kMaxRunNesting) {
      --nesting_;
      return Fail("blocks and template calls nested too deeply");
    }
    bool ok = RunNodes(nodes, dot, file, depth);
    --nesting_;
    return ok;
  }

  bool RunNodes(const std::vector<Node>& nodes, const Value& dot, const std::string& file,
                int depth) {
    for (const Node& node : nodes) {
      // Set at every node, because a call node's callee sets its own file while it runs, and this
      // restores the caller's position afterwards.
      file_ = &file;
      line_ = node.line;
      switch (node.kind) {
        case Node::Kind::kText:
          out_->append(node.text);
          // Checked after each write, so a page stops soon after it passes kMaxOutputBytes.
          if (out_->size() - start_size_ > kMaxOutputBytes) return FailSize();
          break;
        case Node::Kind::kOutput:
          if (!RunOutput(node, dot)) return false;
          if (out_->size() - start_size_ > kMaxOutputBytes) return FailSize();
          break;
        case Node::Kind::kDeclare: {
          // The variable lasts until the enclosing block truncates the stack; Keep moves a
          // computed value out of `scratch`, which dies at the end of this case.
          Scratch scratch;
          const Value* v = Eval(node.expr, dot, scratch.For(node.expr));
          if (v == nullptr) return false;
          vars_.push_back(Var{node.vars[0], Keep(v, scratch)});
          break;
        }
        case Node::Kind::kIf: {
          Scratch scratch;
          const Value* v = Eval(node.expr, dot, scratch.For(node.expr));
          if (v == nullptr) return false;
          // Declarations inside the branch are dropped afterwards; a failed branch stops the whole
          // run, so it needs no truncation.
          Mark mark = Marked();
          if (!RunList(v->Truthy() ? node.body : node.else_body, dot, file, depth)) return false;
          Truncate(mark);
          break;
        }
        case Node::Kind::kWith: {
          // `scratch` holds a computed value for as long as the body runs.
          Scratch scratch;
          const Value* v = Eval(node.expr, dot, scratch.For(node.expr));
          if (v == nullptr) return false;
          Mark mark = Marked();
          if (v->Truthy()) {
            if (!node.vars.empty()) vars_.push_back(Var{node.vars[0], v});
            if (!RunList(node.body, *v, file, depth)) return false;
          } else {
            if (!RunList(node.else_body, dot, file, depth)) return false;
          }
          Truncate(mark);
          break;
        }
        case Node::Kind::kRange:
          if (!RunRange(node, dot, file, depth)) return false;
          break;
        case Node::Kind::kCall: {
          // depth counts template calls only; kMaxRunNesting also bounds blocks.
          if (depth >= kMaxCallDepth) return Fail("template calls nested too deeply");
          Scratch scratch;
          // Without an argument, the callee gets the caller's dot.
          const Value* arg = &dot;
          if (node.has_expr) {
            arg = Eval(node.expr, dot, scratch.For(node.expr));
            if (arg == nullptr) return false;
          }
          const CompiledTemplate& callee = *compiled_.templates[node.callee_index];
          // Moving base_ to the callee's first variable hides the caller's variables from Lookup
          // and makes "$" name the call argument.
          size_t saved_base = base_;
          Mark mark = Marked();
          base_ = mark.vars;
          vars_.push_back(Var{"$", arg});
          bool ok = RunList(callee.body, *arg, callee.file, depth + 1);
          Truncate(mark);
          base_ = saved_base;
          if (!ok) return false;
          break;
        }
      }
      // Only text and output nodes write; blocks and calls check inside.
    }
    return true;
  }

  [[gnu::cold, gnu::noinline]] bool FailSize() {
    return Fail("page larger than " + std::to_string(kMaxOutputBytes) + " bytes");
  }

  bool RunOutput(const Node& node, const Value& dot) {
    const Expr& e = node.expr;
    // Functions that make text write it to a buffer that is reused, not
    // into a new string value.
    if (e.kind == Expr::Kind::kCall && e.path.empty() &&
        (e.func == Func::kDate || e.func == Func::kUrlQuery)) {
      // CallText appends, so the shared buffer is cleared first.
      text_.clear();
      if (!CallText(e, dot, &text_)) return false;
      EmitText(text_, node.escaper, out_, &filtered_);
      return true;
    }
    Scratch scratch;
    const Value* v = Eval(e, dot, scratch.For(e));
    if (v == nullptr) return false;
    // Emit writes the value through the escaper Analyzer chose for this node, with filtered_ as
    // its work buffer.
    Emit(*v, node.escaper, out_, &filtered_);
    return true;
  }

  // Null, an empty list and an empty map run the else body; lists and maps run the body once per
  // item with the item as dot; any other kind fails.
  bool RunRange(const Node& node, const Value& dot, const std::string& file, int depth) {
    Scratch scratch;
    const Value* over = Eval(node.expr, dot, scratch.For(node.expr));
    if (over == nullptr) return false;
    Mark mark = Marked();
    // One Value reused for every item; its address stays fixed, so the key variable can point at
    // it.
    Value key;  // the index or map key, when the range declares it
    // With two variables the first gets the key and the second the item; with one it gets the
    // item. Truncating after each item drops that item's variables and any declarations made in
    // the body.
    auto run_item = [&](const Value& item) {
      if (node.vars.size() == 2) {
        vars_.push_back(Var{node.vars[0], &key});
        vars_.push_back(Var{node.vars[1], &item});
      } else if (node.vars.size() == 1) {
        vars_.push_back(Var{node.vars[0], &item});
      }
      bool ok = RunList(node.body, item, file, depth);
      Truncate(mark);
      return ok;
    };
    switch (over->kind()) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kList: {
        const auto& list = over->as_list();
        for (size_t i = 0; i < list.size(); ++i) {
          // The key is the position as a signed integer, starting at 0.
          if (node.vars.size() == 2) key = Value(static_cast<int64_t>(i));
          if (!run_item(list[i])) return false;
        }
        // A list that ran its body skips the else; an empty one falls through to it.
        if (!list.empty()) return true;
        break;
      }
      case Value::Kind::kMap: {
        const auto& map = over->as_map();
        for (size_t i = 0; i < map.size(); ++i) {
          if (node.vars.size() == 2) key = Value(map.key(i));
          if (!run_item(map.value(i))) return false;
        }
        if (!map.empty()) return true;
        break;
      }
      default:
        file_ = &file;
        line_ = node.line;
        return Fail("range over " + Described(*over));
    }
    // Reached for null and for empty lists or maps; the else body sees the outer dot.
    if (!RunList(node.else_body, dot, file, depth)) return false;
    Truncate(mark);
    return true;
  }

  // Records stack sizes so a block or call can drop whatever it pushed.
  Mark Marked() const { return Mark{vars_.size(), kept_.size()}; }

  void Truncate(Mark mark) {
    if (vars_.size() > mark.vars) {
      vars_.erase(vars_.begin() + static_cast<ptrdiff_t>(mark.vars), vars_.end());
    }
    // Kept values after the mark belong only to variables being dropped, so they can go too.
    if (kept_.size() > mark.kept) kept_.resize(mark.kept);
  }

  // `v`, evaluated with `scratch`, as a value that outlives `scratch`: what
  // lives in `scratch` moves to the kept values (moving a list or map keeps
  // its items in place).
  const Value* Keep(const Value* v, Scratch& scratch) {
    // Nothing moves when no scratch was made, or when the result lies elsewhere and the scratch
    // stayed null. When the result is the scratch itself, the kept copy is returned. When the
    // scratch holds something else, the result points into it (a field or item of a computed
    // collection) and stays valid after the move.
    Value* s = scratch.get();
    if (s == nullptr || (v != s && s->is_null())) return v;
    kept_.push_back(std::make_unique<Value>(std::move(*s)));
    return v == s ? kept_.back().get() : v;
  }

  // Searches newest first, so an inner declaration shadows an outer one with the same name; the
  // search stops at base_, so a caller's variables are not found. Returns nullptr for an unset
  // name.
  const Value* Lookup(const std::string& name) const {
    // "$" (the only one-character name) is never declared: it is the first
    // variable of the running template.
    if (name.size() == 1) return vars_[base_].value;
    for (size_t i = vars_.size(); i > base_; --i) {
      if (vars_[i - 1].name == name) return vars_[i - 1].value;
    }
    return nullptr;
  }

  // The field `f` of map `m`, or null. Tries first where the same field was
  // found last time: the records of a list are built alike.
  const Value* FindField(const ValueMap& m, const Field& f) {
    // The hint is a reference into hints_, so a miss that finds the key updates it for the next
    // record. For records built as {id, name}, .name is found once at index 1 and later records
    // check index 1 first; a missing field returns the shared null and leaves the hint as it was.
    uint32_t& hint = hints_[f.slot];
    if (hint < m.size() && m.KeyIs(hint, f.name)) return &m.value(hint);
    size_t i = m.IndexOf(f.name);
    if (i == ValueMap::npos) return &kNullValue;
    hint = static_cast<uint32_t>(i);
    return &m.value(i);
  }

  // The value of `e` with `dot` as the current value; nullptr after an
  // error. The result may live in `*scratch`, which is required when `e` is
  // a function call (Scratch::For).
  const Value* Eval(const Expr& e, const Value& dot, Value* scratch) {
    // A literal returns at once; dot, variables and calls then follow the field path. A field of
    // null stays null, so $.user.name with no user gives null rather than an error.
    const Value* cur = nullptr;
    switch (e.kind) {
      case Expr::Kind::kDot:
        cur = &dot;
        break;
      case Expr::Kind::kVar:
        cur = Lookup(e.var);
        if (cur == nullptr) return FailUnset(e.var);
        break;
      case Expr::Kind::kLiteral:
        return &e.literal;
      case Expr::Kind::kCall:
        cur = Call(e, dot, scratch);
        if (cur == nullptr) return nullptr;
        break;
    }
    for (const Field& f : e.path) {
      if (const ValueMap* m = cur->map_or_null()) {
        cur = FindField(*m, f);
      } else if (!cur->is_null()) {
        // Only maps have fields; reading one from a string, number or list fails.
        return FailField(f.name, *cur);
      }
    }
    return cur;
  }

  // The failures of Eval, kept out of its way.
  [[gnu::cold, gnu::noinline]] const Value* FailUnset(const std::string& var) {
    Fail("variable " + var + " is not set here");
    return nullptr;
  }
  [[gnu::cold, gnu::noinline]] const Value* FailField(const std::string& name, const Value& of) {
    Fail("cannot read field " + name + " of " + Described(of));
    return nullptr;
  }

  // Accepts signed integers and unsigned ones up to the int64_t maximum; an unsigned value of 2^63
  // reports "number out of range", and any other kind reports the kind it got.
  bool IntArg(const Value& v, std::string_view func, int64_t* out) {
    switch (v.kind()) {
      case Value::Kind::kInt:
        *out = v.as_int();
        return true;
      case Value::Kind::kUint:
        if (v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          *out = static_cast<int64_t>(v.as_uint());
          return true;
        }
        break;
      default:
        break;
    }
    return FailIntArg(v, func);
  }

  [[gnu::cold, gnu::noinline]] bool FailIntArg(const Value& v, std::string_view func) {
    if (v.kind() == Value::Kind::kUint) return Fail(std::string(func) + ": number out of range");
    return Fail(std::string(func) + ": expected an integer, got " + Described(v));
  }

  // The arguments of a function with at most kMaxFixedArgs of them; those
  // computed on the spot live in `temps`.
  bool EvalArgs(const Expr& e, const Value& dot, Scratch (&temps)[kMaxFixedArgs],
                const Value* (&args)[kMaxFixedArgs]) {
    // Callers check that there are at most kMaxFixedArgs arguments. Each argument has its own
    // Scratch, so all results stay alive together.
    for (size_t i = 0; i < e.args.size(); ++i) {
      const Expr& arg = e.args[i];
      args[i] = Eval(arg, dot, temps[i].For(arg));
      if (args[i] == nullptr) return false;
    }
    return true;
  }

  // The result of function call `e`; nullptr after an error. The result
  // may live in `*scratch`.
  [[gnu::noinline]] const Value* Call(const Expr& e, const Value& dot, Value* scratch) {
    switch (e.func) {
      case Func::kAnd:
      case Func::kOr:
        // Look at the arguments one by one and stop early; each may use
        // `scratch`, as only the one returned is still needed.
        for (size_t i = 0; i < e.args.size(); ++i) {
          // Returns the first falsy argument for and, the first truthy one for or, or else the
          // last: "and 1 0 2" gives 0 and never evaluates 2.
          const Value* a = Eval(e.args[i], dot, scratch);
          if (a == nullptr) return nullptr;
          bool truthy = a->Truthy();
          if (i + 1 == e.args.size() || (e.func == Func::kAnd ? !truthy : truthy)) return a;
        }
        *scratch = Value();
        return scratch;
      case Func::kIndex:
        return Index(e, dot, scratch);
      case Func::kDate:
      case Func::kUrlQuery: {
        std::string text;
        if (!CallText(e, dot, &text)) return nullptr;
        *scratch = Value(std::move(text));
        return scratch;
      }
      default:
        break;
    }
    // Every remaining function takes one to three arguments; with one, a1 is null, so "eq x"
    // compares x with null.
    if (e.args.empty() || e.args.size() > kMaxFixedArgs) {
      Fail("wrong number of arguments");
      return nullptr;
    }
    Scratch temps[kMaxFixedArgs];
    const Value* args[kMaxFixedArgs] = {};
    if (!EvalArgs(e, dot, temps, args)) return nullptr;
    const Value& a0 = *args[0];
    const Value& a1 = e.args.size() > 1 ? *args[1] : kNullValue;
    switch (e.func) {
      // Handled above or not a function here; they fall through to the failure below.
      case Func::kNone:
      case Func::kAnd:
      case Func::kOr:
      case Func::kIndex:
      case Func::kDate:
      case Func::kUrlQuery:
        break;
      case Func::kNot:
        *scratch = Value(!a0.Truthy());
        return scratch;
      case Func::kEq:
        *scratch = Value(Equal(a0, a1));
        return scratch;
      case Func::kNe:
        *scratch = Value(!Equal(a0, a1));
        return scratch;
      case Func::kLt:
      case Func::kLe:
      case Func::kGt:
      case Func::kGe: {
        // Numbers order by value and texts by byte, through std::string::compare; a mixed pair
        // such as a number and a string fails.
        int cmp = 0;
        if (IsNumber(a0) && IsNumber(a1)) {
          cmp = CompareNumbers(a0, a1);
        } else if (TextOf(a0) != nullptr && TextOf(a1) != nullptr) {
          int c = TextOf(a0)->compare(*TextOf(a1));
          cmp = c < 0 ? -1 : (c > 0 ? 1 : 0);
        } else {
          Fail("cannot order " + Described(a0) + " and " + Described(a1));
          return nullptr;
        }
        bool r = e.func == Func::kLt   ? cmp < 0
                 : e.func == Func::kLe ? cmp <= 0
                 : e.func == Func::kGt ? cmp > 0
                                       : cmp >= 0;
        *scratch = Value(r);
        return scratch;
      }
      case Func::kLen: {
        // null has length 0; string and HTML lengths are in bytes.
        int64_t n = 0;
        switch (a0.kind()) {
          case Value::Kind::kNull: break;
          case Value::Kind::kString:
          case Value::Kind::kHtml: n = static_cast<int64_t>(TextOf(a0)->size()); break;
          case Value::Kind::kList: n = static_cast<int64_t>(a0.as_list().size()); break;
          case Value::Kind::kMap: n = static_cast<int64_t>(a0.as_map().size()); break;
          default:
            Fail("len of " + Described(a0));
            return nullptr;
        }
        *scratch = Value(n);
        return scratch;
      }
      case Func::kAdd:
      case Func::kSub: {
        std::string_view name = e.func == Func::kAdd ? "add" : "sub";
        if (!IsNumber(a0) || !IsNumber(a1)) {
          Fail(std::string(name) + ": expected numbers, got " + Described(a0) + " and " +
               Described(a1));
          return nullptr;
        }
        // Any double makes the result a double; otherwise both must fit int64_t, so an unsigned
        // value above the int64_t maximum fails even where the result would fit.
        if (a0.kind() == Value::Kind::kDouble || a1.kind() == Value::Kind::kDouble) {
          auto d = [](const Value& v) {
            return v.kind() == Value::Kind::kDouble ? v.as_double()
                   : v.kind() == Value::Kind::kInt  ? static_cast<double>(v.as_int())
                                                    : static_cast<double>(v.as_uint());
          };
          *scratch = Value(e.func == Func::kAdd ? d(a0) + d(a1) : d(a0) - d(a1));
          return scratch;
        }
        int64_t x = 0, y = 0;
        if (!IntArg(a0, name, &x) || !IntArg(a1, name, &y)) return nullptr;
        int64_t r = 0;
        // The GCC and Clang builtins return true when the exact result does not fit in `r`.
        bool overflow = e.func == Func::kAdd ? __builtin_add_overflow(x, y, &r)
                                             : __builtin_sub_overflow(x, y, &r);
        if (overflow) {
          Fail(std::string(name) + ": result out of range");
          return nullptr;
        }
        *scratch = Value(r);
        return scratch;
      }
    }
    Fail("unknown function");
    return nullptr;
  }

  // index x k ...: the collection is evaluated into `scratch`, so that an
  // item of a computed collection lives as long as the result.
  const Value* Index(const Expr& e, const Value& dot, Value* scratch) {
    // Each later argument is one key step, evaluated into its own temporary. Lists take in-range
    // integer positions, maps take text keys and yield null for a missing key, and null stays null
    // through any further keys.
    const Value* cur = Eval(e.args[0], dot, scratch);
    if (cur == nullptr) return nullptr;
    for (size_t i = 1; i < e.args.size(); ++i) {
      Scratch temp;
      const Value* k = Eval(e.args[i], dot, temp.For(e.args[i]));
      if (k == nullptr) return nullptr;
      const Value* next = &kNullValue;
      if (cur->kind() == Value::Kind::kList) {
        int64_t n = 0;
        if (!IntArg(*k, "index", &n)) return nullptr;
        // Negative or too-large positions fail instead of yielding null: index 3 of a list of
        // length 3 reports "out of range (length 3)".
        if (n < 0 || static_cast<uint64_t>(n) >= cur->as_list().size()) {
          Fail("index " + std::to_string(n) + " out of range (length " +
               std::to_string(cur->as_list().size()) + ")");
          return nullptr;
        }
        next = &cur->as_list()[static_cast<size_t>(n)];
      } else if (const ValueMap* m = cur->map_or_null()) {
        const std::string* key = TextOf(*k);
        if (key == nullptr) {
          Fail("index of a map needs a string key");
          return nullptr;
        }
        if (const Value* found = m->Find(*key)) next = found;
      } else if (!cur->is_null()) {
        Fail("cannot index " + Described(*cur));
        return nullptr;
      }
      cur = next;
    }
    return cur;
  }

  // Runs date or urlquery, appending the resulting text to `text`.
  bool CallText(const Expr& e, const Value& dot, std::string* text) {
    Scratch temps[kMaxFixedArgs];
    const Value* args[kMaxFixedArgs] = {};
    if (e.args.empty() || e.args.size() > kMaxFixedArgs) return Fail("wrong number of arguments");
    if (!EvalArgs(e, dot, temps, args)) return false;
    if (e.func == Func::kUrlQuery) {
      std::string plain;
      // The value is turned into text first, then query-escaped onto `text`.
      AppendText(*args[0], &plain);
      AppendQueryEscaped(plain, text);
      return true;
    }
    if (e.args.size() < 2) return Fail("wrong number of arguments");
    return Date(*args[0], *args[1], e.args.size() > 2 ? args[2] : nullptr, text);
  }

  // date TIME LAYOUT [ZONE]: TIME (seconds since 1970, an integer or a
  // decimal text) as wall-clock time ZONE hours east of UTC.
  bool Date(const Value& t, const Value& layout_value, const Value* zone_value,
            std::string* out) {
    // A layout that is not text fails, and a zone must be an integer within ±kMaxZoneHours.
    const std::string* layout = TextOf(layout_value);
    if (layout == nullptr) return Fail("date: the layout must be a string");
    int64_t zone = 0;
    if (zone_value != nullptr) {
      if (!IntArg(*zone_value, "date", &zone)) return false;
      if (zone < -kMaxZoneHours || zone > kMaxZoneHours) return Fail("date: zone offset out of range");
    }
    int64_t secs = 0;
    switch (t.kind()) {
      case Value::Kind::kInt: secs = t.as_int(); break;
      case Value::Kind::kUint:
        if (!IntArg(t, "date", &secs)) return false;
        break;
      case Value::Kind::kString: {
        const std::string& s = t.as_string();
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
        // Returns success with no text unless the whole string is a decimal integer: "12.5" parses
        // "12" but stops before the end, so it writes nothing.
        if (ec != std::errc() || end != s.data() + s.size()) return true;  // no text
        break;
      }
      default: break;  // anything else reads as the start of 1970
    }
    int64_t local = 0;
    // zone * 3600 cannot overflow with |zone| at most 24; only adding it to an extreme time can.
    if (__builtin_add_overflow(secs, zone * 3600, &local)) return Fail("date: time out of range");
    // Division truncates toward zero, so a negative remainder is moved into range: local = -1
    // gives days -1 and rem 86399, that is 1969-12-31 23:59:59.
    int64_t days = local / 86400;
    int64_t rem = local % 86400;
    if (rem < 0) {
      rem += 86400;
      --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    const unsigned hour = static_cast<unsigned>(rem / 3600);
    const unsigned minute = static_cast<unsigned>(rem / 60 % 60);
    const unsigned second = static_cast<unsigned>(rem % 60);
    // Written through a small buffer; no field is longer than kMaxField.
    constexpr size_t kMaxField = 32;
    // The buffer is flushed whenever fewer than kMaxField bytes remain, so a single step, at most
    // six bytes for %z, always fits.
    char buf[256];
    size_t n = 0;
    auto put2 = [&](unsigned v) {  // 0..99
      buf[n++] = static_cast<char>('0' + v / 10);
      buf[n++] = static_cast<char>('0' + v % 10);
    };
    for (size_t i = 0; i < layout->size(); ++i) {
      if (n > sizeof buf - kMaxField) {
        out->append(buf, n);
        n = 0;
      }
      char ch = (*layout)[i];
      // A trailing lone "%" is written as it is.
      if (ch != '%' || i + 1 == layout->size()) {
        buf[n++] = ch;
        continue;
      }
      char f = (*layout)[++i];
      switch (f) {
        case 'Y':
          // Years 0 to 9999 are written as four digits; any other year first flushes the buffer to
          // keep the order, then AppendPadded writes "-0005" for -5 or "12345" for 12345.
          if (year >= 0 && year <= 9999) {
            put2(static_cast<unsigned>(year / 100));
            put2(static_cast<unsigned>(year % 100));
          } else {
            out->append(buf, n);
            n = 0;
            AppendPadded(year, 4, out);
          }
          break;
        case 'm': put2(month); break;
        case 'd': put2(day); break;
        case 'H': put2(hour); break;
        case 'M': put2(minute); break;
        case 'S': put2(second); break;
        case 'z':
          // Zero offset writes "Z"; others write whole hours, such as "+05:00" or "-08:00".
          if (zone == 0) {
            buf[n++] = 'Z';
          } else {
            buf[n++] = zone < 0 ? '-' : '+';
            put2(static_cast<unsigned>(zone < 0 ? -zone : zone));
            buf[n++] = ':';
            buf[n++] = '0';
            buf[n++] = '0';
          }
          break;
        case '%': buf[n++] = '%'; break;
        default:
          // Unknown directives are copied through, so "%q" stays "%q".
          buf[n++] = '%';
          buf[n++] = f;
      }
    }
    out->append(buf, n);
    return true;
  }

  const Compiled& compiled_;
  std::string* out_;
  // Length of `out` when the run began; the size limit counts from here.
  size_t start_size_;
  std::vector<Var> vars_;  // variables in scope
  // Computed values that variables point to.
  std::vector<std::unique_ptr<Value>> kept_;
  // Moves to the callee's first variable during a template call and is restored afterwards.
  size_t base_ = 0;  // first variable of the running template
  int nesting_ = 0;  // RunList frames on the stack
  // Position of the node being run, used by Fail.
  const std::string* file_ = nullptr;
  int line_ = 0;
  Status error_;
  // Per field slot: where the field was found last (see FindField).
  std::vector<uint32_t> hints_;
  std::string text_;      // text of date and urlquery, written straight out
  std::string filtered_;  // work buffer of Emit
};

}  // namespace
}  // namespace internal

TemplateSet::TemplateSet(std::unique_ptr<internal::Compiled> compiled)
    : compiled_(std::move(compiled)) {}

TemplateSet::~TemplateSet() = default;

// Returns an error from the first file that fails to parse or from analysis; nothing is compiled
// in that case.
Result<std::shared_ptr<const TemplateSet>> TemplateSet::Parse(const std::vector<File>& files,
                                                              std::string_view entry) {
  std::vector<std::vector<internal::TemplateDef>> parsed;
  parsed.reserve(files.size());
  for (const File& f : files) {
    ASSIGN_OR_RETURN(auto defs, internal::ParseFile(f.name, f.text));
    parsed.push_back(std::move(defs));
  }
  // Later files replace the templates of earlier ones.
  std::map<std::string, const internal::TemplateDef*> defs;
  for (const auto& file_defs : parsed) {
    // Pointers into `parsed`, which lives until Parse returns; the compiled templates hold their
    // own copies of the bodies, so nothing refers to it afterwards.
    for (const auto& def : file_defs) defs[def.name] = &def;
  }
  auto compiled = std::make_unique<internal::Compiled>();
  internal::Analyzer analyzer(defs, compiled.get());
  RETURN_IF_ERROR(analyzer.Run(entry));
  // Numbered after analysis because only the compiled copies run; slots count up across all
  // templates, so field_slots ends as their total.
  for (auto& t : compiled->templates) internal::NumberFields(t->body, &compiled->field_slots);
  // The set is const after this; each Execute call builds its own Executor, and size_hint_ is the
  // only state runs share.
  return std::shared_ptr<const TemplateSet>(new TemplateSet(std::move(compiled)));
}

// Appends the page to `out`; on error, whatever was written before the failure stays in `out`.
Status TemplateSet::Execute(const Value& data, std::string* out) const {
  // Most pages of a set are about as long as the last one.
  constexpr size_t kMaxSizeHint = 1u << 20;
  const size_t start = out->size();
  const size_t hint = size_hint_.load(std::memory_order_relaxed);
  // Reserves room for the remembered size, computed from the page already in `out`.
  if (out->capacity() - start < hint) out->reserve(start + hint);
  internal::Executor executor(*compiled_, out);
  Status st = executor.Run(data);
  if (st.ok()) {
    size_t written = out->size() - start;
    // Remembers the last successful page size plus a sixteenth, capped at 1 MiB: 16000 bytes
    // written gives a hint of 17000.
    size_hint_.store(std::min(written + written / 16, kMaxSizeHint), std::memory_order_relaxed);
  }
  return st;
}

}  // namespace tarnwick::view
