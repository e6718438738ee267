// Durability: failed writes and syncs (through a fault-injecting file layer)
// and a writer killed at random moments must leave a file that opens, passes
// Check and holds exactly the state of some committed transaction.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/check.h"
#include "store/file_io.h"
#include "store/store.h"
#include "store/test_util.h"

namespace tarnwick::store {
namespace {

using testing::TempDir;

// Bucket path ("data" or "data/nest3") -> key -> value, plus sequences.
struct Model {
  // Bucket path to its keys and values, plus each bucket's sequence; the defaulted equality
  // compares both maps whole.
  std::map<std::string, std::map<std::string, std::string>> buckets;
  std::map<std::string, uint64_t> sequences;
  bool operator==(const Model&) const = default;
};

// One line per bucket with its key count and sequence (0 when none), for failure messages.
std::string Describe(const Model& m) {
  std::string out;
  for (const auto& [b, kv] : m.buckets) {
    out += b + ": " + std::to_string(kv.size()) + " keys, seq " +
           std::to_string(m.sequences.count(b) ? m.sequences.at(b) : 0) + "\n";
  }
  return out;
}

// Reads the whole database into a Model (two levels of buckets).
Model ReadAll(Db& db) {
  // Descends two levels only. m.buckets[...] creates entries for empty buckets too, so an empty
  // bucket still differs from a missing one.
  Model m;
  Status s = db.View([&](Tx& tx) {
    Cursor* top = tx.NewCursor();
    for (auto t = top->First(); t; t = top->Next()) {
      std::string name(t->key);
      Bucket* b = tx.GetBucket(name);
      m.buckets[name];
      m.sequences[name] = b->Sequence();
      Cursor* c = b->NewCursor();
      for (auto i = c->First(); i; i = c->Next()) {
        if (!i->is_bucket) {
          m.buckets[name][std::string(i->key)] = std::string(i->value);
          continue;
        }
        std::string path = name + "/" + std::string(i->key);
        Bucket* n = b->GetBucket(i->key);
        m.buckets[path];
        m.sequences[path] = n->Sequence();
        Cursor* nc = n->NewCursor();
        for (auto j = nc->First(); j; j = nc->Next()) {
          m.buckets[path][std::string(j->key)] = std::string(j->value);
        }
      }
    }
    return Status::OK();
  });
  EXPECT_TRUE(s.ok()) << s.message();
  return m;
}

// The changes of transaction n, applied either to a Tx or to a Model.
struct TxWriter {
  Tx& tx;
  // Every operation creates its top-level bucket when absent, so even a Del leaves the bucket
  // behind; ModelWriter::Touch mirrors this.
  Bucket* Top(const std::string& name) { return *tx.CreateBucketIfNotExists(name); }
  Status Put(const std::string& b, const std::string& nested, const std::string& k, const std::string& v) {
    Bucket* bk = Top(b);
    if (!nested.empty()) bk = *bk->CreateBucketIfNotExists(nested);
    return bk->Put(k, v);
  }
  Status Del(const std::string& b, const std::string& k) { return Top(b)->Delete(k); }
  Status DropNested(const std::string& b, const std::string& nested) {
    Status s = Top(b)->DeleteBucket(nested);
    // A nested bucket that was never created, or was already dropped, counts as success, matching
    // ModelWriter's erase of a missing path.
    return s.message() == kErrBucketNotFound ? Status::OK() : s;
  }
  Status NextSeq(const std::string& b) { return Top(b)->NextSequence().status(); }
};

struct ModelWriter {
  Model& m;
  // Creates the bucket entry and a zero sequence, as CreateBucketIfNotExists would.
  void Touch(const std::string& path) {
    m.buckets[path];
    m.sequences[path];
  }
  Status Put(const std::string& b, const std::string& nested, const std::string& k, const std::string& v) {
    Touch(b);
    std::string path = nested.empty() ? b : b + "/" + nested;
    Touch(path);
    m.buckets[path][k] = v;
    return Status::OK();
  }
  Status Del(const std::string& b, const std::string& k) {
    Touch(b);
    m.buckets[b].erase(k);
    return Status::OK();
  }
  Status DropNested(const std::string& b, const std::string& nested) {
    Touch(b);
    m.buckets.erase(b + "/" + nested);
    m.sequences.erase(b + "/" + nested);
    return Status::OK();
  }
  Status NextSeq(const std::string& b) {
    Touch(b);
    m.sequences[b]++;
    return Status::OK();
  }
};

// Deterministic in n, so ModelAfter can replay any prefix. Every 13th value is large, e.g. n = 13
// gives the tag plus 5013 bytes; the others carry n % 60 bytes after the tag. Every 7th writes 20
// keys to nest(n % 4) and every 11th drops it, so n = 77 fills nest1 and drops it in the same
// transaction. The final Put records n for LastCommitted.
template <typename W>
Status ApplyTx(W& w, uint64_t n) {
  std::string tag = std::to_string(n);
  size_t size = n % 13 == 0 ? 5000 + n % 7000 : n % 60;
  std::string value = tag + std::string(size, static_cast<char>('a' + n % 26));
  // n = 2 writes k838, since 15838 % 1500 = 838.
  RETURN_IF_ERROR(w.Put("data", "", "k" + std::to_string(n * 7919 % 1500), value));
  RETURN_IF_ERROR(w.Put("data", "", "j" + std::to_string(n * 31 % 700), tag));
  if (n % 3 == 0) RETURN_IF_ERROR(w.Del("data", "k" + std::to_string(n * 104729 % 1500)));
  if (n % 7 == 0) {
    for (int i = 0; i < 20; i++) {
      RETURN_IF_ERROR(w.Put("data", "nest" + std::to_string(n % 4), "n" + std::to_string(i), tag));
    }
  }
  if (n % 11 == 0) RETURN_IF_ERROR(w.DropNested("data", "nest" + std::to_string(n % 4)));
  RETURN_IF_ERROR(w.NextSeq("data"));
  return w.Put("meta", "", "last", tag);
}

Model ModelAfter(uint64_t last) {
  Model m;
  ModelWriter w{m};
  // ModelWriter never fails, so the ignored status loses nothing.
  for (uint64_t n = 1; n <= last; n++) ApplyTx(w, n).IgnoreError();
  return m;
}

Status Commit(Db& db, uint64_t n) {
  return db.Update([n](Tx& tx) {
    TxWriter w{tx};
    return ApplyTx(w, n);
  });
}

// 0 when the meta bucket or its key is absent, as in a fresh file.
uint64_t LastCommitted(Db& db) {
  uint64_t last = 0;
  db.View([&](Tx& tx) {
      if (Bucket* b = tx.GetBucket("meta")) {
        if (auto v = b->Get("last")) last = std::stoull(std::string(*v));
      }
      return Status::OK();
    }).IgnoreError();
  return last;
}

void ExpectSound(const std::string& path) {
  std::vector<std::string> problems;
  ASSERT_TRUE(Check(path, &problems).ok());
  for (const auto& p : problems) ADD_FAILURE() << p;
}

// Passes calls through to the real file system, failing chosen ones.
class FaultyIo : public FileIo {
 public:
  // kWrite covers Pwrite and Pwritev, kSync Fdatasync, kGrow Fallocate.
  enum Kind { kWrite, kSync, kGrow };
  // Fails the `n`-th (0-based) next call of `kind`; a failing write first
  // writes half of its bytes, as a torn write would.
  void Arm(Kind kind, int n) {
    kind_ = kind;
    countdown_ = n;
  }
  // countdown_ -1 makes Hit return false for every call.
  void Disarm() { countdown_ = -1; }
  bool Fired() const { return fired_; }
  void ResetFired() { fired_ = false; }

