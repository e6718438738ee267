/*
 * Tests the tool functions in-process and the built tarndb binary through the shell. Each test
 * gets a fresh temporary directory from ToolTest. Fixtures are copied into that directory as
 * writable files, and RunBinary passes standard input, output and error through files there. The
 * tests compare dumps byte for byte with a stored dump, and load then dump kSampleDump as a round
 * trip. They also confirm that failed loads and existing files leave nothing created or changed,
 * and damage a page directly to see check report it.
 */
#include "tools/tarndb/tool.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/testing/temp_dir.h"

#include "store/store.h"
#include "tarndb/tarndb.h"

namespace tarnwick::tool {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// TARNWICK_SHARED_DIR comes from the build. The fixtures mixed.db, empty.db and mixed.dump are
// read from below it.
const std::string kFixtures = std::string(TARNWICK_SHARED_DIR) + "/fixtures/store";

// Returns an empty string when the file cannot be opened, so a missing output file reads as empty
// output.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() : tmp_("tarndb_tool."), dir_(tmp_.path()) {}
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A writable copy of a fixture file.
  std::string Fixture(const std::string& name) {
    std::string to = Path(name);
    // overwrite_existing lets a test ask for the same fixture twice. The permissions are set so
    // the copy is writable even when the shared file is read-only.
    fs::copy_file(kFixtures + "/" + name, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
    return to;
  }
  std::string DumpOf(const std::string& path) {
    std::ostringstream out;
    Status st = Dump(path, out);
    EXPECT_TRUE(st.ok()) << st.message();
    return out.str();
  }
  Status LoadText(const std::string& path, const std::string& text) {
    std::istringstream in(text);
    return Load(path, in);
  }

  struct Exec {
    // Stays -1 when the child did not exit normally, for example when a signal ended it.
    int code = -1;
    std::string out;
    std::string err;
  };
  // Runs the real binary with `args`, feeding `input` on standard input.
  Exec RunBinary(const std::string& args, const std::string& input = "") {
    // The same three files are rewritten on every call, so each Exec holds only the output of its
    // own run.
    WriteFile(Path("stdin"), input);
    std::string cmd = std::string(TARNDB_BIN) + " " + args + " < " + Path("stdin") + " > " +
                      Path("stdout") + " 2> " + Path("stderr");
    // args goes into the shell command as written, so each blank-separated word becomes a separate
    // argument and "" runs the binary with none.
    int status = std::system(cmd.c_str());
    Exec e;
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.out = ReadFile(Path("stdout"));
    e.err = ReadFile(Path("stderr"));
    return e;
  }

  tarnwick::testing::TempDir tmp_;
  std::string dir_;
};

// A dump that exercises every line form: binary names and keys, an empty
// value, sequences up to the maximum, a nested bucket, an empty bucket.
const char kSampleDump[] =
    "B 1d7a 0\n"
    "K 6d 0000000000000005\n"
    "B 1e61727469636c65 18446744073709551615\n"
    "K 00 \n"
    "K 0000000000000001 7b226964223a317d\n"
    "N 6e6573746564\n"
    "K ff ff00\n"
    "B 1e656d707479 7\n"
    "B ff 0\n"
    "K 6b 76\n";

TEST_F(ToolTest, FixtureDumpIsByteExact) {
  std::string db = Fixture("mixed.db");
  EXPECT_EQ(DumpOf(db), ReadFile(kFixtures + "/mixed.dump"));
  // An empty store has no buckets, so its dump has no lines at all.
  EXPECT_EQ(DumpOf(Fixture("empty.db")), "");
}

TEST_F(ToolTest, LoadThenDumpGivesTheInputBack) {
  std::string db = Path("loaded.db");
  // kSampleDump is already canonical: lower case, ordered, and every line ends with a line feed.
  // So the dump of the loaded file must equal it exactly.
  ASSERT_TRUE(LoadText(db, kSampleDump).ok());
  EXPECT_EQ(DumpOf(db), kSampleDump);
  std::vector<std::string> problems;
  ASSERT_TRUE(Check(db, &problems).ok());
  // gtest evaluates the streamed message only on failure, so front() is reached only when problems
  // is non-empty.
  EXPECT_TRUE(problems.empty()) << problems.front();

  // The collection layer reads what was loaded.
  auto opened = tarndb::DB::Open(db);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  // Reads the loaded data through tarndb's own API rather than raw buckets, including the maximum
  // sequence and the sequence of the empty bucket.
  EXPECT_EQ((*opened)->Hget("article", tarndb::I2b(1)).String(), R"({"id":1})");
  EXPECT_EQ((*opened)->Hsequence("article"), UINT64_MAX);
  EXPECT_EQ((*opened)->Zget("z", "m").Uint64(), 5u);
  EXPECT_EQ((*opened)->Hsequence("empty"), 7u);
  EXPECT_TRUE((*opened)->Close().ok());
}

TEST_F(ToolTest, LoadAcceptsUpperCaseHexAndAMissingLastLineFeed) {
  std::string db = Path("upper.db");
  // The last line has no line feed and uses upper-case hex. The dump comes back lower case with a
  // final line feed.
  ASSERT_TRUE(LoadText(db, "B 1E41 3\nK 6B 7A7A").ok());
  EXPECT_EQ(DumpOf(db), "B 1e41 3\nK 6b 7a7a\n");
}

TEST_F(ToolTest, BadDumpsNameTheLineAndCreateNothing) {
  struct Case {
    std::string dump;
    std::string error;
  } cases[] = {
      {"K 61 62\n", "line 1: entry before the first bucket line"},
      {"B 61 0\nX 61 62\n", "line 2: unknown line kind"},
      {"B 61 0\n\n", "line 2: unknown line kind"},
      {"B 6 0\n", "line 1: bucket name is not hex"},
      {"B zz 0\n", "line 1: bucket name is not hex"},
      {"B  0\n", "line 1: bucket name is empty"},
      {"B 61\n", "line 1: a bucket line is"},
      {"B 61 -1\n", "line 1: sequence is not a decimal"},
      {"B 61 18446744073709551616\n", "line 1: sequence is not a decimal"},
      {"B 62 0\nB 61 0\n", "line 2: buckets must be in ascending name order"},
      {"B 61 0\nB 61 0\n", "line 2: buckets must be in ascending name order"},
      {"B 61 0\nK 62\n", "line 2: an entry line is"},
      {"B 61 0\nK 62 63 64\n", "line 2: an entry line is"},
      {"B 61 0\nK  63\n", "line 2: key is empty"},
      {"B 61 0\nK 6g 63\n", "line 2: key is not hex"},
      {"B 61 0\nK 62 6\n", "line 2: value is not hex"},
      {"B 61 0\nK 62 63\nK 62 64\n", "line 3: keys must be in ascending order"},
      {"B 61 0\nK 62 63\nN 61\n", "line 3: keys must be in ascending order"},
      {"B 61 0\nN 62 63\n", "line 2: a nested bucket line is"},
      {"B 61 0\nK 62 63\r\n", "line 2: value is not hex"},
      {"B 61 0\nK " + std::string(2 * (store::kMaxKeySize + 1), 'a') + " 00\n",
       "line 2: key too large"},
  };
  // Every case reuses one path. If a failed load left a file behind, later cases would fail with
  // "already exists" instead of their own message.
  for (const Case& c : cases) {
    std::string db = Path("bad.db");
    Status st = LoadText(db, c.dump);
    EXPECT_THAT(st.message(), HasSubstr(c.error)) << c.dump.substr(0, 60);
    EXPECT_FALSE(fs::exists(db)) << c.dump.substr(0, 60);
  }
}

TEST_F(ToolTest, LoadNeverOverwritesAFile) {
  std::string db = Path("existing.db");
  // A file that is not a store at all must stay byte for byte unchanged.
  WriteFile(db, "precious");
  EXPECT_THAT(LoadText(db, kSampleDump).message(), HasSubstr("already exists"));
  EXPECT_EQ(ReadFile(db), "precious");
}

TEST_F(ToolTest, CompactKeepsContentIncludingNestedBuckets) {
  std::string src = Fixture("mixed.db");
  std::string dst = Path("compact.db");
  ASSERT_TRUE(Compact(src, dst).ok());
  EXPECT_EQ(DumpOf(dst), ReadFile(kFixtures + "/mixed.dump"));
  // The size check only asserts that the copy is no larger than the source.
  EXPECT_LE(fs::file_size(dst), fs::file_size(src));
  std::vector<std::string> problems;
  ASSERT_TRUE(Check(dst, &problems).ok());
  EXPECT_TRUE(problems.empty());

  // Nested buckets are copied with their contents and sequence.
  std::string nested_src = Path("nested.db");
  {
    // A dump lists nested buckets without their contents, so this part builds a file with a nested
    // bucket directly and inspects the copy through the store.
    auto db = store::Db::Open(nested_src);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Update([](store::Tx& tx) -> Status {
                     ASSIGN_OR_RETURN(store::Bucket * top, tx.CreateBucket("top"));
                     ASSIGN_OR_RETURN(store::Bucket * inner, top->CreateBucket("inner"));
                     RETURN_IF_ERROR(inner->SetSequence(9));
                     return inner->Put("k", "v");
                   }).ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  std::string nested_dst = Path("nested_compact.db");
  ASSERT_TRUE(Compact(nested_src, nested_dst).ok());
  auto db = store::Db::Open(nested_dst);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->View([](store::Tx& tx) -> Status {
                   store::Bucket* top = tx.GetBucket("top");
                   // Failures inside the lambda are reported by EXPECT while it still returns OK,
                   // so a missing bucket does not also fail View. The null checks avoid
                   // dereferencing a missing bucket.
                   EXPECT_NE(top, nullptr);
                   store::Bucket* inner = top ? top->GetBucket("inner") : nullptr;
                   EXPECT_NE(inner, nullptr);
                   if (inner == nullptr) return Status::OK();
                   EXPECT_EQ(inner->Sequence(), 9u);
                   EXPECT_EQ(inner->Get("k").value_or(""), "v");
                   return Status::OK();
                 }).ok());
  EXPECT_TRUE((*db)->Close().ok());
  // nested_dst exists after the copy above, so a second compact must refuse it.
  EXPECT_THAT(Compact(nested_src, nested_dst).message(), HasSubstr("already exists"));
}

TEST_F(ToolTest, StatsNamesEveryBucket) {
  std::ostringstream out;
  ASSERT_TRUE(Stats(Fixture("mixed.db"), out).ok());
  EXPECT_THAT(out.str(), HasSubstr("1e61727469636c65"));  // "\x1e" "article"
  EXPECT_THAT(out.str(), HasSubstr("free pages"));
}

// ---- The real binary -----------------------------------------------------------

TEST_F(ToolTest, BinaryDumpsTheFixtures) {
  Exec e = RunBinary("dump " + Fixture("mixed.db"));
  EXPECT_EQ(e.code, 0) << e.err;
  // EXPECT_TRUE on the comparison keeps a failure from printing both whole dumps.
  EXPECT_TRUE(e.out == ReadFile(kFixtures + "/mixed.dump")) << "dump differs from mixed.dump";
  e = RunBinary("dump " + Fixture("empty.db"));
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.out, "");
}

