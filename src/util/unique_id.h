// Unique ids: 12-byte, time-ordered, globally unique ids written as 20
// characters of lower-case base-32 ("0123456789abcdefghijklmnopqrstuv").
//
// Bytes: 4 of seconds since 1970 (big-endian), 3 of machine id, 2 of process
// id, 3 of a counter that starts at a random value. The text encodes the
// bytes most significant bit first, so ids compare as text in the order of
// their bytes: an id of a later second sorts after an earlier one. Used as
// session ids and form tokens.
//
// Thread safety: a UniqueIdGenerator may be used from any number of threads
// at once (the counter is atomic).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace tarnwick::util {

inline constexpr size_t kUniqueIdBytes = 12;
inline constexpr size_t kUniqueIdLength = 20;
inline constexpr std::string_view kUniqueIdAlphabet = "0123456789abcdefghijklmnopqrstuv";

using UniqueIdBytes = std::array<uint8_t, kUniqueIdBytes>;

class UniqueIdGenerator {
 public:
  // The process-wide generator: machine id from the host's machine id (or
  // host name), the process id, and a counter starting at a random value.
  // Lives until the process ends.
  static UniqueIdGenerator& Default();

  // A generator with the given identity (tests, tools).
  UniqueIdGenerator(std::array<uint8_t, 3> machine_id, uint16_t process_id,
                    uint32_t counter_start);

  // A new id stamped with the current time.
  std::string New();
  // A new id stamped with `seconds` (since 1970).
  std::string NewAt(uint32_t seconds);

 private:
  std::array<uint8_t, 3> machine_id_;
  uint16_t process_id_;
  std::atomic<uint32_t> counter_;
};

// UniqueIdGenerator::Default().New().
std::string NewUniqueId();

// The 20-character text of `bytes`.
std::string EncodeUniqueId(const UniqueIdBytes& bytes);
// The bytes of a 20-character id; the error "invalid unique id" for any other
// text (wrong length, characters outside the alphabet, non-canonical last
// character).
Result<UniqueIdBytes> DecodeUniqueId(std::string_view text);
// The seconds stamped into an id's bytes.
uint32_t UniqueIdTime(const UniqueIdBytes& bytes);

}  // namespace tarnwick::util
