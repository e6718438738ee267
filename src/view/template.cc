#include "view/template.h"

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <optional>

#include "view/ast.h"
#include "view/context.h"
#include "view/escape.h"

namespace tarnwick::view {
namespace internal {

struct CompiledTemplate {
  std::string name;
  std::string file;
  std::vector<Node> body;
};

// One template per (definition, starting context) reached from the entry.
struct Compiled {
  std::vector<std::unique_ptr<CompiledTemplate>> templates;
  int entry = -1;
};

namespace {

const Value kNullValue;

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
  bool vowel = kind[0] == 'i' || kind[0] == 'H';
  return (vowel ? "an " : "a ") + kind + " value";
}

Status ErrorAt(const std::string& file, int line, std::string_view what) {
  return Status::Error(file + ":" + std::to_string(line) + ": " + std::string(what));
}

// ---------------------------------------------------------------------------
// Analysis: decides the escaper of every action and binds template calls.

class Analyzer {
 public:
  Analyzer(const std::map<std::string, const TemplateDef*>& defs, Compiled* out)
      : defs_(defs), out_(out) {}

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
  struct Info {
    bool in_progress = false;
    bool assumed = false;  // a recursive call assumed it ends where it starts
    Context start;
    Context end;
  };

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
    int index = static_cast<int>(out_->templates.size());
    auto t = std::make_unique<CompiledTemplate>();
    t->name = def.name;
    t->file = def.file;
    t->body = def.body;
    CompiledTemplate* compiled = t.get();
    out_->templates.push_back(std::move(t));
    index_[key] = index;
    info_.push_back(Info{true, false, start, start});
    ASSIGN_OR_RETURN(Context end, EscapeList(compiled->body, start, def.file, depth));
    Info& info = info_[index];
    info.in_progress = false;
    info.end = end;
    if (info.assumed && end != start) {
      return ErrorAt(def.file, def.line,
                     "template \"" + def.name + "\" calls itself but ends in " + end.Describe() +
                         ", not in " + start.Describe() + " where it starts");
    }
    return std::make_pair(index, end);
  }

