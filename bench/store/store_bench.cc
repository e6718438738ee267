// store_bench: the collection layer's workloads on the store engine and on
// LMDB, on a real disk file, each operation one transaction.
//
//   W1  single Hset commits of ~600-byte values
//   W2  keys written by Hmset in batches
//   W3  single Zset updates of random members of a large sorted set
//   W4  random Hget on the record hash
//   W5  Hmget of 20 random keys
//   W6  Zrscan pages of 20 from random positions
//   W7  2 reader threads doing W4 while one writer does W1, for some seconds
//   disk floor: one small write plus two fdatasyncs (and a two-write variant)
//
// After the runs it prints a table: time per workload on both engines, the
// ratio, and the targets. Own flags (before Google Benchmark's flags):
//   --scale=F        multiply every operation count by F (0.01 for a quick check)
//   --w7_seconds=N   length of W7 (default 10)
//   --dir=PATH       parent folder of the temporary files (default /work or /tmp)
#include <fcntl.h>
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarndb/tarndb.h"

namespace tarnwick::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarndb::I2b;
using tarndb::Reply;

// Full-size counts; --scale multiplies them.
constexpr uint64_t kW1Ops = 20000;
// At full scale W2 writes this many keys, and W4, W5 and W7 first load the same count of records
// untimed, so every id from 1 to N(kRecords) exists when they read.
constexpr uint64_t kRecords = 200000;  // W2 keys, the hash behind W4, W5, W7
// LoadRecords and LoadTimeline send one Hmset or Zmset after this many pairs (2000 strings), plus
// one for the remainder. At full scale W2 is therefore 200 transactions of 1000 keys each.
constexpr uint64_t kW2Batch = 1000;
constexpr uint64_t kW3Ops = 20000;
constexpr uint64_t kZsetMembers = 200000;  // the sorted set behind W3, W6
constexpr uint64_t kW4Ops = 1000000;
constexpr uint64_t kW5Ops = 200000;
constexpr uint64_t kW5Keys = 20;
constexpr uint64_t kW6Ops = 200000;
// W6 asks for this many pairs per page. Its check expects min(20, id - 1) pairs, because only
// lower ids lie below the starting position.
constexpr int kW6Page = 20;
constexpr uint64_t kFloorOps = 5000;
// RandomGets aborts if a returned value differs from this length, so changing it changes what
// counts as a correct read.
constexpr size_t kValueSize = 600;
// Used to start the reader threads and also to turn W7's wall time into seconds per reader thread.
constexpr int kW7Readers = 2;
// LMDB's map must hold the largest workload file.
constexpr size_t kLmdbMapSize = size_t{16} << 30;

// LmdbEngine opens named databases only for these three names, so calling it with any other name
// throws from the map lookup in Dbi.
constexpr std::string_view kRecordHash = "article";
constexpr std::string_view kWriteHash = "user";
constexpr std::string_view kTimeline = "article_timeline";

// Filled by ParseFlags and passed by const reference to every workload.
struct Config {
  double scale = 1.0;
  int w7_seconds = 10;
  std::string dir;

  // Scales a full-size count, truncating and never going below 1. For example, with scale 0.01,
  // 20000 becomes 200, and a full count of 50 becomes 0.5, which truncates to 0 and is clamped to
  // 1. kW5Keys and kW6Page are not passed through it.
  uint64_t N(uint64_t full) const {
    return std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(full) * scale));
  }
};

// A ~600-byte record value whose first 8 bytes differ per id.
std::string Value(uint64_t id) {
  // Guarantees room for the 8-byte id prefix and a patterned tail.
  static_assert(kValueSize > 16);
  std::string v(kValueSize, 'x');
  std::string idb = I2b(id);
  // Copies the first 8 bytes of I2b(id), so values for different ids differ at the start.
  std::memcpy(v.data(), idb.data(), 8);
  // Fills the tail with a letter pattern that depends on both id and position. For example, with
  // id 1 and i 8, (7 + 8) % 26 is 15, which gives 'p'.
  for (size_t i = 8; i < kValueSize; ++i) v[i] = static_cast<char>('a' + (id * 7 + i) % 26);
  return v;
}

// ---- Engines -------------------------------------------------------------------