  Result<int> Open(const std::string& path, int flags, int mode) override {
    return real_->Open(path, flags, mode);
  }
  Status Pread(int fd, void* buf, size_t n, uint64_t offset) override {
    return real_->Pread(fd, buf, n, offset);
  }
  Status Pwrite(int fd, const void* buf, size_t n, uint64_t offset) override {
    if (Hit(kWrite)) {
      real_->Pwrite(fd, buf, n / 2, offset).IgnoreError();
      return Status::Error("input/output error");
    }
    return real_->Pwrite(fd, buf, n, offset);
  }
  Status Pwritev(int fd, const struct iovec* iov, int count, uint64_t offset) override {
    if (Hit(kWrite)) {
      // Torn: the first half of the bytes reach the file.
      size_t half = 0;
      // E.g. iovecs of 4096, 4096 and 100 bytes: half is 4146, so all of the first and 50 bytes of
      // the second are written.
      for (int i = 0; i < count; i++) half += iov[i].iov_len;
      half /= 2;
      std::vector<struct iovec> part;
      for (int i = 0; i < count && half > 0; i++) {
        part.push_back({iov[i].iov_base, std::min(half, iov[i].iov_len)});
        half -= part.back().iov_len;
      }
      if (!part.empty()) {
        real_->Pwritev(fd, part.data(), static_cast<int>(part.size()), offset).IgnoreError();
      }
      return Status::Error("input/output error");
    }
    return real_->Pwritev(fd, iov, count, offset);
  }
  Status Fdatasync(int fd) override {
    if (Hit(kSync)) return Status::Error("input/output error");
    return real_->Fdatasync(fd);
  }
  Status Ftruncate(int fd, uint64_t size) override { return real_->Ftruncate(fd, size); }
  Status Fallocate(int fd, uint64_t offset, uint64_t len) override {
    if (Hit(kGrow)) return Status::Error("no space left on device");
    return real_->Fallocate(fd, offset, len);
  }
  Status Flock(int fd, int operation) override { return real_->Flock(fd, operation); }
  Status Close(int fd) override { return real_->Close(fd); }
  Result<uint64_t> Size(int fd) override { return real_->Size(fd); }

