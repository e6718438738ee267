/*
 * Implements the tarndb commands on top of the store library. Run checks the command line and
 * hands off to Dump, Load, Check, Stats or Compact. Dump and Stats open the file read-only and
 * print to the given stream. Load first parses and checks the whole dump text into DumpBucket
 * records, and only then writes them in one write transaction. Compact reads the source in one
 * read transaction and writes it into a new file through CopyTarget, which splits the writes into
 * several committed transactions. Load and Compact create their destination only when nothing
 * exists at that path, and remove it through Discard on any error after it was opened.
 */
#include "tools/tarndb/tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

#include "store/check.h"
#include "store/store.h"
#include "tarndb/tarndb.h"

namespace tarnwick::tool {
namespace {

using store::Bucket;
using store::Cursor;
using store::Tx;

// Dump output is written in chunks of about this size.
constexpr size_t kDumpFlushBytes = 1 << 20;

constexpr char kHexDigits[] = "0123456789abcdef";

// Grows the string once, then writes two digits per byte, high nibble first, so byte 0xA5 appends
// "a5". The output is always lower case.
void AppendHex(std::string* out, std::string_view bytes) {
  size_t at = out->size();
  out->resize(at + bytes.size() * 2);
  for (unsigned char c : bytes) {
    (*out)[at++] = kHexDigits[c >> 4];
    (*out)[at++] = kHexDigits[c & 0x0F];
  }
}

std::string Hex(std::string_view bytes) {
  std::string out;
  AppendHex(&out, bytes);
  return out;
}

// Returns -1 for any character that is not a hex digit. Both letter cases are accepted, which is
// why Load reads upper-case dumps.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rejects odd lengths up front, so "6" fails. An empty input yields an empty string, which callers
// test for separately. Each pair becomes one byte, so "7A" gives 0x7a.
std::optional<std::string> ParseHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// An empty result from DS2b is taken as a rejection. The tests expect "-1" and
// 18446744073709551616 to be refused here.
std::optional<uint64_t> ParseDecimal(std::string_view text) {
  std::string bytes = tarndb::DS2b(text);
  if (bytes.empty()) return std::nullopt;
  return tarndb::B2i(bytes);
}

// Splits on every single space, not on runs of spaces: "B  0" gives "B", "" and "0", and a
// trailing space as in "K 00 " gives an empty last field. The result always has at least one
// field, even for an empty line, so callers may read the first field without a size check.
std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t blank = line.find(' ', start);
    if (blank == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat is used rather than stat, so a dangling symbolic link also counts as existing and is
  // never replaced.
  return lstat(path.c_str(), &st) == 0;
}

Result<std::unique_ptr<store::Db>> OpenReadOnly(const std::string& path) {
  store::Options options;
  options.read_only = true;
  return store::Db::Open(path, options);
}

// Opens a new file that must not exist yet.
Result<std::unique_ptr<store::Db>> CreateNew(const std::string& path) {
  if (Exists(path)) return Status::Error(path + " already exists");
  return store::Db::Open(path);
}

// Closes and removes a file made by a failed command; returns `failure`.
Status Discard(std::unique_ptr<store::Db> db, const std::string& path, Status failure) {
  // The close result is ignored so that the caller gets the original failure back. The file is
  // unlinked only after it has been closed.
  db->Close().IgnoreError();
  unlink(path.c_str());
  return failure;
}

// ---- Dump ------------------------------------------------------------------

struct DumpEntry {
  std::string key;
  std::string value;
  // Marks an N line; such entries keep an empty value.
  bool nested = false;
};

// One B line together with the K and N lines that followed it, in input order.
struct DumpBucket {
  std::string name;
  uint64_t sequence = 0;
  std::vector<DumpEntry> entries;
};

Status LineError(size_t line_no, std::string_view what) {
  return Status::Error("line " + std::to_string(line_no) + ": " + std::string(what));
}

// Parses a whole dump; every line is checked before anything is written.
Result<std::vector<DumpBucket>> ParseDump(std::istream& in) {
  std::vector<DumpBucket> buckets;
  std::string line;
  size_t line_no = 0;
  // std::getline also returns a final line that has no line feed, so a missing last newline is
  // accepted. A carriage return stays in the last field and then fails hex parsing.
  while (std::getline(in, line)) {
    ++line_no;
    std::vector<std::string_view> f = SplitBlanks(line);
    // f[0] always exists because SplitBlanks returns at least one field. An empty line has kind ""
    // and is reported as an unknown kind.
    std::string_view kind = f[0];
    if (kind == "B") {
      if (f.size() != 3) return LineError(line_no, "a bucket line is \"B <name hex> <sequence>\"");
      std::optional<std::string> name = ParseHex(f[1]);
      if (!name) return LineError(line_no, "bucket name is not hex");
      if (name->empty()) return LineError(line_no, "bucket name is empty");
      if (name->size() > store::kMaxKeySize) return LineError(line_no, "bucket name too large");
      std::optional<uint64_t> seq = ParseDecimal(f[2]);
      if (!seq) return LineError(line_no, "sequence is not a decimal unsigned 64-bit number");
      // std::string compares bytes as unsigned values, so a name starting with byte ff sorts after
      // one starting with 1e. Equal names are rejected as repeats.
      if (!buckets.empty() && *name <= buckets.back().name) {
        return LineError(line_no, "buckets must be in ascending name order without repeats");
      }
      buckets.push_back(DumpBucket{std::move(*name), *seq, {}});
    } else if (kind == "K" || kind == "N") {
      bool nested = kind == "N";
      if (f.size() != (nested ? 2u : 3u)) {
        return LineError(line_no, nested ? "a nested bucket line is \"N <key hex>\""
                                         : "an entry line is \"K <key hex> <value hex>\"");
      }
      if (buckets.empty()) return LineError(line_no, "entry before the first bucket line");
      std::optional<std::string> key = ParseHex(f[1]);
      if (!key) return LineError(line_no, "key is not hex");
      if (key->empty()) return LineError(line_no, "key is empty");
      if (key->size() > store::kMaxKeySize) return LineError(line_no, "key too large");
      std::optional<std::string> value;
      if (!nested) {
        value = ParseHex(f[2]);
        if (!value) return LineError(line_no, "value is not hex");
        if (value->size() > store::kMaxValueSize) return LineError(line_no, "value too large");
      }
      std::vector<DumpEntry>& entries = buckets.back().entries;
      // K and N lines share one ordering within a bucket, so a nested bucket key can neither equal
      // nor precede the key before it.
      if (!entries.empty() && *key <= entries.back().key) {
        return LineError(line_no, "keys must be in ascending order without repeats");
      }
      entries.push_back(DumpEntry{std::move(*key), value ? std::move(*value) : "", nested});
    } else {
      return LineError(line_no, "unknown line kind (expected B, K or N)");
    }
  }
  // Only a hard stream error is reported here; reaching end of input simply ends the loop.
  if (in.bad()) return Status::Error("reading the dump failed");
  return buckets;
}

// ---- Compact ---------------------------------------------------------------

// The destination side of a compaction: one write transaction at a time,
// committed whenever kCompactTxBytes have been copied into it.
class CopyTarget {
 public:
  explicit CopyTarget(store::Db* db) : db_(db) {}