// The operations the workloads use, with the collection layer's semantics.
class Engine {
 public:
  // Workspace owns engines through a unique_ptr<Engine>, so deletion goes through this virtual
  // destructor.
  virtual ~Engine() = default;
  virtual void Hset(std::string_view name, std::string_view key, std::string_view value) = 0;
  // kvs is flat, alternating key and value. A trailing unpaired element is ignored by the LMDB
  // version.
  virtual void Hmset(std::string_view name, const std::vector<std::string>& kvs) = 0;
  virtual Reply Hget(std::string_view name, std::string_view key) = 0;
  virtual Reply Hmget(std::string_view name, const std::vector<std::string>& keys) = 0;
  virtual void Zset(std::string_view name, std::string_view member, uint64_t score) = 0;
  // kvs alternates member and already-encoded score bytes, as LoadTimeline builds them.
  virtual void Zmset(std::string_view name, const std::vector<std::string>& kvs) = 0;
  // Walks backward from the position (score_start, key_start) and returns up to limit pairs, each
  // as member then 8-byte score.
  virtual Reply Zrscan(std::string_view name, std::string_view key_start,
                       std::string_view score_start, int limit) = 0;
};

// Any failed store write ends the whole process rather than only skipping the benchmark.
void Check(const Status& st, const char* what) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, st.message().c_str());
    std::abort();
  }
}

// Passes writes through Check and returns read replies unchanged, leaving their validation to the
// workloads.
class TarnEngine : public Engine {
 public:
  explicit TarnEngine(const std::string& dir) {
    auto db = tarndb::DB::Open(dir + "/bench.db");
    Check(db.status(), "open");
    db_ = std::move(db).value();
  }
  // Errors from closing are ignored, because a destructor has no way to report them.
  ~TarnEngine() override { db_->Close().IgnoreError(); }
  void Hset(std::string_view name, std::string_view key, std::string_view value) override {
    Check(db_->Hset(name, key, value), "Hset");
  }
  void Hmset(std::string_view name, const std::vector<std::string>& kvs) override {
    Check(db_->Hmset(name, kvs), "Hmset");
  }
  Reply Hget(std::string_view name, std::string_view key) override { return db_->Hget(name, key); }
  Reply Hmget(std::string_view name, const std::vector<std::string>& keys) override {
    return db_->Hmget(name, keys);
  }
  void Zset(std::string_view name, std::string_view member, uint64_t score) override {
    Check(db_->Zset(name, member, score), "Zset");
  }
  void Zmset(std::string_view name, const std::vector<std::string>& kvs) override {
    Check(db_->Zmset(name, kvs), "Zmset");
  }
  Reply Zrscan(std::string_view name, std::string_view key_start, std::string_view score_start,
               int limit) override {
    return db_->Zrscan(name, key_start, score_start, limit);
  }

 private:
  std::unique_ptr<tarndb::DB> db_;
};

void LmdbCheck(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "lmdb %s: %s\n", what, mdb_strerror(rc));
    std::abort();
  }
}

// The const_cast exists only because MDB_val holds a non-const pointer. The viewed buffer must
// outlive the LMDB call that receives it.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
// The view points into LMDB's memory map and is valid only until its transaction ends.
std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