 private:
  // Post-decrement makes the armed call fire exactly once: Arm(kSync, 2) lets two syncs pass
  // (countdown 2, then 1), fails the third and leaves countdown at -1, which disarms.
  bool Hit(Kind kind) {
    if (countdown_ < 0 || kind != kind_) return false;
    if (countdown_-- > 0) return false;
    fired_ = true;
    return true;
  }
  FileIo* real_ = DefaultFileIo();
  Kind kind_ = kWrite;
  int countdown_ = -1;
  bool fired_ = false;
};

// For each kind, k from 0 to 7 picks which call of that kind fails, stopping early once a commit
// makes fewer such calls; each failure must leave the prior state, a dead transaction and a
// database that reopens to the same contents.
TEST(FaultTest, FailedWritesAndSyncsLeaveTheLastCommit) {
  TempDir dir;
  std::string path = dir.File("fault.db");
  FaultyIo io;
  Options opts;
  opts.io = &io;
  auto db_or = Db::Open(path, opts);
  ASSERT_TRUE(db_or.ok());
  std::unique_ptr<Db> db = std::move(db_or.value());

  uint64_t n = 0;
  std::map<int, int> failures;
  for (FaultyIo::Kind kind : {FaultyIo::kWrite, FaultyIo::kSync, FaultyIo::kGrow}) {
    for (int k = 0; k < 8; k++) {
      // Some history first, so that commits reuse free pages.
      for (int i = 0; i < 5; i++) ASSERT_TRUE(Commit(*db, ++n).ok());
      if (kind == FaultyIo::kGrow) {
        // Force growth: a value larger than all free space.
        ASSERT_TRUE(db->Update([&](Tx& tx) {
                        return (*tx.CreateBucketIfNotExists("filler"))
                            ->Put("f" + std::to_string(n), std::string(size_t{1} << 21, 'f'));
                      }).ok());
      }
      // The committed state the failed commit must leave untouched.
      Model before = ReadAll(*db);
      io.ResetFired();
      // Armed after the history commits, so k counts calls of this commit only.
      io.Arm(kind, k);
      auto tx = db->Begin(true);
      ASSERT_TRUE(tx.ok());
      TxWriter w{**tx};
      ASSERT_TRUE(ApplyTx(w, n + 1).ok());
      // 8 MiB more in the armed transaction, so its commit must grow the file.
      if (kind == FaultyIo::kGrow) {
        ASSERT_TRUE((*(*tx)->CreateBucketIfNotExists("filler"))
                        ->Put("g" + std::to_string(n), std::string(size_t{1} << 23, 'g'))
                        .ok());
      }
      Status s = (*tx)->Commit();
      io.Disarm();
      if (!io.Fired()) {
        ASSERT_TRUE(s.ok()) << s.message();
        // Past the last call of this kind in a commit; roll the counter back.
        db->Update([&](Tx& tx) { return tx.DeleteBucket("filler"); }).IgnoreError();
        // Transaction n + 1 did commit, so n stays the last committed number.
        n++;
        break;
      }
      failures[kind]++;
      ASSERT_FALSE(s.ok()) << "kind " << kind << " call " << k;
      // The failed transaction refuses further use.
      EXPECT_FALSE((*tx)->CreateBucketIfNotExists("x").ok());
      EXPECT_FALSE((*tx)->Commit().ok());
      // Drops the failed transaction before ReadAll and the next Commit start their own.
      tx->reset();
      // Nothing of it is visible, and the next transaction works.
      EXPECT_EQ(ReadAll(*db), before) << "kind " << kind << " call " << k;
      // Number n + 1 is reused, since the failed commit left no trace.
      ASSERT_TRUE(Commit(*db, ++n).ok());
      // The file on disk agrees after a reopen.
      Model now = ReadAll(*db);
      // Closed first: Check takes no lock and needs a file nobody is writing.
      ASSERT_TRUE(db->Close().ok());
      ExpectSound(path);
      db_or = Db::Open(path, opts);
      ASSERT_TRUE(db_or.ok()) << db_or.status().message();
      db = std::move(db_or.value());
      EXPECT_EQ(ReadAll(*db), now) << Describe(now);
      // Removes the filler so the next round starts without it; it is absent in rounds without
      // kGrow, hence the ignored error.
      db->Update([&](Tx& tx) { return tx.DeleteBucket("filler"); }).IgnoreError();
    }
  }
  // Each commit writes pages and the meta and syncs twice; growth adds one
  // fallocate, made durable by the data sync.
  EXPECT_GE(failures[FaultyIo::kWrite], 2);
  EXPECT_GE(failures[FaultyIo::kSync], 2);
  EXPECT_GE(failures[FaultyIo::kGrow], 1);
}

// The child process: commits transactions last+1, last+2 ... until killed.
[[noreturn]] void WriterLoop(const std::string& path) {
  // Resumes numbering at the last committed transaction, so the numbers committed across all kills
  // run without gaps and ModelAfter can rebuild the state. _exit skips the atexit handlers and
  // stdio flushes copied from the parent; codes 2 and 3 tell an open failure from a commit
  // failure.
  auto db = Db::Open(path);
  if (!db.ok()) _exit(2);
  uint64_t n = LastCommitted(**db);
  for (;;) {
    if (!Commit(**db, ++n).ok()) _exit(3);
  }
}

TEST(CrashTest, KilledWriterLeavesACommittedState) {
  TempDir dir;
  std::string path = dir.File("crash.db");
  // Fixed seed: the kill delays, 2 to 122 ms, repeat from run to run.
  std::mt19937 rng(20240601);
  constexpr int kKills = 25;
  uint64_t previous = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  // At most 25 kills, and none started after 40 seconds.
  for (int i = 0; i < kKills && std::chrono::steady_clock::now() < deadline; i++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child never returns from WriterLoop.
    if (pid == 0) WriterLoop(path);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 120000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only SIGKILL may end the writer; an exit means its open or a commit failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << WEXITSTATUS(status);

    // Checked as the kill left it, before this process opens the file.
    ExpectSound(path);
    auto db = Db::Open(path);
    ASSERT_TRUE(db.ok()) << db.status().message();
    uint64_t last = LastCommitted(**db);
    // A commit once seen must still be there after later kills.
    EXPECT_GE(last, previous) << "a committed transaction was lost";
    previous = last;
    Model want = ModelAfter(last);
    Model got = ReadAll(**db);
    // Contents must equal the replay of exactly 1..last, so a partly applied or mixed transaction
    // fails.
    ASSERT_TRUE(got == want) << "after tx " << last << "\nwant:\n"
                             << Describe(want) << "got:\n"
                             << Describe(got);
  }
  // At least one kill came after a commit.
  EXPECT_GT(previous, 0u) << "the writer never committed";
}

}  // namespace
}  // namespace tarnwick::store