TEST_F(ToolTest, BinaryLoadCheckDumpRoundTrip) {
  std::string db = Path("rt.db");
  Exec e = RunBinary("load " + db, kSampleDump);
  ASSERT_EQ(e.code, 0) << e.err;
  e = RunBinary("check " + db);
  EXPECT_EQ(e.code, 0) << e.out << e.err;
  EXPECT_EQ(e.out, "ok\n");
  e = RunBinary("dump " + db);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out, kSampleDump);

  e = RunBinary("load " + Path("bad.db"), "B 61 0\nbogus\n");
  EXPECT_EQ(e.code, 1);
  EXPECT_THAT(e.err, HasSubstr("line 2"));
  EXPECT_FALSE(fs::exists(Path("bad.db")));
}

TEST_F(ToolTest, BinaryCompactKeepsContent) {
  std::string dst = Path("dense.db");
  Exec e = RunBinary("compact " + Fixture("mixed.db") + " " + dst);
  ASSERT_EQ(e.code, 0) << e.err;
  e = RunBinary("dump " + dst);
  EXPECT_TRUE(e.out == ReadFile(kFixtures + "/mixed.dump"));
  e = RunBinary("stats " + dst);
  EXPECT_EQ(e.code, 0) << e.err;
}

// The root page of the top-level bucket, from the meta with the higher txid.
uint64_t RootPage(const std::string& db, uint32_t* page_size) {
  // Reads both metas straight from the file bytes, always taking the page size from the first
  // page. The meta with the larger txid wins, and on a tie the first one is kept.
  std::string bytes = ReadFile(db);
  uint64_t best_txid = 0, root = 0;
  for (int m = 0; m < 2; ++m) {
    uint32_t ps;
    std::memcpy(&ps, bytes.data() + 16 + 8, 4);
    const char* meta = bytes.data() + m * ps + 16;
    uint64_t txid, r;
    std::memcpy(&r, meta + 16, 8);
    std::memcpy(&txid, meta + 48, 8);
    if (m == 0 || txid > best_txid) {
      best_txid = txid;
      root = r;
      *page_size = ps;
    }
  }
  return root;
}

