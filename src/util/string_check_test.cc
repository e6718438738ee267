/*
 * Table tests for the name checks, RemoveCharacter, SliceUniqStr and CheckTags; each case pairs an
 * input with the expected result.
 */
#include "util/string_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::util {
namespace {

TEST(StringCheckTest, Names) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  // Refused forms include an accented Latin letter, full-width Latin letters, a lone invalid byte
  // and a Han pair followed by a cut-off UTF-8 sequence; both checks must agree on each case.
  const Case cases[] = {
      {"", false},          {"bob", true},         {"Bob", true},        {"bob_smith", true},
      {"张三", true},       {"a1_李四", true},     {"42", true},         {"a_b_c", true},
      {"_bob", false},      {"bob_", false},       {"bob__smith", false}, {"bob smith", false},
      {"bob-smith", false}, {"bob.smith", false},  {"_", false},         {"bób", false},
      {"bob\n", false},     {"\xff", false},       {"小明\xe5", false},  {"ｂｏｂ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNickname(c.name), c.ok) << "'" << c.name << "'";
    EXPECT_EQ(IsUserName(c.name), c.ok) << "'" << c.name << "'";
  }
}

TEST(StringCheckTest, RemoveCharacter) {
  struct Case {
    std::string_view in, want;
  };
  // Only ASCII letters, digits and Han characters survive, so "Ünïcode ½ ｂ" keeps just "ncode".
  const Case cases[] = {
      {"小明 Li_3!", "小明Li3"},
      {"", ""},
      {"!!!", ""},
      {"abc", "abc"},
      {"a\xff" "b\xe5\xb0" "c", "abc"},  // bytes that are no UTF-8 go too
      {"Ünïcode ½ ｂ", "ncode"},
  };
  for (const Case& c : cases) EXPECT_EQ(RemoveCharacter(c.in), c.want) << c.in;
}

TEST(StringCheckTest, SliceUniqStr) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // Comparison is byte-exact, so "a" and "A" both stay, and empty strings are deduplicated like
  // any other.
  const Case cases[] = {
      {{"3", "1", "3", "2", "1"}, {"3", "1", "2"}},
      {{}, {}},
      {{"a"}, {"a"}},
      {{"a", "A", "a"}, {"a", "A"}},
      {{"", "", "x"}, {"", "x"}},
      // Long strings move their buffers; the kept ones must stay intact.
      {{std::string(100, 'x'), "s", std::string(100, 'x'), std::string(100, 'y'), "s"},
       {std::string(100, 'x'), "s", std::string(100, 'y')}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> list = c.in;
    SliceUniqStr(&list);
    EXPECT_EQ(list, c.want);
  }
}

TEST(StringCheckTest, CheckTags) {
  struct Case {
    std::string_view in, want;
  };
  // 25 and 24 bytes: one over kMaxTagBytes and exactly at it.
  const std::string letters25(25, 'x');
  const std::string letters24(24, 'x');
  // "a" is below kMinTagBytes and the second "bb" repeats the first. Han characters take 3 bytes
  // each, so eight fit in 24 bytes and nine do not. Only blanks and full-width commas split, so a
  // tab and an ideographic comma stay inside a tag.
  const Case cases[] = {
      {"news web，db", "news,web,db"},
      {"a,bb,bb,cc", "bb,cc"},
      {"t1 t2 t3 t4 t5 t6", "t1,t2,t3,t4,t5"},
      {"News,news", "News,news"},
      {letters25, ""},
      {letters24, letters24},
      {"", ""},
      {",, ,，", ""},
      {"八个汉字八个汉字", "八个汉字八个汉字"},        // 24 bytes
      {"九个汉字九个汉字九,ok", "ok"},                  // 27 bytes
      {"a\tb、c go", "a\tb、c,go"},                    // other separators stay inside
      {"t1 t1 t2 t3 t4 t5 t6", "t1,t2,t3,t4,t5"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckTags(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnwick::util