// LMDB with one named database per bucket of the collection layer, default
// (durable) commits. The databases are opened once at start, so the handle
// map is read-only afterwards and shared by all threads.
class LmdbEngine : public Engine {
 public:
  explicit LmdbEngine(const std::string& dir) {
    LmdbCheck(mdb_env_create(&env_), "env_create");
    // Room for 16 named databases; the constructor opens four.
    LmdbCheck(mdb_env_set_maxdbs(env_, 16), "set_maxdbs");
    LmdbCheck(mdb_env_set_mapsize(env_, kLmdbMapSize), "set_mapsize");
    // 64 reader slots are more than W7's threads need at once.
    LmdbCheck(mdb_env_set_maxreaders(env_, 64), "set_maxreaders");
    // MDB_NOSUBDIR makes the path a single data file (plus LMDB's lock file) inside the workspace
    // folder, not a folder of its own.
    LmdbCheck(mdb_env_open(env_, (dir + "/bench.mdb").c_str(), MDB_NOSUBDIR, 0600), "env_open");
    MDB_txn* txn;
    LmdbCheck(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    // Each database name is the prefix character followed by the bucket name, the same key Dbi
    // builds later. All four are created in this one write transaction, and it is committed before
    // any workload runs.
    for (std::string_view hash : {kRecordHash, kWriteHash}) Open(txn, tarndb::kHashPrefix, hash);
    Open(txn, tarndb::kZetScorePrefix, kTimeline);
    Open(txn, tarndb::kZetKeyPrefix, kTimeline);
    LmdbCheck(mdb_txn_commit(txn), "commit");
  }
  ~LmdbEngine() override { mdb_env_close(env_); }

  void Hset(std::string_view name, std::string_view key, std::string_view value) override {
    MDB_dbi dbi = Dbi(tarndb::kHashPrefix, name);
    // One durable write transaction per call, matching "each operation one transaction".
    Write([&](MDB_txn* txn) { Put(txn, dbi, key, value); });
  }
  void Hmset(std::string_view name, const std::vector<std::string>& kvs) override {
    MDB_dbi dbi = Dbi(tarndb::kHashPrefix, name);
    Write([&](MDB_txn* txn) {
      // The whole batch shares one transaction and one commit; only the i + 1 < size bound keeps
      // an odd count from reading past the end.
      for (size_t i = 0; i + 1 < kvs.size(); i += 2) Put(txn, dbi, kvs[i], kvs[i + 1]);
    });
  }
  Reply Hget(std::string_view name, std::string_view key) override {
    MDB_dbi dbi = Dbi(tarndb::kHashPrefix, name);
    Reply r;
    // The lambda fills r by reference while the read transaction is still open, since v points
    // into the map.
    Read([&](MDB_txn* txn) {
      MDB_val k = Val(key), v;
      if (mdb_get(txn, dbi, &k, &v) == 0) {
        r.Data.emplace_back(View(v));
        r.State = tarndb::kStateOk;
      } else {
        // A missing key sets kStateKeyNotFound with no data, which RandomGets treats as fatal.
        r.State = tarndb::kStateKeyNotFound;
      }
    });
    return r;
  }
  Reply Hmget(std::string_view name, const std::vector<std::string>& keys) override {
    MDB_dbi dbi = Dbi(tarndb::kHashPrefix, name);
    Reply r;
    Read([&](MDB_txn* txn) {
      r.Data.reserve(keys.size() * 2);
      // Missing keys are skipped rather than reported, so a reply can hold fewer pairs than keys
      // requested. If none are found, State stays as the default Reply leaves it.
      for (const std::string& key : keys) {
        MDB_val k = Val(key), v;
        if (mdb_get(txn, dbi, &k, &v) == 0) {
          r.Data.emplace_back(std::string_view(key));
          r.Data.emplace_back(View(v));
        }
      }
      if (!r.Data.empty()) r.State = tarndb::kStateOk;
    });
    return r;
  }
  void Zset(std::string_view name, std::string_view member, uint64_t score) override {
    // kdbi holds the ordering index, with keys of score bytes followed by member and empty values.
    // sdbi maps each member to its current score.
    MDB_dbi kdbi = Dbi(tarndb::kZetKeyPrefix, name);
    MDB_dbi sdbi = Dbi(tarndb::kZetScorePrefix, name);
    // The score is encoded once, outside the transaction.
    std::string sb = I2b(score);
    Write([&](MDB_txn* txn) { ZsetIn(txn, kdbi, sdbi, member, sb); });
  }
  void Zmset(std::string_view name, const std::vector<std::string>& kvs) override {
    MDB_dbi kdbi = Dbi(tarndb::kZetKeyPrefix, name);
    MDB_dbi sdbi = Dbi(tarndb::kZetScorePrefix, name);
    Write([&](MDB_txn* txn) {
      for (size_t i = 0; i + 1 < kvs.size(); i += 2) ZsetIn(txn, kdbi, sdbi, kvs[i], kvs[i + 1]);
    });
  }
  Reply Zrscan(std::string_view name, std::string_view key_start, std::string_view score_start,
               int limit) override {
    MDB_dbi kdbi = Dbi(tarndb::kZetKeyPrefix, name);
    // An empty score start becomes eight 0xff bytes, and an empty key start a single 0xff byte, so
    // with neither given the scan starts from the top of the index.
    std::string full(score_start.empty() ? std::string(8, '\xff') : std::string(score_start));
    full += key_start.empty() ? std::string_view("\xff", 1) : key_start;
    Reply r;
    Read([&](MDB_txn* txn) {
      MDB_cursor* c;
      LmdbCheck(mdb_cursor_open(txn, kdbi, &c), "cursor_open");
      MDB_val k = Val(full), v;
      // MDB_SET_RANGE finds the first key at or above the seek key. Stepping back once from there,
      // or going to the last key when none is that large, lands on the greatest key below it.
      int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
      rc = mdb_cursor_get(c, &k, &v, rc == 0 ? MDB_PREV : MDB_LAST);
      int pairs = 0;
      // The loop walks downward with MDB_PREV. A skipped key still advances, because continue runs
      // the loop's step.
      for (; rc == 0 && pairs < limit; rc = mdb_cursor_get(c, &k, &v, MDB_PREV)) {
        std::string_view key = View(k);
        // Only keys at least 8 bytes long and strictly below the seek key are returned. The split
        // then takes the first 8 bytes as the score and the rest as the member.
        if (key.size() < 8 || !(key < std::string_view(full))) continue;
        r.Data.emplace_back(key.substr(8));
        r.Data.emplace_back(key.substr(0, 8));
        ++pairs;
      }
      if (pairs > 0) r.State = tarndb::kStateOk;
      // The cursor is closed inside the lambda, before Read aborts the transaction.
      mdb_cursor_close(c);
    });
    return r;
  }

 private:
  // MDB_CREATE makes the database if the file lacks it. The handle is kept under the same prefixed
  // name that Dbi looks up.
  void Open(MDB_txn* txn, char prefix, std::string_view name) {
    std::string full = std::string(1, prefix) + std::string(name);
    MDB_dbi dbi;
    LmdbCheck(mdb_dbi_open(txn, full.c_str(), MDB_CREATE, &dbi), "dbi_open");
    dbis_[full] = dbi;
  }
  // map::at throws for a name the constructor did not open, instead of inserting an empty entry.
  MDB_dbi Dbi(char prefix, std::string_view name) const {
    return dbis_.at(std::string(1, prefix) + std::string(name));
  }
  // Opens a write transaction, runs fn and commits with the environment's default flags. A failure
  // inside fn aborts the process, so no transaction is left open.
  template <typename Fn>
  void Write(Fn fn) {
    MDB_txn* txn;
    LmdbCheck(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    fn(txn);
    LmdbCheck(mdb_txn_commit(txn), "commit");
  }
  // Read-only transactions are aborted rather than committed, since there is nothing to save.
  // Anything fn leaves pointing into the map is invalid afterwards.
  template <typename Fn>
  void Read(Fn fn) {
    MDB_txn* txn;
    LmdbCheck(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    fn(txn);
    mdb_txn_abort(txn);
  }
  static void Put(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view value) {
    MDB_val k = Val(key), v = Val(value);
    // Flags 0 let a put overwrite an existing key, which Hset and Zset rely on.
    LmdbCheck(mdb_put(txn, dbi, &k, &v, 0), "put");
  }
  // Updates a member in both databases within the caller's transaction. For example, if m has
  // score A and is set to B, this adds B+m to the index, maps m to B and deletes A+m. If the score
  // is unchanged, nothing is written, and a new member needs no delete.
  static void ZsetIn(MDB_txn* txn, MDB_dbi kdbi, MDB_dbi sdbi, std::string_view member,
                     std::string_view score) {
    MDB_val k = Val(member), v;
    std::string old;
    bool had = mdb_get(txn, sdbi, &k, &v) == 0;
    if (had) old = std::string(View(v));
    if (had && old == score) return;
    Put(txn, kdbi, std::string(score) + std::string(member), "");
    Put(txn, sdbi, member, score);
    if (had) {
      std::string idx = old + std::string(member);
      MDB_val ik = Val(idx);
      LmdbCheck(mdb_del(txn, kdbi, &ik, nullptr), "del");
    }
  }

  MDB_env* env_ = nullptr;
  // Written only in the constructor and only read afterwards, which lets W7's threads share it
  // without a lock.
  std::map<std::string, MDB_dbi> dbis_;
};

// ---- Workloads ---------------------------------------------------------------------

enum class Kind { kTarn, kLmdb };
// The returned name is used as the results key, the folder name part and the benchmark name
// suffix.
const char* KindName(Kind k) { return k == Kind::kTarn ? "tarndb" : "lmdb"; }

// A fresh folder holding one engine's file; removed with the object.
class Workspace {
 public:
  Workspace(const Config& config, Kind kind) {
    std::string tmpl = config.dir + "/store_bench." + KindName(kind) + ".XXXXXX";
    // mkdtemp replaces the XXXXXX in the buffer in place, for example store_bench.lmdb.XXXXXX
    // under the configured folder, so each run starts on an empty store.
    dir_ = mkdtemp(tmpl.data());
    if (kind == Kind::kTarn) {
      engine_ = std::make_unique<TarnEngine>(dir_);
    } else {
      engine_ = std::make_unique<LmdbEngine>(dir_);
    }
  }
  ~Workspace() {
    // The engine is closed first so its files are no longer open when the folder is removed.
    // Removal errors are ignored.
    engine_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Engine& engine() { return *engine_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<Engine> engine_;
};

// Writes ids 1..records with keys I2b(id) and values Value(id). For example, 2500 records go out
// as three Hmset calls of 1000, 1000 and 500 pairs, and 0 records make no call.
void LoadRecords(Engine& e, uint64_t records) {
  std::vector<std::string> kvs;
  for (uint64_t id = 1; id <= records; ++id) {
    kvs.push_back(I2b(id));
    kvs.push_back(Value(id));
    if (kvs.size() == 2 * kW2Batch || id == records) {
      e.Hmset(kRecordHash, kvs);
      kvs.clear();
    }
  }
}

void LoadTimeline(Engine& e, uint64_t members) {
  std::vector<std::string> kvs;
  for (uint64_t id = 1; id <= members; ++id) {
    kvs.push_back(I2b(id));
    // Scores rise with id: id 1 gets 1500000003 and id 200000 gets 1500600000, so timeline order
    // follows id order.
    kvs.push_back(I2b(1500000000 + id * 3));
    if (kvs.size() == 2 * kW2Batch || id == members) {
      e.Zmset(kTimeline, kvs);
      kvs.clear();
    }
  }
}

// Results of one run, by workload and engine, in seconds and operations.
struct Measure {
  double seconds = 0;
  uint64_t ops = 0;
  // Zero seconds yields a rate of 0 instead of a division by zero.
  double Rate() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
};
using Results = std::map<std::string, std::map<std::string, Measure>>;

template <typename Fn>
double Timed(Fn fn) {
  // Measures wall time on the steady clock, so the timing is unaffected by system clock changes.
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Record(benchmark::State& state, Results* results, const std::string& workload, Kind kind,
            double seconds, uint64_t ops) {
  // With manual time, the reported figure is only the Timed section, leaving out workspace setup
  // and untimed loading.
  state.SetIterationTime(seconds);
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(ops) / seconds);
  (*results)[workload][KindName(kind)] = Measure{seconds, ops};
}

void RunW1(benchmark::State& state, const Config& cfg, Kind kind, Results* results) {
  // main gives every workload one iteration, so each body runs once on a fresh workspace.
  for (auto _ : state) {
    Workspace ws(cfg, kind);
    uint64_t n = cfg.N(kW1Ops);
    std::string value = Value(1);
    double s = Timed([&] {
      // Every key is new, from 1 to n, and each carries the same value, so W1 measures inserts of
      // equal size.
      for (uint64_t id = 1; id <= n; ++id) ws.engine().Hset(kWriteHash, I2b(id), value);
    });
    Record(state, results, "W1", kind, s, n);
  }
}

void RunW2(benchmark::State& state, const Config& cfg, Kind kind, Results* results) {
  for (auto _ : state) {
    Workspace ws(cfg, kind);
    uint64_t n = cfg.N(kRecords);
    double s = Timed([&] { LoadRecords(ws.engine(), n); });
    Record(state, results, "W2", kind, s, n);
  }
}

void RunW3(benchmark::State& state, const Config& cfg, Kind kind, Results* results) {
  for (auto _ : state) {
    Workspace ws(cfg, kind);
    uint64_t members = cfg.N(kZsetMembers);
    LoadTimeline(ws.engine(), members);
    uint64_t n = cfg.N(kW3Ops);
    // A fixed seed gives both engines the same member sequence. New scores start at 1700000000,
    // above every loaded score, so every call changes a score and takes the index delete path.
    std::mt19937_64 rng(3);
    double s = Timed([&] {
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t id = rng() % members + 1;
        ws.engine().Zset(kTimeline, I2b(id), 1700000000 + i);
      }
    });
    Record(state, results, "W3", kind, s, n);
  }
}

uint64_t RandomGets(Engine& e, uint64_t records, uint64_t n, uint64_t seed,
                    const std::atomic<bool>* stop) {
  std::mt19937_64 rng(seed);
  uint64_t done = 0;
  for (; done < n; ++done) {
    // The shared stop flag is read only every 64 gets, keeping the atomic load out of most
    // iterations. Relaxed order is enough because the flag is only a signal.
    if (stop != nullptr && (done & 63) == 0 && stop->load(std::memory_order_relaxed)) break;
    Reply r = e.Hget(kRecordHash, I2b(rng() % records + 1));
    // Each read must find the key and return a full 600-byte value, otherwise the process aborts.
    if (!r.OK() || r.Bytes().size() != kValueSize) std::abort();
  }
  return done;
}

void RunW4(benchmark::State& state, const Config& cfg, Kind kind, Results* results) {
  for (auto _ : state) {
    Workspace ws(cfg, kind);
    uint64_t records = cfg.N(kRecords);
    LoadRecords(ws.engine(), records);
    uint64_t n = cfg.N(kW4Ops);
    double s = Timed([&] { RandomGets(ws.engine(), records, n, 4, nullptr); });
    Record(state, results, "W4", kind, s, n);
  }
}

void RunW5(benchmark::State& state, const Config& cfg, Kind kind, Results* results) {
  for (auto _ : state) {
    Workspace ws(cfg, kind);
    uint64_t records = cfg.N(kRecords);
    LoadRecords(ws.engine(), records);
    uint64_t n = cfg.N(kW5Ops);
    std::mt19937_64 rng(5);
    std::vector<std::string> keys(kW5Keys);
    double s = Timed([&] {
      for (uint64_t i = 0; i < n; ++i) {
        // The same vector is refilled each round. The check then requires KvLen() of exactly 20.
        for (std::string& k : keys) k = I2b(rng() % records + 1);
        Reply r = ws.engine().Hmget(kRecordHash, keys);
        if (r.KvLen() != kW5Keys) std::abort();
      }
    });
    Record(state, results, "W5", kind, s, n);
  }
}

void RunW6(benchmark::State& state, const Config& cfg, Kind kind, Results* results) {
  for (auto _ : state) {
    Workspace ws(cfg, kind);
    uint64_t members = cfg.N(kZsetMembers);
    LoadTimeline(ws.engine(), members);
    uint64_t n = cfg.N(kW6Ops);
    std::mt19937_64 rng(6);
    double s = Timed([&] {
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t id = rng() % members + 1;
        // Starts just below member id at its loaded score. For example, id 1 must return 0 pairs,
        // id 5 must return 4, and id 30 is capped at 20.
        Reply r = ws.engine().Zrscan(kTimeline, I2b(id), I2b(1500000000 + id * 3), kW6Page);
        if (r.KvLen() != std::min<uint64_t>(kW6Page, id - 1)) std::abort();
      }
    });
    Record(state, results, "W6", kind, s, n);
  }
}

// Two readers run random gets while one writer commits single Hsets; the
// readers' per-thread rate is compared with W4's single-thread rate, and
// with the same two readers running alone just before (on a two-core
// machine two readers and a writer share the cores, so the second figure
// shows what the writer itself costs the readers).
void RunW7(benchmark::State& state, const Config& cfg, Kind kind, Results* results) {
  for (auto _ : state) {
    Workspace ws(cfg, kind);
    uint64_t records = cfg.N(kRecords);
    LoadRecords(ws.engine(), records);
    // Runs the readers with or without a writer for w7_seconds. Timed includes thread start and
    // join.
    auto run_readers = [&](bool with_writer, uint64_t* writes) {
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> reads{0};
      double s = Timed([&] {
        std::vector<std::thread> readers;
        for (int t = 0; t < kW7Readers; ++t) {
          readers.emplace_back([&, t] {
            // Seeds 70 and 71 give the two readers different key sequences. The UINT64_MAX count
            // means only the stop flag ends them.
            reads += RandomGets(ws.engine(), records, UINT64_MAX, 70 + t, &stop);
          });
        }
        std::string value = Value(7);
        auto end = Clock::now() + std::chrono::seconds(cfg.w7_seconds);
        if (with_writer) {
          while (Clock::now() < end) ws.engine().Hset(kWriteHash, I2b(++*writes), value);
        } else {
          std::this_thread::sleep_until(end);
        }
        stop = true;
        for (auto& t : readers) t.join();
      });
      return Measure{s * kW7Readers, reads.load()};  // rate per reader thread
    };
    uint64_t writes = 0;
    (*results)["W7 readers alone"][KindName(kind)] = run_readers(false, &writes);
    Measure mixed = run_readers(true, &writes);
    // Divides out the reader multiplier to recover wall seconds. For example, a 10-second run
    // stored as 20 gives 10 again for the writer rate.
    double s = mixed.seconds / kW7Readers;
    Record(state, results, "W7", kind, mixed.seconds, mixed.ops);
    state.counters["writes_per_s"] = benchmark::Counter(static_cast<double>(writes) / s);
    (*results)["W7 writer"][KindName(kind)] = Measure{s, writes};
  }
}

// One small write and two fdatasyncs per loop (the least a two-sync commit
// can cost), and a variant with a second write before the second sync.
void RunFloor(benchmark::State& state, const Config& cfg, bool two_writes, Results* results) {
  for (auto _ : state) {
    // The process id in the name keeps concurrent runs in the same folder apart.
    std::string path = cfg.dir + "/store_bench.floor." + std::to_string(getpid());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    std::string page(4096, 'p');
    // The four pages are written and synced before timing so the timed writes never extend the
    // file.
    for (int i = 0; i < 4; ++i) {
      if (pwrite(fd, page.data(), page.size(), i * 4096) != 4096) std::abort();
    }
    fsync(fd);
    uint64_t n = cfg.N(kFloorOps);
    double s = Timed([&] {
      for (uint64_t i = 0; i < n; ++i) {
        if (pwrite(fd, page.data(), 64, 2 * 4096) != 64) std::abort();
        fdatasync(fd);
        // In the variant, the second write alternates between pages 0 and 1, so two separate
        // places are synced in each loop.
        if (two_writes && pwrite(fd, page.data(), 64, (i % 2) * 4096) != 64) std::abort();
        fdatasync(fd);
      }
    });
    close(fd);
    unlink(path.c_str());
    state.SetIterationTime(s);
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(n) / s);
    (*results)[two_writes ? "floor 2w+2s" : "floor 1w+2s"]["disk"] = Measure{s, n};
  }
}

void PrintSummary(const Results& results) {
  // Returns null for workloads that did not run, for example ones left out by a benchmark filter,
  // so their rows are skipped.
  auto find = [&](const std::string& w, const std::string& k) -> const Measure* {
    auto it = results.find(w);
    if (it == results.end()) return nullptr;
    auto jt = it->second.find(k);
    return jt == it->second.end() ? nullptr : &jt->second;
  };
  std::printf("\n%-10s %14s %14s %14s %14s %8s\n", "workload", "tarndb ops/s", "lmdb ops/s",
              "tarndb s", "lmdb s", "ratio");
  for (const char* w :
       {"W1", "W2", "W3", "W4", "W5", "W6", "W7", "W7 readers alone", "W7 writer"}) {
    const Measure* t = find(w, "tarndb");
    const Measure* l = find(w, "lmdb");
    if (t == nullptr && l == nullptr) continue;
    // Ratio of time for the same work: tarndb's time per op / LMDB's.
    double ratio = (t && l && t->Rate() > 0) ? l->Rate() / t->Rate() : 0;
    std::printf("%-10s %14.0f %14.0f %14.3f %14.3f %8.2f\n", w, t ? t->Rate() : 0,
                l ? l->Rate() : 0, t ? t->seconds : 0, l ? l->seconds : 0, ratio);
  }
  const Measure* floor1 = find("floor 1w+2s", "disk");
  const Measure* floor2 = find("floor 2w+2s", "disk");
  if (floor1) std::printf("disk floor, 1 write + 2 fdatasync: %.0f loops/s\n", floor1->Rate());
  if (floor2) std::printf("disk floor, 2 writes + 2 fdatasync: %.0f loops/s\n", floor2->Rate());

  std::printf("\ntargets:\n");
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  for (const char* w : {"W4", "W5", "W6", "W2"}) {
    const Measure* t = find(w, "tarndb");
    const Measure* l = find(w, "lmdb");
    if (!t || !l) continue;
    // W2 may take up to 1.5 times LMDB's time; the read workloads may take up to 1.3 times.
    double limit = std::string(w) == "W2" ? 1.5 : 1.3;
    double ratio = l->Rate() / t->Rate();
    std::printf("  %s time <= %.1fx LMDB: %.2fx %s\n", w, limit, ratio, verdict(ratio <= limit));
  }
  for (const char* w : {"W1", "W3"}) {
    const Measure* t = find(w, "tarndb");
    if (!t || !floor1) continue;
    // A single-operation commit rate compared with the one-write loop rate, for example 160
    // against 200 loops/s gives 80%, which meets the target.
    double share = t->Rate() / floor1->Rate();
    std::printf("  %s rate >= 80%% of the disk floor: %.0f%% %s\n", w, share * 100,
                verdict(share >= 0.8));
    // A commit writes its pages, syncs, writes the meta and syncs again:
    // the two-write loop is the least it can cost.
    if (floor2) {
      std::printf("      (%.0f%% of the two-write floor)\n", 100 * t->Rate() / floor2->Rate());
    }
  }
  const Measure* w4 = find("W4", "tarndb");
  const Measure* w7 = find("W7", "tarndb");
  if (w4 && w7) {
    // W7's rate is per reader thread, so this compares one contended reader with W4's lone reader.
    double share = w7->Rate() / w4->Rate();
    std::printf("  W7 reader rate >= 80%% of W4: %.0f%% %s\n", share * 100, verdict(share >= 0.8));
    if (const Measure* alone = find("W7 readers alone", "tarndb")) {
      std::printf("      (%.0f%% of the same two readers without the writer)\n",
                  100 * w7->Rate() / alone->Rate());
    }
  }
}

std::string DefaultDir() {
  for (const char* d : {"/work", "/tmp"}) {
    std::error_code ec;
    // Picks the first folder that exists and is writable, otherwise the current folder.
    if (fs::is_directory(d, ec) && access(d, W_OK) == 0) return d;
  }
  return ".";
}

// Takes this program's own flags out of argv.
Config ParseFlags(int* argc, char** argv) {
  Config cfg;
  cfg.dir = DefaultDir();
  // Compacts argv in place, keeping argv[0] and every unrecognised argument in order for
  // benchmark::Initialize.
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--scale=", 0) == 0) {
      // atof returns 0 on text it cannot read, and that zero is reset to 1 below.
      cfg.scale = std::atof(argv[i] + 8);
    } else if (a.rfind("--w7_seconds=", 0) == 0) {
      // A run shorter than one second is raised to one.
      cfg.w7_seconds = std::max(1, std::atoi(argv[i] + 13));
    } else if (a.rfind("--dir=", 0) == 0) {
      cfg.dir = std::string(a.substr(6));
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  if (cfg.scale <= 0) cfg.scale = 1;
  return cfg;
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  using namespace tarnwick::bench;
  Config cfg = ParseFlags(&argc, argv);
  Results results;
  using Fn = void (*)(benchmark::State&, const Config&, Kind, Results*);
  // Each entry is registered twice, once per engine, so in run order each workload runs on tarndb
  // and then on LMDB, with the disk floors last.
  const std::pair<const char*, Fn> workloads[] = {
      {"W1_Hset", RunW1},  {"W2_Hmset", RunW2}, {"W3_Zset", RunW3},   {"W4_Hget", RunW4},
      {"W5_Hmget", RunW5}, {"W6_Zrscan", RunW6}, {"W7_Mixed", RunW7},
  };
  for (const auto& [name, fn] : workloads) {
    for (Kind kind : {Kind::kTarn, Kind::kLmdb}) {
      std::string full = std::string(name) + "/" + KindName(kind);
      // fn = fn copies the structured binding, since the lambda cannot capture it directly. cfg
      // and results are captured by reference and live in main until PrintSummary.
      benchmark::RegisterBenchmark(full.c_str(), [&cfg, &results, fn = fn, kind](
                                                     benchmark::State& st) {
        fn(st, cfg, kind, &results);
      })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  for (bool two : {false, true}) {
    benchmark::RegisterBenchmark(two ? "Floor/2write_2sync" : "Floor/1write_2sync",
                                 [&cfg, &results, two](benchmark::State& st) {
                                   RunFloor(st, cfg, two, &results);
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  // Arguments left over after both parsers are an error and stop the program before any run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("files under %s, scale %.3f\n", cfg.dir.c_str(), cfg.scale);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary(results);
  return 0;
}
