/*
 * Tests the id layout byte by byte, fixed encodings, refusal of malformed text, ordering by time,
 * the default generator's time stamp and single instance, and uniqueness when several threads
 * share the default generator.
 */
#include "util/unique_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace tarnwick::util {
namespace {

TEST(UniqueIdTest, FormatAndLayout) {
  // The counter starts two below 2^24, so the first three ids carry counter bytes FFFFFE, FFFFFF
  // and then 000000, as the checks below show.
  UniqueIdGenerator gen({0xAB, 0xCD, 0xEF}, 0x1234, 0x00FFFFFE);
  std::string id = gen.NewAt(0x5F000001);
  ASSERT_EQ(id.size(), kUniqueIdLength);
  // npos means every character of the id lies in the alphabet.
  EXPECT_EQ(id.find_first_not_of(kUniqueIdAlphabet), std::string::npos);
  auto bytes = DecodeUniqueId(id);
  ASSERT_TRUE(bytes.ok());
  const UniqueIdBytes expected = {0x5F, 0x00, 0x00, 0x01, 0xAB, 0xCD,
                                  0xEF, 0x12, 0x34, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(UniqueIdTime(*bytes), 0x5F000001u);
  // The counter runs on and wraps within its 3 bytes.
  EXPECT_EQ((*DecodeUniqueId(gen.NewAt(0x5F000001)))[11], 0xFF);
  auto wrapped = *DecodeUniqueId(gen.NewAt(0x5F000001));
  EXPECT_EQ(wrapped[9], 0);
  EXPECT_EQ(wrapped[10], 0);
  EXPECT_EQ(wrapped[11], 0);
}

TEST(UniqueIdTest, KnownEncodings) {
  UniqueIdBytes zero{};
  EXPECT_EQ(EncodeUniqueId(zero), "00000000000000000000");
  UniqueIdBytes ones;
  ones.fill(0xFF);
  // The 12 bytes of ones fill 19 characters (95 bits) with 'v'. The 96th bit, shifted left by
  // four, is 16 and is written 'g'; the next case checks that last character alone.
  EXPECT_EQ(EncodeUniqueId(ones), "vvvvvvvvvvvvvvvvvvvg");
  UniqueIdBytes last{};
  last[11] = 1;
  EXPECT_EQ(EncodeUniqueId(last), "0000000000000000000g");
}

TEST(UniqueIdTest, DecodeRefusesOtherTexts) {
  // Wrong lengths (0, 19 and 21), a letter past 'v', an upper-case letter, and two texts whose
  // last character sets padding bits.
  for (const char* bad : {"", "0000000000000000000", "000000000000000000000",
                          "0000000000000000000w", "000000000000000000A0",
                          "00000000000000000001", "vvvvvvvvvvvvvvvvvvvv"}) {
    EXPECT_FALSE(DecodeUniqueId(bad).ok()) << bad;
  }
}

TEST(UniqueIdTest, OrderFollowsTime) {
  // The times cross byte boundaries of the stamp and go beyond the signed 32-bit range. Because
  // the seconds are the leading bytes and the encoding keeps bit order, text order follows time
  // whatever the counter bytes hold.
  UniqueIdGenerator gen({1, 2, 3}, 4, 0xFFFFF0);
  std::vector<std::string> ids;
  for (uint32_t t : {1u, 2u, 255u, 256u, 65536u, 1700000000u, 4000000000u}) {
    ids.push_back(gen.NewAt(t));
    ids.push_back(gen.NewAt(t));  // the counter wraps here, time still rules
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Within one second ids still differ.
  EXPECT_NE(ids[0], ids[1]);
}

TEST(UniqueIdTest, DefaultGeneratorStampsTheCurrentTime) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string id = NewUniqueId();
  auto after = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  auto bytes = DecodeUniqueId(id);
  ASSERT_TRUE(bytes.ok());
  EXPECT_GE(UniqueIdTime(*bytes), static_cast<uint32_t>(before));
  EXPECT_LE(UniqueIdTime(*bytes), static_cast<uint32_t>(after));
  EXPECT_EQ(&UniqueIdGenerator::Default(), &UniqueIdGenerator::Default());
}

TEST(UniqueIdTest, UniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      got[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(NewUniqueId());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  // All threads share the same second, host and process, so only the atomic counter keeps the ids
  // apart; a set smaller than the number generated means a duplicate.
  EXPECT_EQ(all.size(), size_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace tarnwick::util