  Status Begin() {
    // Each Begin replaces tx_ and increments generation_. That counter is how CopyBucket notices
    // that Bucket pointers from the previous transaction can no longer be used.
    ASSIGN_OR_RETURN(tx_, db_->Begin(true));
    pending_ = 0;
    ++generation_;
    return Status::OK();
  }
  Status Commit() { return tx_->Commit(); }

  // The bucket at `path` (top-level name, then nested names) in the
  // current transaction.
  Result<Bucket*> Resolve(const std::vector<std::string>& path) {
    // Walks down from the top level of the current transaction on every call, so the pointer it
    // returns is valid after a commit. path must not be empty, since front() is read.
    Bucket* b = tx_->GetBucket(path.front());
    for (size_t i = 1; b != nullptr && i < path.size(); ++i) b = b->GetBucket(path[i]);
    if (b == nullptr) return Status::Error(store::kErrBucketNotFound);
    return b;
  }

  // Counts `bytes` copied; starts a new transaction when enough are pending.
  Status Account(size_t bytes) {
    // Only the key and value bytes of Put entries are counted; creating buckets adds nothing. With
    // kCompactTxBytes at 64 MiB, 70 MiB of entries cause one intermediate commit, and CopyAll
    // commits the final transaction.
    pending_ += bytes;
    if (pending_ < kCompactTxBytes) return Status::OK();
    RETURN_IF_ERROR(Commit());
    return Begin();
  }

  Tx& tx() { return *tx_; }
  uint64_t generation() const { return generation_; }

