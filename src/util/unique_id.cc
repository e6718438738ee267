/*
 * Builds 12-byte ids from the current second, a 3-byte host id, the low 16 bits of the process id
 * and an atomic counter, and writes them as 20 base-32 characters. DecodeUniqueId reverses the
 * text, and UniqueIdTime reads the seconds back from the bytes. The host id is the MD5 hash of the
 * first non-empty machine-id file, or else of the host name; random bytes stand in when neither is
 * available. Default builds one generator on first use and never destroys it, so every default id
 * of a process shares its host and process bytes.
 */
#include "util/unique_id.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

namespace tarnwick::util {

namespace {

// Files that hold a stable id of the host.
constexpr const char* kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// Returns the empty string when the file cannot be opened or its first line is empty; the caller
// treats both as absent.
std::string ReadFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// Falls back to std::random_device when OpenSSL cannot produce the bytes.
uint32_t RandomUint32() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    std::random_device rd;
    v = rd();
  }
  return v;
}

// First 3 bytes of the MD5 digest of the host's machine id (or host name);
// random bytes when neither can be read.
std::array<uint8_t, 3> HostMachineId() {
  std::string source;
  for (const char* path : kMachineIdFiles) {
    source = ReadFirstLine(path);
    if (!source.empty()) break;
  }
  if (source.empty()) {
    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even when the name is
    // truncated.
    if (gethostname(host, sizeof host - 1) == 0) source = host;
  }
  std::array<uint8_t, 3> id{};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!source.empty() &&
      EVP_Digest(source.data(), source.size(), digest, &digest_len, EVP_md5(), nullptr) == 1) {
    for (size_t i = 0; i < id.size(); ++i) id[i] = digest[i];
  } else {
    uint32_t r = RandomUint32();
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(r >> (8 * i));
  }
  return id;
}

// Maps the alphabet's characters to 0..31; upper case and every other character give -1.
int CharValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'v') return c - 'a' + 10;
  return -1;
}

}  // namespace

UniqueIdGenerator& UniqueIdGenerator::Default() {
  static UniqueIdGenerator* generator = new UniqueIdGenerator(
      HostMachineId(), static_cast<uint16_t>(getpid()), RandomUint32());
  return *generator;
}

UniqueIdGenerator::UniqueIdGenerator(std::array<uint8_t, 3> machine_id, uint16_t process_id,
                                     uint32_t counter_start)
    : machine_id_(machine_id), process_id_(process_id), counter_(counter_start) {}

std::string UniqueIdGenerator::New() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return NewAt(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

std::string UniqueIdGenerator::NewAt(uint32_t seconds) {
  // Relaxed ordering is enough because fetch_add alone gives each caller a distinct value. Only
  // the low 24 bits are stored, so the counter bytes repeat after 2^24 ids.
  uint32_t count = counter_.fetch_add(1, std::memory_order_relaxed);
  UniqueIdBytes b;
  b[0] = static_cast<uint8_t>(seconds >> 24);
  b[1] = static_cast<uint8_t>(seconds >> 16);
  b[2] = static_cast<uint8_t>(seconds >> 8);
  b[3] = static_cast<uint8_t>(seconds);
  b[4] = machine_id_[0];
  b[5] = machine_id_[1];
  b[6] = machine_id_[2];
  b[7] = static_cast<uint8_t>(process_id_ >> 8);
  b[8] = static_cast<uint8_t>(process_id_);
  b[9] = static_cast<uint8_t>(count >> 16);
  b[10] = static_cast<uint8_t>(count >> 8);
  b[11] = static_cast<uint8_t>(count);
  return EncodeUniqueId(b);
}

std::string NewUniqueId() { return UniqueIdGenerator::Default().New(); }

// Between bytes the buffer holds at most 12 bits (4 left over plus 8), and the & 31 mask drops
// anything shifted above them, so a uint32_t loses nothing needed. All-0xFF bytes end in 'g',
// because the final 1 bit shifted left by four is 16.
std::string EncodeUniqueId(const UniqueIdBytes& bytes) {
  // 96 bits, 5 bits per character, most significant first; the last
  // character carries the final bit and four zero bits.
  std::string out;
  out.reserve(kUniqueIdLength);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kUniqueIdAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kUniqueIdAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Reads 20 characters of 5 bits, 100 bits in all, writing a byte whenever 8 bits have gathered.
// That gives exactly 12 bytes and leaves 4 padding bits. A final '1' leaves padding 0001 and is
// refused, while a final 'g' (16) puts its top bit into the last byte and leaves zero padding.
Result<UniqueIdBytes> DecodeUniqueId(std::string_view text) {
  const Status invalid = Status::Error("invalid unique id");
  if (text.size() != kUniqueIdLength) return invalid;
  UniqueIdBytes out{};
  size_t pos = 0;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = CharValue(c);
    if (v < 0) return invalid;
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out[pos++] = static_cast<uint8_t>(buffer >> (bits - 8));
      bits -= 8;
    }
  }
  // The leftover bits are padding and must be zero.
  if ((buffer & ((1u << bits) - 1)) != 0) return invalid;
  return out;
}

uint32_t UniqueIdTime(const UniqueIdBytes& bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

}  // namespace tarnwick::util