TEST_F(ToolTest, CheckFindsADamagedPage) {
  std::string db = Fixture("mixed.db");
  Exec e = RunBinary("check " + db);
  EXPECT_EQ(e.code, 0) << e.out << e.err;
  EXPECT_EQ(e.out, "ok\n");

  // Scribble over the element table of the root page.
  uint32_t page_size = 0;
  uint64_t root = RootPage(db, &page_size);
  // Meta m starts at m page sizes, so pages 0 and 1 hold the metas. A root above 1 makes the
  // scribble land on a tree page.
  ASSERT_GT(root, 1u);
  {
    // The stream closes at the end of this block, so the bytes are in the file before check runs.
    std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(root * page_size + 16));
    std::string junk(64, '\xee');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  e = RunBinary("check " + db);
  EXPECT_EQ(e.code, 1);
  EXPECT_FALSE(e.out.empty());
  EXPECT_NE(e.out, "ok\n");

  std::vector<std::string> problems;
  Status st = Check(db, &problems);
  // Either outcome is accepted: the damage may make the file impossible to examine, which gives an
  // error Status, or it may be listed as problems.
  EXPECT_TRUE(!st.ok() || !problems.empty());
}

TEST_F(ToolTest, UsageErrors) {
  // Covers no arguments, too many, too few and an unknown command. Each must print usage on
  // standard error, nothing on standard output, and exit with 2.
  const char* cases[] = {"", "dump", "dump a b", "frobnicate x", "compact onlyone", "check"};
  for (const char* args : cases) {
    Exec e = RunBinary(args);
    EXPECT_EQ(e.code, 2) << args;
    EXPECT_THAT(e.err, HasSubstr("usage: tarndb")) << args;
    EXPECT_EQ(e.out, "") << args;
  }
  // A valid command on a missing file is a failure rather than a usage error, and the message
  // names the command.
  Exec e = RunBinary("dump " + Path("missing.db"));
  EXPECT_EQ(e.code, 1);
  EXPECT_THAT(e.err, HasSubstr("tarndb dump: "));
}

}  // namespace
}  // namespace tarnwick::tool