 private:
  store::Db* db_;
  std::unique_ptr<Tx> tx_;
  size_t pending_ = 0;
  uint64_t generation_ = 0;
};

// Copies the contents of `src` into the existing destination bucket at `path`.
Status CopyBucket(Bucket* src, const std::vector<std::string>& path, CopyTarget* target) {
  // The destination bucket must already exist; callers create it just before calling.
  ASSIGN_OR_RETURN(Bucket * dst, target->Resolve(path));
  RETURN_IF_ERROR(dst->SetSequence(src->Sequence()));
  Cursor* c = src->NewCursor();
  for (auto it = c->First(); it; it = c->Next()) {
    // Read before the entry is copied, so a commit inside Account, or inside the recursive copy of
    // a nested bucket, is detected afterwards.
    uint64_t generation = target->generation();
    if (it->is_bucket) {
      Bucket* nested = src->GetBucket(it->key);
      if (nested == nullptr) return Status::Error(store::kErrIncompatibleValue);
      // The nested bucket is created in dst before the recursion, because the recursive call finds
      // it by path.
      RETURN_IF_ERROR(dst->CreateBucket(it->key).status());
      std::vector<std::string> nested_path = path;
      // The path grows by one name per nesting level, so the recursion depth follows the nesting
      // depth of the source.
      nested_path.emplace_back(it->key);
      RETURN_IF_ERROR(CopyBucket(nested, nested_path, target));
    } else {
      RETURN_IF_ERROR(dst->Put(it->key, it->value));
      RETURN_IF_ERROR(target->Account(it->key.size() + it->value.size()));
    }
    // A commit in between ends the transaction that `dst` belonged to.
    if (target->generation() != generation) {
      ASSIGN_OR_RETURN(dst, target->Resolve(path));
    }
  }
  return Status::OK();
}

Status CopyAll(Tx& src, CopyTarget* target) {
  // The first transaction starts here. Whatever transaction is open after the last bucket is
  // committed at the end, so even an empty source ends with one commit.
  RETURN_IF_ERROR(target->Begin());
  Cursor* top = src.NewCursor();
  for (auto it = top->First(); it; it = top->Next()) {
    // Every top-level key must be a bucket, the same rule Dump applies.
    Bucket* b = it->is_bucket ? src.GetBucket(it->key) : nullptr;
    if (b == nullptr) return Status::Error("top-level key " + Hex(it->key) + " is not a bucket");
    RETURN_IF_ERROR(target->tx().CreateBucket(it->key).status());
    RETURN_IF_ERROR(CopyBucket(b, {std::string(it->key)}, target));
  }
  return target->Commit();
}

}  // namespace

Status Dump(const std::string& path, std::ostream& out) {
  ASSIGN_OR_RETURN(std::unique_ptr<store::Db> db, OpenReadOnly(path));
  std::string buf;
  // Output is gathered in buf and written once it reaches kDumpFlushBytes, checked after each
  // entry line. A single long line can exceed the reserved space, in which case the string simply
  // grows.
  buf.reserve(kDumpFlushBytes + 1024);
  auto flush = [&] {
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.clear();
  };
  Status st = db->View([&](Tx& tx) -> Status {
    Cursor* top = tx.NewCursor();
    for (auto it = top->First(); it; it = top->Next()) {
      Bucket* b = it->is_bucket ? tx.GetBucket(it->key) : nullptr;
      if (b == nullptr) return Status::Error("top-level key " + Hex(it->key) + " is not a bucket");
      buf += "B ";
      AppendHex(&buf, it->key);
      buf += ' ';
      buf += std::to_string(b->Sequence());
      buf += '\n';
      Cursor* c = b->NewCursor();
      for (auto e = c->First(); e; e = c->Next()) {
        // Nested buckets are listed by key only; their contents are never walked.
        if (e->is_bucket) {
          buf += "N ";
          AppendHex(&buf, e->key);
        } else {
          buf += "K ";
          AppendHex(&buf, e->key);
          buf += ' ';
          AppendHex(&buf, e->value);
        }
        buf += '\n';
        if (buf.size() >= kDumpFlushBytes) flush();
      }
    }
    return Status::OK();
  });
  // Runs even when View failed, so lines built before the error are still written to out.
  flush();
  Status closed = db->Close();
  // The View status takes precedence over the Close status when both fail.
  RETURN_IF_ERROR(st);
  RETURN_IF_ERROR(closed);
  out.flush();
  // A failure set by any earlier write also shows here, because the stream's failure state
  // persists.
  if (!out) return Status::Error("write failed");
  return Status::OK();
}

Status Load(const std::string& path, std::istream& in) {
  // Checked before parsing, so an existing file is reported even when the dump is also malformed.
  // CreateNew checks again.
  if (Exists(path)) return Status::Error(path + " already exists");
  // Parsing finishes before the file is created, so a malformed dump leaves nothing on disk.
  ASSIGN_OR_RETURN(std::vector<DumpBucket> buckets, ParseDump(in));
  ASSIGN_OR_RETURN(std::unique_ptr<store::Db> db, CreateNew(path));
  // All buckets go into one Update, so the file either receives the whole dump or is discarded.
  Status st = db->Update([&](Tx& tx) -> Status {
    for (const DumpBucket& bucket : buckets) {
      ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket(bucket.name));
      RETURN_IF_ERROR(b->SetSequence(bucket.sequence));
      for (const DumpEntry& e : bucket.entries) {
        if (e.nested) {
          // A nested bucket from an N line is created empty, since the dump carries no contents
          // for it.
          RETURN_IF_ERROR(b->CreateBucket(e.key).status());
        } else {
          RETURN_IF_ERROR(b->Put(e.key, e.value));
        }
      }
    }
    return Status::OK();
  });
  if (!st.ok()) return Discard(std::move(db), path, st);
  return db->Close();
}

