// Fuzz target: the input is a database file. It is opened read-only, every
// bucket is walked with cursors in both directions (nested buckets too) and
// Check() runs over it; then it is opened for writing and a few changes are
// committed. Nothing may crash, hang or read out of bounds; a damaged file
// may of course stay damaged.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "store/check.h"
#include "store/store.h"

namespace {

using tarnwick::Status;
using tarnwick::store::Bucket;
using tarnwick::store::Cursor;

// Nested buckets deeper than this are not followed (a corrupt file can nest
// a bucket inside itself).
constexpr int kMaxNesting = 8;
// Cursor steps per bucket; a corrupt tree must not make the walk endless.
constexpr int kMaxSteps = 100000;

const std::string& FilePath() {
  static const std::string path = [] {
    // Memory-backed when possible: every run syncs the file several times.
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/store_fuzz_XXXXXX"
                                                     : "/tmp/store_fuzz_XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd >= 0) close(fd);
    return tmpl;
  }();
  return path;
}

void Walk(Bucket* b, int nesting) {
  if (b == nullptr || nesting > kMaxNesting) return;
  Cursor* c = b->NewCursor();
  int steps = 0;
  std::string last;
  for (auto item = c->First(); item && steps < kMaxSteps; item = c->Next(), steps++) {
    last = std::string(item->key);
    if (item->is_bucket) {
      Walk(b->GetBucket(item->key), nesting + 1);
    } else {
      (void)b->Get(item->key);
    }
  }
  steps = 0;
  for (auto item = c->Last(); item && steps < kMaxSteps; item = c->Prev(), steps++) {
  }
  (void)c->Seek(last);
  (void)c->Prev();
  (void)c->Seek("");
  (void)b->Sequence();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FilePath();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  tarnwick::store::Options opts;
  opts.read_only = true;
  auto db = tarnwick::store::Db::Open(path, opts);
  if (db.ok()) {
    (*db)->View([](tarnwick::store::Tx& tx) {
           Cursor* top = tx.NewCursor();
           int steps = 0;
           for (auto item = top->First(); item && steps < kMaxSteps; item = top->Next(), steps++) {
             Walk(tx.GetBucket(item->key), 1);
           }
           return Status::OK();
         }).IgnoreError();
    (*db)->Close().IgnoreError();
  }
  std::vector<std::string> problems;
  tarnwick::store::Check(path, &problems).IgnoreError();

  auto rw = tarnwick::store::Db::Open(path);
  if (rw.ok()) {
    (*rw)->Update([](tarnwick::store::Tx& tx) -> Status {
           Cursor* top = tx.NewCursor();
           std::vector<std::string> names;
           int steps = 0;
           for (auto item = top->First(); item && steps < 16; item = top->Next(), steps++) {
             names.emplace_back(item->key);
           }
           for (size_t i = 0; i < names.size(); i++) {
             Bucket* b = tx.GetBucket(names[i]);
             if (b == nullptr) continue;
             if (i % 3 == 2) {
               tx.DeleteBucket(names[i]).IgnoreError();
               continue;
             }
             Cursor* c = b->NewCursor();
             auto first = c->First();
             if (first && !first->is_bucket) c->Delete().IgnoreError();
             b->Put("fuzz" + std::to_string(i), std::string(i * 700, 'x')).IgnoreError();
             b->NextSequence().status().IgnoreError();
             auto nested = b->CreateBucketIfNotExists("nested");
             if (nested.ok()) (*nested)->Put("k", "v").IgnoreError();
           }
           auto fresh = tx.CreateBucketIfNotExists("fresh");
           if (fresh.ok()) (*fresh)->Put("a", "b").IgnoreError();
           return Status::OK();
         }).IgnoreError();
    (*rw)->Close().IgnoreError();
  }
  return 0;
}
