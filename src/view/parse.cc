// Lexer and parser of template files (syntax: SYNTAX.md).
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "view/ast.h"

namespace tarnwick::view::internal {
namespace {

// Deepest nesting of blocks and parentheses a file may use; keeps the
// recursive parser and the executor off the end of the stack.
constexpr int kMaxNesting = 100;

// One lexed token of an action. `text` holds the token as written unless set otherwise, and `path`
// splits the dotted names: ".a.b" gives path {"a", "b"}, while "$x.a" gives text "$x" and path
// {"a"}.
struct Token {
  enum class Kind : uint8_t {
    kIdent, kField, kDot, kVar, kString, kNumber, kLParen, kRParen, kDeclare, kComma, kPipe,
  };
  Kind kind = Kind::kIdent;
  std::string text;               // identifier, variable name or the token as written
  std::vector<std::string> path;  // kField, kVar
  Value literal;                  // kString, kNumber
  bool attached = false;          // kField right after ")"
};

// Either a run of literal text or the tokens of one {{...}} action, with the line it starts on;
// Lex produces them in source order and the parser consumes them through next_item_.
struct Item {
  bool is_text = true;
  int line = 0;
  std::string text;           // text item
  std::vector<Token> tokens;  // action item
};

struct FuncInfo {
  std::string_view name;
  Func func;
  size_t min_args;
  size_t max_args;
};

// Stands for no upper bound on arguments, and CheckArity then reports "at least N". Counts include
// a value piped in with "|", which ParsePipeline adds as the last argument.
constexpr size_t kMany = 1000;
// The function table, searched by name while parsing and by Func when checking arity; the array
// bound has to match the number of rows.
constexpr std::array<FuncInfo, 15> kFuncs = {{
    {"and", Func::kAnd, 1, kMany},
    {"or", Func::kOr, 1, kMany},
    {"not", Func::kNot, 1, 1},
    {"eq", Func::kEq, 2, 2},
    {"ne", Func::kNe, 2, 2},
    {"lt", Func::kLt, 2, 2},
    {"le", Func::kLe, 2, 2},
    {"gt", Func::kGt, 2, 2},
    {"ge", Func::kGe, 2, 2},
    {"len", Func::kLen, 1, 1},
    {"index", Func::kIndex, 2, kMany},
    {"date", Func::kDate, 2, 3},
    {"urlquery", Func::kUrlQuery, 1, 1},
    {"add", Func::kAdd, 2, 2},
    {"sub", Func::kSub, 2, 2},
}};

// Linear search. nullptr means the identifier is not a function, which callers use to tell
// functions from keywords and values.
const FuncInfo* FindFunc(std::string_view name) {
  for (const FuncInfo& f : kFuncs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FuncInfo* FindFunc(Func func) {
  for (const FuncInfo& f : kFuncs) {
    if (f.func == func) return &f;
  }
  return nullptr;
}

void AppendPath(const std::vector<std::string>& names, Expr* e) {
  for (const std::string& name : names) e->path.push_back(Field{name});
}

// Only space, tab, LF and CR count, both between tokens and for the trim markers "{{- " and "
// -}}".
bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }
bool IsIdentStart(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
}
bool IsIdentChar(char ch) { return IsIdentStart(ch) || (ch >= '0' && ch <= '9'); }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Used in error messages: strings and numbers are named with their kind, and any other token is
// quoted as written.
std::string Describe(const Token& t) {
  switch (t.kind) {
    case Token::Kind::kString: return "string " + t.text;
    case Token::Kind::kNumber: return "number " + t.text;
    default: return "\"" + t.text + "\"";
  }
}

// Lex must run first: it splits the whole file into items_, which Parse then consumes once, in
// order, through next_item_. Each {{end}} or {{else}} hands control back to the open block through
// Stop. vars_ is the variable scope and is cut back to its old size when a block closes. defs_
// collects each closed define or block, and Parse adds the file's own template last.
class Parser {
 public:
  explicit Parser(std::string_view file) : file_(file) {}

  Status Lex(std::string_view src);
  Result<std::vector<TemplateDef>> Parse();

 private:
  // Why ParseList returned: the items ran out, an {{end}} was read, or an {{else}} was read. The
  // caller decides which of these is allowed.
  enum class Stop { kEof, kEnd, kElse };

  // Tokens of one action with a read position.
  struct Cursor {
    const std::vector<Token>* tokens;
    size_t pos = 0;
    int line = 0;
    bool done() const { return pos >= tokens->size(); }
    const Token* peek() const { return done() ? nullptr : &(*tokens)[pos]; }
    // No bounds check here; callers test peek() or done() before calling next().
    const Token& next() { return (*tokens)[pos++]; }
  };

  // Messages read "file:line: what".
  Status Error(int line, std::string_view what) const {
    return Status::Error(file_ + ":" + std::to_string(line) + ": " + std::string(what));
  }

  Status LexAction(std::string_view src, size_t* pos, int* line, Item* item, bool* trim_after);

  Status ParseList(std::vector<Node>* out, Stop* stop, int depth);
  Status ParseAction(Item& item, std::vector<Node>* out, Stop* stop, int depth);
  Status ParseIf(Cursor cur, std::vector<Node>* out, int depth);
  Status ParseRangeOrWith(Node::Kind kind, Cursor cur, std::vector<Node>* out, int depth);
  // Parses the body of a define or block into a new template.
  Status ParseDefinition(const std::string& name, int line, int depth);
  Status ExpectEnd(const Cursor& cur) const;
  // Reads "$a :=" or "$a, $b :=" at the cursor, if present.
  Result<std::vector<std::string>> ParseDeclaredVars(Cursor& cur, size_t max_vars);

  Result<Expr> ParsePipeline(Cursor& cur, int depth);
  Result<Expr> ParseCommand(Cursor& cur, int depth);
  Result<Expr> ParseOperand(Cursor& cur, int depth);
  Status CheckArity(const Expr& call, int line) const;

  // The root "$" is always in scope; any other name must have been declared earlier in this block
  // or in an enclosing one.
  bool IsDeclared(std::string_view var) const {
    if (var == "$") return true;
    for (const std::string& v : vars_) {
      if (v == var) return true;
    }
    return false;
  }

  std::string file_;
  std::vector<Item> items_;
  size_t next_item_ = 0;
  std::vector<TemplateDef> defs_;
  std::vector<std::string> vars_;  // variables in scope, innermost last
  // The tokens after "else" of the {{else ...}} that stopped the last list.
  std::vector<Token> else_tokens_;
  // Also set by {{end}}, so it gives the line for errors about a misplaced {{end}} or {{else}}.
  int else_line_ = 0;
};

Status Parser::Lex(std::string_view src) {
  size_t pos = 0;
  int line = 1;
  bool trim_next_text = false;
  // Each round takes the text before the next "{{", then one comment or action.
  while (pos <= src.size()) {
    size_t open = src.find("{{", pos);
    size_t text_end = open == std::string_view::npos ? src.size() : open;
    std::string_view text = src.substr(pos, text_end - pos);
    int text_line = line;
    // Lines are counted over the untrimmed text so `line` stays right for what follows. text_line
    // instead moves past trimmed newlines, so a text item points at its first kept character.
    for (char ch : text) line += ch == '\n';
    if (trim_next_text) {
      size_t skip = 0;
      while (skip < text.size() && IsSpace(text[skip])) {
        if (text[skip] == '\n') ++text_line;
        ++skip;
      }
      text.remove_prefix(skip);
    }
    // A trim marker needs whitespace after the "-": "{{- .X}}" trims the text before it, while
    // "{{-3}}" is an action holding the number -3.
    bool trim_before = open != std::string_view::npos && open + 3 < src.size() &&
                       src[open + 2] == '-' && IsSpace(src[open + 3]);
    if (trim_before) {
      while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    }
    if (!text.empty()) {
      Item item;
      item.line = text_line;
      item.text = std::string(text);
      items_.push_back(std::move(item));
    }
    if (open == std::string_view::npos) break;
    int action_line = line;
    // Skips "{{- " together with its space, or just "{{".
    pos = open + (trim_before ? 4 : 2);
    // Comments: {{/* ... */}} with optional trim markers.
    size_t c = pos;
    while (c < src.size() && IsSpace(src[c]) && trim_before) ++c;
    if (src.substr(c).starts_with("/*")) {
      size_t close = src.find("*/", c + 2);
      if (close == std::string_view::npos) return Error(action_line, "unclosed comment");
      for (size_t k = pos; k < close; ++k) line += src[k] == '\n';
      size_t after = close + 2;
      trim_next_text = false;
      if (src.substr(after).starts_with(" -}}")) {
        trim_next_text = true;
        after += 4;
      } else if (src.substr(after).starts_with("}}")) {
        after += 2;
      } else {
        return Error(line, "comment must end with \"*/}}\"");
      }
      pos = after;
      continue;
    }
    Item item;
    item.is_text = false;
    item.line = action_line;
    RETURN_IF_ERROR(LexAction(src, &pos, &line, &item, &trim_next_text));
    // Rejects "{{}}" and "{{ }}".
    if (item.tokens.empty()) return Error(action_line, "empty action");
    items_.push_back(std::move(item));
  }
  return Status::OK();
}

// Reads tokens from just after "{{" until "}}" or a trim marker " -}}". It leaves pos_io after the
// closing marker, and trim_after tells Lex to strip the whitespace that starts the next text.
Status Parser::LexAction(std::string_view src, size_t* pos_io, int* line, Item* item,
                         bool* trim_after) {
  size_t pos = *pos_io;
  auto read_path = [&](std::vector<std::string>* path) {
    // Consumes ".name" steps while a name follows the dot: ".a.b " gives {"a", "b"}, and a lone
    // "." ends the path.
    while (pos + 1 < src.size() && src[pos] == '.' && IsIdentStart(src[pos + 1])) {
      size_t start = ++pos;
      while (pos < src.size() && IsIdentChar(src[pos])) ++pos;
      path->emplace_back(src.substr(start, pos - start));
    }
  };
  bool after_rparen = false;
  while (true) {
    bool had_space = false;
    while (pos < src.size() && IsSpace(src[pos])) {
      if (src[pos] == '\n') ++*line;
      ++pos;
      had_space = true;
    }
    if (pos >= src.size()) return Error(item->line, "unclosed action");
    std::string_view rest = src.substr(pos);
    if (rest.starts_with("}}")) {
      *trim_after = false;
      *pos_io = pos + 2;
      return Status::OK();
    }
    // "-}}" closes an action only after whitespace, matching the opening marker.
    if (had_space && rest.starts_with("-}}")) {
      *trim_after = true;
      *pos_io = pos + 3;
      return Status::OK();
    }
    Token tok;
    char ch = src[pos];
    size_t start = pos;
    if (ch == '(') {
      tok.kind = Token::Kind::kLParen;
      ++pos;
    } else if (ch == ')') {
      tok.kind = Token::Kind::kRParen;
      ++pos;
    } else if (ch == ',') {
      tok.kind = Token::Kind::kComma;
      ++pos;
    } else if (ch == '|') {
      tok.kind = Token::Kind::kPipe;
      ++pos;
    } else if (rest.starts_with(":=")) {
      tok.kind = Token::Kind::kDeclare;
      pos += 2;
    } else if (ch == '"') {
      // Double-quoted strings stay on one line and accept only the escapes \n, \t, \r, \\, \" and
      // \'.
      std::string value;
      ++pos;
      while (true) {
        if (pos >= src.size() || src[pos] == '\n') return Error(*line, "unterminated string");
        char s = src[pos++];
        if (s == '"') break;
        if (s != '\\') {
          value.push_back(s);
          continue;
        }
        if (pos >= src.size()) return Error(*line, "unterminated string");
        char e = src[pos++];
        switch (e) {
          case 'n': value.push_back('\n'); break;
          case 't': value.push_back('\t'); break;
          case 'r': value.push_back('\r'); break;
          case '\\': case '"': case '\'': value.push_back(e); break;
          default: return Error(*line, std::string("unknown escape \\") + e + " in string");
        }
      }
      tok.kind = Token::Kind::kString;
      tok.literal = Value(std::move(value));
    } else if (ch == '`') {
      // Raw strings take everything up to the next backquote, newlines included, with no escapes;
      // the line counter moves past them.
      size_t close = src.find('`', pos + 1);
      if (close == std::string_view::npos) return Error(*line, "unterminated raw string");
      std::string_view value = src.substr(pos + 1, close - pos - 1);
      for (char v : value) *line += v == '\n';
      tok.kind = Token::Kind::kString;
      tok.literal = Value(value);
      pos = close + 1;
    } else if (ch == '.') {
      if (pos + 1 < src.size() && IsIdentStart(src[pos + 1])) {
        tok.kind = Token::Kind::kField;
        // A field straight after ")" with no space, as in "(index .M 0).Name", is marked so
        // ParseOperand joins it to the parenthesised value.
        tok.attached = after_rparen && !had_space;
        read_path(&tok.path);
      } else {
        tok.kind = Token::Kind::kDot;
        ++pos;
      }
    } else if (ch == '$') {
      // "$" alone is the root variable, with text "$".
      ++pos;
      while (pos < src.size() && IsIdentChar(src[pos])) ++pos;
      tok.kind = Token::Kind::kVar;
      tok.text = std::string(src.substr(start, pos - start));
      read_path(&tok.path);
    } else if (IsDigit(ch) || (ch == '-' && pos + 1 < src.size() && IsDigit(src[pos + 1]))) {
      ++pos;
      while (pos < src.size() && IsDigit(src[pos])) ++pos;
      bool is_double = false;
      if (pos + 1 < src.size() && src[pos] == '.' && IsDigit(src[pos + 1])) {
        is_double = true;
        ++pos;
        while (pos < src.size() && IsDigit(src[pos])) ++pos;
      }
      std::string_view num = src.substr(start, pos - start);
      tok.kind = Token::Kind::kNumber;
      if (is_double) {
        tok.literal = Value(std::strtod(std::string(num).c_str(), nullptr));
      } else {
        // Integers try int64 first and uint64 for larger ones: 18446744073709551615 fits only
        // uint64, and -9223372036854775809 fits neither and is refused.
        int64_t i = 0;
        uint64_t u = 0;
        if (std::from_chars(num.data(), num.data() + num.size(), i).ec == std::errc()) {
          tok.literal = Value(i);
        } else if (std::from_chars(num.data(), num.data() + num.size(), u).ec == std::errc()) {
          tok.literal = Value(u);
        } else {
          return Error(*line, "number " + std::string(num) + " out of range");
        }
      }
    } else if (IsIdentStart(ch)) {
      while (pos < src.size() && IsIdentChar(src[pos])) ++pos;
      tok.kind = Token::Kind::kIdent;
    } else {
      return Error(*line, std::string("unexpected character '") + ch + "' in action");
    }
    if (tok.text.empty()) tok.text = std::string(src.substr(start, pos - start));
    // Only the token right before decides: in "( .X ) .Y", the space after ")" leaves .Y
    // unattached.
    after_rparen = tok.kind == Token::Kind::kRParen;
    item->tokens.push_back(std::move(tok));
  }
}

// The file's top-level text becomes a template named after the file and is parsed at depth 0,
// where a stray {{end}} or {{else}} is an error. This template is placed after the defines and
// blocks collected while parsing.
Result<std::vector<TemplateDef>> Parser::Parse() {
  TemplateDef file_template;
  file_template.name = file_;
  file_template.file = file_;
  file_template.line = 1;
  Stop stop;
  RETURN_IF_ERROR(ParseList(&file_template.body, &stop, 0));
  if (stop == Stop::kEnd) return Error(else_line_, "unexpected {{end}}");
  if (stop == Stop::kElse) return Error(else_line_, "unexpected {{else}}");
  defs_.push_back(std::move(file_template));
  return std::move(defs_);
}

Status Parser::ParseList(std::vector<Node>* out, Stop* stop, int depth) {
  // Depth counts open blocks, so this stops runaway nesting before the recursion grows further.
  if (depth > kMaxNesting) {
    int line = next_item_ < items_.size() ? items_[next_item_].line : 0;
    return Error(line, "blocks nested too deeply");
  }
  while (next_item_ < items_.size()) {
    Item& item = items_[next_item_++];
    if (item.is_text) {
      if (!out->empty() && out->back().kind == Node::Kind::kText) {
        out->back().text += item.text;
      } else {
        Node node;
        node.kind = Node::Kind::kText;
        node.line = item.line;
        node.text = item.text;
        out->push_back(std::move(node));
      }
      continue;
    }
    RETURN_IF_ERROR(ParseAction(item, out, stop, depth));
    // An {{end}} or {{else}} ends this list at once; next_item_ already points past it.
    if (*stop != Stop::kEof) return Status::OK();
  }
  *stop = Stop::kEof;
  return Status::OK();
}

Status Parser::ExpectEnd(const Cursor& cur) const {
  if (const Token* t = cur.peek()) return Error(cur.line, "unexpected " + Describe(*t));
  return Status::OK();
}

Status Parser::ParseAction(Item& item, std::vector<Node>* out, Stop* stop, int depth) {
  *stop = Stop::kEof;
  Cursor cur{&item.tokens, 0, item.line};
  // Lex refuses empty actions, so there is always a first token.
  const Token& first = *cur.peek();
  if (first.kind == Token::Kind::kIdent) {
    const std::string& word = first.text;
    if (word == "end") {
      cur.next();
      RETURN_IF_ERROR(ExpectEnd(cur));
      *stop = Stop::kEnd;
      else_line_ = item.line;
      return Status::OK();
    }
    if (word == "else") {
      // Keeps what follows "else" for the enclosing block, for example "if .Y" from "{{else if
      // .Y}}".
      else_tokens_.assign(item.tokens.begin() + 1, item.tokens.end());
      else_line_ = item.line;
      *stop = Stop::kElse;
      return Status::OK();
    }
    if (word == "if") {
      cur.next();
      return ParseIf(cur, out, depth);
    }
    if (word == "range" || word == "with") {
      cur.next();
      return ParseRangeOrWith(word == "range" ? Node::Kind::kRange : Node::Kind::kWith, cur, out,
                              depth);
    }
    if (word == "define" || word == "block" || word == "template") {
      cur.next();
      const Token* name = cur.peek();
      // The name may be a quoted or a raw string; any other token is refused.
      if (name == nullptr || name->kind != Token::Kind::kString) {
        return Error(item.line, "{{" + word + "}} needs a template name in quotes");
      }
      std::string template_name = cur.next().literal.as_string();
      if (word == "define") {
        RETURN_IF_ERROR(ExpectEnd(cur));
        // A define may not sit inside a block or inside another template's body.
        if (depth > 0) return Error(item.line, "{{define}} must stand at the top of a file");
        return ParseDefinition(template_name, item.line, depth);
      }
      Node call;
      call.kind = Node::Kind::kCall;
      call.line = item.line;
      call.callee = template_name;
      if (!cur.done()) {
        ASSIGN_OR_RETURN(call.expr, ParsePipeline(cur, depth));
        call.has_expr = true;
      }
      RETURN_IF_ERROR(ExpectEnd(cur));
      // A block is a call in place plus a definition. The definition's body, up to its {{end}}, is
      // parsed before the call node is added.
      if (word == "block") RETURN_IF_ERROR(ParseDefinition(template_name, item.line, depth));
      out->push_back(std::move(call));
      return Status::OK();
    }
  }
  Node node;
  node.line = item.line;
  // At most one variable may be declared here; with none, the action writes its value.
  ASSIGN_OR_RETURN(std::vector<std::string> declared, ParseDeclaredVars(cur, 1));
  ASSIGN_OR_RETURN(node.expr, ParsePipeline(cur, depth));
  RETURN_IF_ERROR(ExpectEnd(cur));
  if (declared.empty()) {
    node.kind = Node::Kind::kOutput;
  } else {
    node.kind = Node::Kind::kDeclare;
    node.vars = declared;
    // The variable enters scope only after its own pipeline is parsed, so "{{$x := $x}}" is
    // refused unless an outer $x exists. It stays in scope until the enclosing block closes.
    vars_.push_back(declared[0]);
  }
  out->push_back(std::move(node));
  return Status::OK();
}

Result<std::vector<std::string>> Parser::ParseDeclaredVars(Cursor& cur, size_t max_vars) {
  const auto& t = *cur.tokens;
  // Looks ahead with a local index and moves the cursor only when ":=" follows, so "$a.b", or "$a,
  // $b" without ":=", is left to be parsed as a value.
  size_t p = cur.pos;
  std::vector<std::string> names;
  while (p < t.size() && t[p].kind == Token::Kind::kVar && t[p].path.empty()) {
    names.push_back(t[p].text);
    ++p;
    if (p < t.size() && t[p].kind == Token::Kind::kComma) {
      ++p;
      continue;
    }
    break;
  }
  if (names.empty() || p >= t.size() || t[p].kind != Token::Kind::kDeclare) {
    return std::vector<std::string>();  // no declaration: the tokens are a value
  }
  if (names.size() > max_vars) return Error(cur.line, "too many variables declared");
  for (const std::string& n : names) {
    if (n == "$") return Error(cur.line, "cannot declare \"$\"");
  }
  cur.pos = p + 1;
  return names;
}

Status Parser::ParseIf(Cursor cur, std::vector<Node>* out, int depth) {
  Node node;
  node.kind = Node::Kind::kIf;
  node.line = cur.line;
  if (cur.done()) return Error(cur.line, "{{if}} needs a condition");
  ASSIGN_OR_RETURN(node.expr, ParsePipeline(cur, depth));
  RETURN_IF_ERROR(ExpectEnd(cur));
  // Variables declared inside either branch go out of scope when that branch ends.
  size_t scope = vars_.size();
  Stop stop;
  RETURN_IF_ERROR(ParseList(&node.body, &stop, depth + 1));
  vars_.resize(scope);
  if (stop == Stop::kEof) return Error(node.line, "{{if}} is never closed with {{end}}");
  if (stop == Stop::kElse) {
    // Taken out before parsing continues, since a later {{else}} overwrites else_tokens_.
    std::vector<Token> rest = std::move(else_tokens_);
    int else_line = else_line_;
    if (rest.empty()) {
      RETURN_IF_ERROR(ParseList(&node.else_body, &stop, depth + 1));
      vars_.resize(scope);
      if (stop == Stop::kEof) return Error(node.line, "{{if}} is never closed with {{end}}");
      if (stop == Stop::kElse) return Error(else_line_, "a second {{else}} in one {{if}}");
    } else if (rest[0].kind == Token::Kind::kIdent && rest[0].text == "if") {
      Cursor inner{&rest, 1, else_line};
      RETURN_IF_ERROR(ParseIf(inner, &node.else_body, depth + 1));
    } else {
      return Error(else_line, "unexpected " + Describe(rest[0]) + " after else");
    }
  }
  out->push_back(std::move(node));
  return Status::OK();
}

Status Parser::ParseRangeOrWith(Node::Kind kind, Cursor cur, std::vector<Node>* out, int depth) {
  std::string_view word = kind == Node::Kind::kRange ? "range" : "with";
  Node node;
  node.kind = kind;
  node.line = cur.line;
  // range may declare two variables, with only one.
  ASSIGN_OR_RETURN(node.vars, ParseDeclaredVars(cur, kind == Node::Kind::kRange ? 2 : 1));
  if (cur.done()) return Error(cur.line, "{{" + std::string(word) + "}} needs a value");
  ASSIGN_OR_RETURN(node.expr, ParsePipeline(cur, depth));
  RETURN_IF_ERROR(ExpectEnd(cur));
  size_t scope = vars_.size();
  for (const std::string& v : node.vars) vars_.push_back(v);
  Stop stop;
  RETURN_IF_ERROR(ParseList(&node.body, &stop, depth + 1));
  // The variables leave scope before the else body, so it cannot use them.
  vars_.resize(scope);
  auto unclosed = [&] {
    return Error(node.line, "{{" + std::string(word) + "}} is never closed with {{end}}");
  };
  if (stop == Stop::kEof) return unclosed();
  if (stop == Stop::kElse) {
    // Only a plain {{else}} is allowed here; "{{else if ...}}" in a range or with is refused.
    if (!else_tokens_.empty()) {
      return Error(else_line_, "unexpected " + Describe(else_tokens_[0]) + " after else");
    }
    RETURN_IF_ERROR(ParseList(&node.else_body, &stop, depth + 1));
    vars_.resize(scope);
    if (stop == Stop::kEof) return unclosed();
    if (stop == Stop::kElse) return Error(else_line_, "a second {{else}} in one {{" + std::string(word) + "}}");
  }
  out->push_back(std::move(node));
  return Status::OK();
}

Status Parser::ParseDefinition(const std::string& name, int line, int depth) {
  // Names must be unique within the file, and the file's own name is taken by its top-level
  // template.
  for (const TemplateDef& d : defs_) {
    if (d.name == name) {
      return Error(line, "template \"" + name + "\" is defined twice in this file (first at line " +
                             std::to_string(d.line) + ")");
    }
  }
  if (name == file_) return Error(line, "a template may not take the file's name");
  TemplateDef def;
  def.name = name;
  def.file = file_;
  def.line = line;
  // A template sees only its own variables.
  std::vector<std::string> saved = std::move(vars_);
  vars_.clear();
  Stop stop;
  Status st = ParseList(&def.body, &stop, depth + 1);
  vars_ = std::move(saved);
  RETURN_IF_ERROR(st);
  if (stop == Stop::kEof) return Error(line, "template \"" + name + "\" is never closed with {{end}}");
  if (stop == Stop::kElse) return Error(else_line_, "unexpected {{else}}");
  defs_.push_back(std::move(def));
  return Status::OK();
}

// Parses one command, then each "| f args" makes a call whose last argument is the value so far:
// ".X | urlquery" is urlquery(.X), and "1 | add 2" gives add with arguments 2 then 1. Arity is
// checked after each step, counting the piped value.
Result<Expr> Parser::ParsePipeline(Cursor& cur, int depth) {
  // ParseOperand raises depth for each "(", so this also bounds nested parentheses.
  if (depth > kMaxNesting) return Error(cur.line, "expression nested too deeply");
  ASSIGN_OR_RETURN(Expr expr, ParseCommand(cur, depth));
  if (expr.kind == Expr::Kind::kCall) RETURN_IF_ERROR(CheckArity(expr, cur.line));
  while (const Token* t = cur.peek()) {
    if (t->kind != Token::Kind::kPipe) break;
    cur.next();
    const Token* f = cur.peek();
    if (f == nullptr || f->kind != Token::Kind::kIdent || FindFunc(f->text) == nullptr) {
      return Error(cur.line, "a function must follow \"|\"");
    }
    ASSIGN_OR_RETURN(Expr call, ParseCommand(cur, depth));
    call.args.push_back(std::move(expr));
    RETURN_IF_ERROR(CheckArity(call, cur.line));
    expr = std::move(call);
  }
  return expr;
}

// A function name starts a call that takes operands until "|", ")" or the end. Anything else is a
// single operand, after which only "|" or ")" may come, so values take no arguments.
Result<Expr> Parser::ParseCommand(Cursor& cur, int depth) {
  const Token* t = cur.peek();
  if (t == nullptr) return Error(cur.line, "missing value");
  if (t->kind == Token::Kind::kIdent) {
    if (const FuncInfo* f = FindFunc(t->text)) {
      cur.next();
      Expr call;
      call.kind = Expr::Kind::kCall;
      call.func = f->func;
      while (const Token* a = cur.peek()) {
        if (a->kind == Token::Kind::kPipe || a->kind == Token::Kind::kRParen) break;
        ASSIGN_OR_RETURN(Expr arg, ParseOperand(cur, depth));
        call.args.push_back(std::move(arg));
      }
      return call;
    }
  }
  ASSIGN_OR_RETURN(Expr operand, ParseOperand(cur, depth));
  if (const Token* a = cur.peek()) {
    if (a->kind != Token::Kind::kPipe && a->kind != Token::Kind::kRParen) {
      return Error(cur.line, "unexpected " + Describe(*a) + " after a value");
    }
  }
  return operand;
}

Result<Expr> Parser::ParseOperand(Cursor& cur, int depth) {
  const Token* t = cur.peek();
  if (t == nullptr) return Error(cur.line, "missing value");
  const Token& tok = cur.next();
  Expr e;
  switch (tok.kind) {
    case Token::Kind::kDot:
      e.kind = Expr::Kind::kDot;
      return e;
    case Token::Kind::kField:
      // An attached field is only valid right after a parenthesised value, and the kLParen case
      // consumes it itself.
      if (tok.attached) return Error(cur.line, "unexpected " + Describe(tok));
      e.kind = Expr::Kind::kDot;
      AppendPath(tok.path, &e);
      return e;
    case Token::Kind::kVar:
      if (!IsDeclared(tok.text)) return Error(cur.line, "undefined variable " + tok.text);
      e.kind = Expr::Kind::kVar;
      e.var = tok.text;
      AppendPath(tok.path, &e);
      return e;
    case Token::Kind::kString:
    case Token::Kind::kNumber:
      e.kind = Expr::Kind::kLiteral;
      e.literal = tok.literal;
      return e;
    case Token::Kind::kIdent:
      e.kind = Expr::Kind::kLiteral;
      if (tok.text == "true" || tok.text == "false") {
        e.literal = Value(tok.text == "true");
        return e;
      }
      // "nil" leaves the literal as a default Value.
      if (tok.text == "nil") return e;
      // A function used as an argument needs parentheses, as in "eq (len .L) 0".
      if (FindFunc(tok.text) != nullptr) {
        return Error(cur.line, "function " + tok.text + " needs parentheses here: (" + tok.text + " ...)");
      }
      return Error(cur.line, "unknown function or keyword \"" + tok.text + "\"");
    case Token::Kind::kLParen: {
      ASSIGN_OR_RETURN(e, ParsePipeline(cur, depth + 1));
      const Token* close = cur.peek();
      if (close == nullptr || close->kind != Token::Kind::kRParen) {
        return Error(cur.line, "missing \")\"");
      }
      cur.next();
      // Fields after ")" apply to the inner result, as in "(index .M 0).Name"; a literal such as
      // ("a").X has no fields.
      if (const Token* field = cur.peek(); field != nullptr && field->kind == Token::Kind::kField &&
                                           field->attached) {
        if (e.kind == Expr::Kind::kLiteral) return Error(cur.line, "a literal has no fields");
        AppendPath(field->path, &e);
        cur.next();
      }
      return e;
    }
    // Tokens such as ")", ",", ":=" or "|" cannot start a value.
    default:
      return Error(cur.line, "unexpected " + Describe(tok));
  }
}

Status Parser::CheckArity(const Expr& call, int line) const {
  const FuncInfo* f = FindFunc(call.func);
  size_t n = call.args.size();
  if (f != nullptr && (n < f->min_args || n > f->max_args)) {
    // Messages read "eq takes 2 arguments, got 1", "and takes at least 1 arguments, got 0", or
    // "date takes 2 or 3 arguments, got 1".
    std::string want = f->min_args == f->max_args ? std::to_string(f->min_args)
                       : f->max_args == kMany     ? "at least " + std::to_string(f->min_args)
                                                  : std::to_string(f->min_args) + " or " +
                                                        std::to_string(f->max_args);
    return Error(line, std::string(f->name) + " takes " + want + " arguments, got " +
                           std::to_string(n));
  }
  return Status::OK();
}

}  // namespace

// The whole text is lexed before parsing starts, so a lexing error is reported even when an
// earlier part would fail to parse.
Result<std::vector<TemplateDef>> ParseFile(std::string_view file_name, std::string_view text) {
  Parser parser(file_name);
  RETURN_IF_ERROR(parser.Lex(text));
  return parser.Parse();
}

}  // namespace tarnwick::view::internal