Status Check(const std::string& path, std::vector<std::string>* problems) {
  return store::Check(path, problems);
}

Status Stats(const std::string& path, std::ostream& out) {
  ASSIGN_OR_RETURN(store::FileStats s, store::GetFileStats(path));
  auto line = [&](std::string_view label, uint64_t value) {
    out << label << ": " << value << "\n";
  };
  line("page size", s.page_size);
  line("file bytes", s.file_size);
  line("txid", s.txid);
  line("pages in use", s.high_water);
  line("branch pages", s.branch_pages);
  line("leaf pages", s.leaf_pages);
  line("overflow pages", s.overflow_pages);
  line("freelist pages", s.freelist_pages);
  line("free pages", s.free_pages);
  // Cast so that depth can go through the same uint64_t printing lambda as the other counters.
  line("depth", static_cast<uint64_t>(s.depth));
  out << "buckets: " << s.buckets.size() << "\n";
  for (const store::BucketUsage& b : s.buckets) {
    // Bucket names are printed as hex, because they may hold any bytes.
    out << "  " << Hex(b.name) << " keys " << b.keys << " bytes " << b.bytes << " pages "
        << b.pages << (b.is_inline ? " inline" : "") << "\n";
  }
  out.flush();
  if (!out) return Status::Error("write failed");
  return Status::OK();
}

Status Compact(const std::string& src, const std::string& dst) {
  ASSIGN_OR_RETURN(std::unique_ptr<store::Db> from, OpenReadOnly(src));
  auto to = CreateNew(dst);
  if (!to.ok()) {
    // The source is closed before returning when the destination cannot be created, for example
    // because it already exists.
    from->Close().IgnoreError();
    return to.status();
  }
  CopyTarget target(to->get());
  // One read transaction on the source spans the whole copy, while the destination commits several
  // times inside it.
  Status st = from->View([&](Tx& tx) { return CopyAll(tx, &target); });
  from->Close().IgnoreError();
  // Intermediate commits may already be in dst, so the whole file is removed rather than rolled
  // back.
  if (!st.ok()) return Discard(std::move(*to), dst, st);
  return (*to)->Close();
}

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  auto usage = [&] {
    err << kUsage;
    return kExitUsage;
  };
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  // The count includes the command itself: compact takes two paths, every other command takes one.
  const size_t want = cmd == "compact" ? 3 : 2;
  if (cmd != "check" && cmd != "dump" && cmd != "load" && cmd != "stats" && cmd != "compact") {
    return usage();
  }
  if (args.size() != want) return usage();

  // Errors print as "tarndb <cmd>: <message>" and give kExitFailure.
  auto fail = [&](const Status& st) {
    err << "tarndb " << cmd << ": " << st.message() << "\n";
    return kExitFailure;
  };
  if (cmd == "check") {
    std::vector<std::string> problems;
    Status st = Check(args[1], &problems);
    if (!st.ok()) return fail(st);
    if (problems.empty()) {
      out << "ok\n";
      return kExitOk;
    }
    // Problems go to out, not err, and still make the exit status a failure.
    for (const std::string& p : problems) out << p << "\n";
    return kExitFailure;
  }
  Status st;
  // Exactly one of these tests matches, because cmd was validated above.
  if (cmd == "dump") st = Dump(args[1], out);
  if (cmd == "load") st = Load(args[1], in);
  if (cmd == "stats") st = Stats(args[1], out);
  if (cmd == "compact") st = Compact(args[1], args[2]);
  return st.ok() ? kExitOk : fail(st);
}

}  // namespace tarnwick::tool