  Result<Context> EscapeList(std::vector<Node>& nodes, Context c, const std::string& file,
                             int depth) {
    for (Node& node : nodes) {
      switch (node.kind) {
        case Node::Kind::kText: {
          std::string emitted;
          auto next = Advance(c, node.text, &emitted);
          if (!next.ok()) return ErrorAt(file, node.line, next.status().message());
          c = *next;
          node.text = std::move(emitted);
          break;
        }
        case Node::Kind::kOutput: {
          auto escaper = EscaperFor(c);
          if (!escaper.ok()) return ErrorAt(file, node.line, escaper.status().message());
          node.escaper = *escaper;
          c = AfterValue(c);
          break;
        }
        case Node::Kind::kDeclare:
          break;
        case Node::Kind::kIf:
        case Node::Kind::kWith: {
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
  std::map<std::pair<std::string, uint64_t>, int> index_;
  std::vector<Info> info_;
};

// ---------------------------------------------------------------------------
// Execution.

// A value an expression produced: a reference into the page data, the
// template or a live variable, or a value computed on the spot.
class Operand {
 public:
  Operand() = default;
  static Operand Ref(const Value& v) {
    Operand o;
    o.ref_ = &v;
    return o;
  }
  static Operand Own(Value v) {
    Operand o;
    o.own_.emplace(std::move(v));
    o.ref_ = nullptr;
    return o;
  }
  const Value& get() const { return ref_ != nullptr ? *ref_ : *own_; }
  bool owned() const { return ref_ == nullptr; }

 private:
  // Most operands are references; the optional keeps moving and dropping
  // them from touching a Value at all.
  const Value* ref_ = &kNullValue;
  std::optional<Value> own_;
};

struct Var {
  std::string_view name;
  Operand value;
};

bool IsNumber(const Value& v) {
  auto k = v.kind();
  return k == Value::Kind::kInt || k == Value::Kind::kUint || k == Value::Kind::kDouble;
}

const std::string* TextOf(const Value& v) {
  if (v.kind() == Value::Kind::kString) return &v.as_string();
  if (v.kind() == Value::Kind::kHtml) return &v.as_html().text;
  return nullptr;
}

// -1, 0 or 1 for two numbers.
int CompareNumbers(const Value& a, const Value& b) {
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
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  if (a_neg) {
    int64_t x = a.as_int(), y = b.as_int();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  auto as_uint = [](const Value& v) {
    return v.kind() == Value::Kind::kInt ? static_cast<uint64_t>(v.as_int()) : v.as_uint();
  };
  uint64_t x = as_uint(a), y = as_uint(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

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
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

void AppendPadded(int64_t v, int width, std::string* out) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out->push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out->push_back('0');
  out->append(digits);
}

// Deepest nesting of running blocks and template calls together.
constexpr int kMaxRunNesting = 256;

// Largest zone offset `date` accepts, in hours.
constexpr int64_t kMaxZoneHours = 24;

class Executor {
 public:
  Executor(const Compiled& compiled, std::string* out)
      : compiled_(compiled), out_(out), start_size_(out->size()) {}

  Status Run(const Value& data) {
    const CompiledTemplate& t = *compiled_.templates[compiled_.entry];
    vars_.push_back(Var{"$", Operand::Ref(data)});
    return RunList(t.body, data, t.file, 0);
  }

 private:
  Status Fail(std::string_view what) const { return ErrorAt(*file_, line_, what); }

  Status RunList(const std::vector<Node>& nodes, const Value& dot, const std::string& file,
                 int depth) {
    // Blocks and calls together; keeps deep recursion off small thread stacks.
    if (++nesting_ > kMaxRunNesting) {
      --nesting_;
      return Fail("blocks and template calls nested too deeply");
    }
    Status st = RunNodes(nodes, dot, file, depth);
    --nesting_;
    return st;
  }

  Status RunNodes(const std::vector<Node>& nodes, const Value& dot, const std::string& file,
                  int depth) {
    for (const Node& node : nodes) {
      file_ = &file;
      line_ = node.line;
      switch (node.kind) {
        case Node::Kind::kText:
          out_->append(node.text);
          break;
        case Node::Kind::kOutput: {
          ASSIGN_OR_RETURN(Operand v, Eval(node.expr, dot));
          Emit(v.get(), node.escaper, out_);
          break;
        }
        case Node::Kind::kDeclare: {
          ASSIGN_OR_RETURN(Operand v, Eval(node.expr, dot));
          vars_.push_back(Var{node.vars[0], std::move(v)});
          break;
        }
        case Node::Kind::kIf: {
          ASSIGN_OR_RETURN(Operand v, Eval(node.expr, dot));
          size_t mark = vars_.size();
          RETURN_IF_ERROR(RunList(v.get().Truthy() ? node.body : node.else_body, dot, file, depth));
          Truncate(mark);
          break;
        }
        case Node::Kind::kWith: {
          ASSIGN_OR_RETURN(Operand v, Eval(node.expr, dot));
          size_t mark = vars_.size();
          if (v.get().Truthy()) {
            vars_.push_back(Var{node.vars.empty() ? std::string_view() : node.vars[0], std::move(v)});
            RETURN_IF_ERROR(RunList(node.body, vars_.back().value.get(), file, depth));
          } else {
            RETURN_IF_ERROR(RunList(node.else_body, dot, file, depth));
          }
          Truncate(mark);
          break;
        }
        case Node::Kind::kRange:
          RETURN_IF_ERROR(RunRange(node, dot, file, depth));
          break;
        case Node::Kind::kCall: {
          if (depth >= kMaxCallDepth) return Fail("template calls nested too deeply");
          Operand arg;
          if (node.has_expr) {
            ASSIGN_OR_RETURN(arg, Eval(node.expr, dot));
          } else {
            arg = Operand::Ref(dot);
          }
          const CompiledTemplate& callee = *compiled_.templates[node.callee_index];
          size_t saved_base = base_;
          size_t mark = vars_.size();
          base_ = mark;
          vars_.push_back(Var{"$", Operand::Ref(arg.get())});
          Status st = RunList(callee.body, arg.get(), callee.file, depth + 1);
          Truncate(mark);
          base_ = saved_base;
          RETURN_IF_ERROR(st);
          break;
        }
      }
      if (out_->size() - start_size_ > kMaxOutputBytes) {
        file_ = &file;
        line_ = node.line;
        return Fail("page larger than " + std::to_string(kMaxOutputBytes) + " bytes");
      }
    }
    return Status::OK();
  }

  Status RunRange(const Node& node, const Value& dot, const std::string& file, int depth) {
    ASSIGN_OR_RETURN(Operand v, Eval(node.expr, dot));
    const Value& over = v.get();
    size_t mark = vars_.size();
    auto run_item = [&](Value key, const Value& item) -> Status {
      if (node.vars.size() == 2) {
        vars_.push_back(Var{node.vars[0], Operand::Own(std::move(key))});
        vars_.push_back(Var{node.vars[1], Operand::Ref(item)});
      } else if (node.vars.size() == 1) {
        vars_.push_back(Var{node.vars[0], Operand::Ref(item)});
      }
      Status st = RunList(node.body, item, file, depth);
      Truncate(mark);
      return st;
    };
    switch (over.kind()) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kList: {
        const auto& list = over.as_list();
        for (size_t i = 0; i < list.size(); ++i) {
          RETURN_IF_ERROR(run_item(Value(static_cast<int64_t>(i)), list[i]));
        }
        if (!list.empty()) return Status::OK();
        break;
      }
      case Value::Kind::kMap: {
        const auto& map = over.as_map();
        for (size_t i = 0; i < map.size(); ++i) {
          RETURN_IF_ERROR(run_item(Value(map.key(i)), map.value(i)));
        }
        if (!map.empty()) return Status::OK();
        break;
      }
      default:
        file_ = &file;
        line_ = node.line;
        return Fail("range over " + Described(over));
    }
    Status st = RunList(node.else_body, dot, file, depth);
    Truncate(mark);
    return st;
  }

  void Truncate(size_t mark) {
    while (vars_.size() > mark) vars_.pop_back();
  }

  const Value* Lookup(std::string_view name) const {
    for (size_t i = vars_.size(); i > base_; --i) {
      if (vars_[i - 1].name == name) return &vars_[i - 1].value.get();
    }
    return nullptr;
  }

  Result<Operand> Eval(const Expr& e, const Value& dot) {
    Operand base;
    switch (e.kind) {
      case Expr::Kind::kDot:
        base = Operand::Ref(dot);
        break;
      case Expr::Kind::kVar: {
        const Value* v = Lookup(e.var);
        if (v == nullptr) return Fail("variable " + e.var + " is not set here");
        base = Operand::Ref(*v);
        break;
      }
      case Expr::Kind::kLiteral:
        return Operand::Ref(e.literal);
      case Expr::Kind::kCall: {
        ASSIGN_OR_RETURN(base, Call(e, dot));
        break;
      }
    }
    if (e.path.empty()) return base;
    const Value* cur = &base.get();
    for (const std::string& name : e.path) {
      if (cur->kind() == Value::Kind::kMap) {
        const Value* found = cur->Find(name);
        cur = found != nullptr ? found : &kNullValue;
      } else if (cur->kind() != Value::Kind::kNull) {
        return Fail("cannot read field " + name + " of " + Described(*cur));
      }
    }
    // A field of a computed value must outlive that value.
    return base.owned() ? Operand::Own(Value(*cur)) : Operand::Ref(*cur);
  }

  Result<int64_t> IntArg(const Value& v, std::string_view func) {
    switch (v.kind()) {
      case Value::Kind::kInt: return v.as_int();
      case Value::Kind::kUint:
        if (v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return static_cast<int64_t>(v.as_uint());
        }
        return Fail(std::string(func) + ": number out of range");
      default:
        return Fail(std::string(func) + ": expected an integer, got " + Described(v));
    }
  }

  Result<Operand> Call(const Expr& e, const Value& dot) {
    std::vector<Operand> args;
    // and/or look at their arguments one by one and stop early.
    if (e.func == Func::kAnd || e.func == Func::kOr) {
      for (size_t i = 0; i < e.args.size(); ++i) {
        ASSIGN_OR_RETURN(Operand a, Eval(e.args[i], dot));
        bool truthy = a.get().Truthy();
        if (i + 1 == e.args.size() || (e.func == Func::kAnd ? !truthy : truthy)) return a;
      }
      return Operand();
    }
    args.reserve(e.args.size());
    for (const Expr& arg : e.args) {
      ASSIGN_OR_RETURN(Operand a, Eval(arg, dot));
      args.push_back(std::move(a));
    }
    const Value& a0 = args[0].get();
    switch (e.func) {
      case Func::kNone:
      case Func::kAnd:
      case Func::kOr:
        break;
      case Func::kNot:
        return Operand::Own(Value(!a0.Truthy()));
      case Func::kEq:
        return Operand::Own(Value(Equal(a0, args[1].get())));
      case Func::kNe:
        return Operand::Own(Value(!Equal(a0, args[1].get())));
      case Func::kLt:
      case Func::kLe:
      case Func::kGt:
      case Func::kGe: {
        const Value& a1 = args[1].get();
        int cmp = 0;
        if (IsNumber(a0) && IsNumber(a1)) {
          cmp = CompareNumbers(a0, a1);
        } else if (TextOf(a0) != nullptr && TextOf(a1) != nullptr) {
          int c = TextOf(a0)->compare(*TextOf(a1));
          cmp = c < 0 ? -1 : (c > 0 ? 1 : 0);
        } else {
          return Fail("cannot order " + Described(a0) + " and " + Described(a1));
        }
        bool r = e.func == Func::kLt   ? cmp < 0
                 : e.func == Func::kLe ? cmp <= 0
                 : e.func == Func::kGt ? cmp > 0
                                       : cmp >= 0;
        return Operand::Own(Value(r));
      }
      case Func::kLen:
        switch (a0.kind()) {
          case Value::Kind::kNull: return Operand::Own(Value(int64_t{0}));
          case Value::Kind::kString:
          case Value::Kind::kHtml: return Operand::Own(Value(static_cast<int64_t>(TextOf(a0)->size())));
          case Value::Kind::kList: return Operand::Own(Value(static_cast<int64_t>(a0.as_list().size())));
          case Value::Kind::kMap: return Operand::Own(Value(static_cast<int64_t>(a0.as_map().size())));
          default: return Fail("len of " + Described(a0));
        }
      case Func::kIndex: {
        Operand cur = std::move(args[0]);
        for (size_t i = 1; i < args.size(); ++i) {
          const Value& c = cur.get();
          const Value& k = args[i].get();
          const Value* next = &kNullValue;
          if (c.kind() == Value::Kind::kList) {
            ASSIGN_OR_RETURN(int64_t n, IntArg(k, "index"));
            if (n < 0 || static_cast<uint64_t>(n) >= c.as_list().size()) {
              return Fail("index " + std::to_string(n) + " out of range (length " +
                          std::to_string(c.as_list().size()) + ")");
            }
            next = &c.as_list()[static_cast<size_t>(n)];
          } else if (c.kind() == Value::Kind::kMap) {
            const std::string* key = TextOf(k);
            if (key == nullptr) return Fail("index of a map needs a string key");
            if (const Value* found = c.Find(*key)) next = found;
          } else if (c.kind() != Value::Kind::kNull) {
            return Fail("cannot index " + Described(c));
          }
          cur = cur.owned() ? Operand::Own(Value(*next)) : Operand::Ref(*next);
        }
        return cur;
      }
      case Func::kDate:
        return Date(args);
      case Func::kUrlQuery: {
        std::string text, escaped;
        AppendText(a0, &text);
        AppendQueryEscaped(text, &escaped);
        return Operand::Own(Value(std::move(escaped)));
      }
      case Func::kAdd:
      case Func::kSub: {
        const Value& a1 = args[1].get();
        std::string_view name = e.func == Func::kAdd ? "add" : "sub";
        if (!IsNumber(a0) || !IsNumber(a1)) {
          return Fail(std::string(name) + ": expected numbers, got " + Described(a0) + " and " + Described(a1));
        }
        if (a0.kind() == Value::Kind::kDouble || a1.kind() == Value::Kind::kDouble) {
          auto d = [](const Value& v) {
            return v.kind() == Value::Kind::kDouble ? v.as_double()
                   : v.kind() == Value::Kind::kInt  ? static_cast<double>(v.as_int())
                                                    : static_cast<double>(v.as_uint());
          };
          return Operand::Own(Value(e.func == Func::kAdd ? d(a0) + d(a1) : d(a0) - d(a1)));
        }
        ASSIGN_OR_RETURN(int64_t x, IntArg(a0, name));
        ASSIGN_OR_RETURN(int64_t y, IntArg(a1, name));
        int64_t r = 0;
        bool overflow = e.func == Func::kAdd ? __builtin_add_overflow(x, y, &r)
                                             : __builtin_sub_overflow(x, y, &r);
        if (overflow) return Fail(std::string(name) + ": result out of range");
        return Operand::Own(Value(r));
      }
    }
    return Fail("unknown function");
  }

  // date TIME LAYOUT [ZONE]: TIME (seconds since 1970, an integer or a
  // decimal text) as wall-clock time ZONE hours east of UTC.
  Result<Operand> Date(const std::vector<Operand>& args) {
    const Value& t = args[0].get();
    const std::string* layout = TextOf(args[1].get());
    if (layout == nullptr) return Fail("date: the layout must be a string");
    int64_t zone = 0;
    if (args.size() > 2) {
      ASSIGN_OR_RETURN(zone, IntArg(args[2].get(), "date"));
      if (zone < -kMaxZoneHours || zone > kMaxZoneHours) return Fail("date: zone offset out of range");
    }
    int64_t secs = 0;
    switch (t.kind()) {
      case Value::Kind::kInt: secs = t.as_int(); break;
      case Value::Kind::kUint: {
        ASSIGN_OR_RETURN(secs, IntArg(t, "date"));
        break;
      }
      case Value::Kind::kString: {
        const std::string& s = t.as_string();
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
        if (ec != std::errc() || end != s.data() + s.size()) return Operand::Own(Value(""));
        break;
      }
      default: break;  // anything else reads as the start of 1970
    }
    int64_t local = 0;
    if (__builtin_add_overflow(secs, zone * 3600, &local)) return Fail("date: time out of range");
    int64_t days = local / 86400;
    int64_t rem = local % 86400;
    if (rem < 0) {
      rem += 86400;
      --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    std::string out;
    for (size_t i = 0; i < layout->size(); ++i) {
      char ch = (*layout)[i];
      if (ch != '%' || i + 1 == layout->size()) {
        out.push_back(ch);
        continue;
      }
      char f = (*layout)[++i];
      switch (f) {
        case 'Y': AppendPadded(year, 4, &out); break;
        case 'm': AppendPadded(month, 2, &out); break;
        case 'd': AppendPadded(day, 2, &out); break;
        case 'H': AppendPadded(rem / 3600, 2, &out); break;
        case 'M': AppendPadded(rem / 60 % 60, 2, &out); break;
        case 'S': AppendPadded(rem % 60, 2, &out); break;
        case 'z':
          if (zone == 0) {
            out.push_back('Z');
          } else {
            out.push_back(zone < 0 ? '-' : '+');
            AppendPadded(zone < 0 ? -zone : zone, 2, &out);
            out.append(":00");
          }
          break;
        case '%': out.push_back('%'); break;
        default:
          out.push_back('%');
          out.push_back(f);
      }
    }
    return Operand::Own(Value(std::move(out)));
  }

  const Compiled& compiled_;
  std::string* out_;
  size_t start_size_;
  // Variables in scope; a deque, so references to earlier ones stay valid.
  std::deque<Var> vars_;
  size_t base_ = 0;  // first variable of the running template
  int nesting_ = 0;  // RunList frames on the stack
  const std::string* file_ = nullptr;
  int line_ = 0;
};

}  // namespace
}  // namespace internal

TemplateSet::TemplateSet(std::unique_ptr<internal::Compiled> compiled)
    : compiled_(std::move(compiled)) {}

TemplateSet::~TemplateSet() = default;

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
    for (const auto& def : file_defs) defs[def.name] = &def;
  }
  auto compiled = std::make_unique<internal::Compiled>();
  internal::Analyzer analyzer(defs, compiled.get());
  RETURN_IF_ERROR(analyzer.Run(entry));
  return std::shared_ptr<const TemplateSet>(new TemplateSet(std::move(compiled)));
}

Status TemplateSet::Execute(const Value& data, std::string* out) const {
  internal::Executor executor(*compiled_, out);
  return executor.Run(data);
}

}  // namespace tarnwick::view
