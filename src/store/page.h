// Page and meta layout of the database file: constants, little-endian field
// access and bounds-checked views of pages read from the mapping.
//
// Every accessor here validates offsets against the bytes it was given, so a
// corrupt file yields empty keys or invalid views, never an out-of-bounds
// read. FORMAT.md describes the layout these functions encode.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "store/store.h"

namespace tarnwick::store {

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;  // branch and leaf elements alike
inline constexpr size_t kMetaSize = 64;
inline constexpr size_t kBucketHeaderSize = 16;  // root pgid + sequence

inline constexpr uint16_t kBranchPageFlag = 0x01;
inline constexpr uint16_t kLeafPageFlag = 0x02;
inline constexpr uint16_t kMetaPageFlag = 0x04;
inline constexpr uint16_t kFreelistPageFlag = 0x10;

inline constexpr uint32_t kBucketLeafFlag = 0x01;

// A freelist page whose count field holds this value keeps the real count in
// its first 8 data bytes.
inline constexpr uint16_t kFreelistCountOverflow = 0xFFFF;

// Page sizes accepted from a file's meta.
inline constexpr uint32_t kMinPageSize = 512;
inline constexpr uint32_t kMaxPageSize = 1u << 16;
// Bytes read from the start of an existing file to learn its page size.
inline constexpr size_t kProbeSize = 4096;

// Longest root-to-leaf path a reader follows; deeper paths mean a corrupt
// file (a B+tree of 2^64 pages with fan-out 2 is 64 levels deep).
inline constexpr int kMaxDepth = 64;

inline uint16_t Load16(const char* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t Load32(const char* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t Load64(const char* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void Store16(char* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Store32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store64(char* p, uint64_t v) { std::memcpy(p, &v, 8); }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file format is little-endian");

// Three-way comparison of byte strings as std::string_view orders them
// (unsigned bytes, then the shorter first), eight bytes at a time.
inline int CompareKeys(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* p = a.data();
  const char* q = b.data();
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    uint64_t x = Load64(p), y = Load64(q);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; n > 0; n--, p++, q++) {
    unsigned char x = static_cast<unsigned char>(*p), y = static_cast<unsigned char>(*q);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// 64-bit FNV-1a.
inline uint64_t Fnv1a64(const char* data, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 0x100000001b3ull;
  }
  return h;
}

// The 64-byte meta record at offset 16 of pages 0 and 1.
struct Meta {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t page_size = 0;
  uint32_t flags = 0;
  uint64_t root = 0;           // root page of the top-level bucket
  uint64_t root_sequence = 0;  // sequence of the top-level bucket
  uint64_t freelist = 0;
  uint64_t pgid = 0;           // high-water mark
  uint64_t txid = 0;
  uint64_t checksum = 0;

  // Decodes the 64 bytes at `p`.
  static Meta Decode(const char* p);
  // Writes the 64 bytes at `p` with a fresh checksum.
  void Encode(char* p) const;
  uint64_t Sum() const;
  // "" when valid, else "invalid database", "version mismatch" or
  // "checksum error". Says nothing about page ids (see Db).
  std::string_view Validate() const;
};

inline Meta Meta::Decode(const char* p) {
  Meta m;
  m.magic = Load32(p);
  m.version = Load32(p + 4);
  m.page_size = Load32(p + 8);
  m.flags = Load32(p + 12);
  m.root = Load64(p + 16);
  m.root_sequence = Load64(p + 24);
  m.freelist = Load64(p + 32);
  m.pgid = Load64(p + 40);
  m.txid = Load64(p + 48);
  m.checksum = Load64(p + 56);
  return m;
}

inline void Meta::Encode(char* p) const {
  Store32(p, magic);
  Store32(p + 4, version);
  Store32(p + 8, page_size);
  Store32(p + 12, flags);
  Store64(p + 16, root);
  Store64(p + 24, root_sequence);
  Store64(p + 32, freelist);
  Store64(p + 40, pgid);
  Store64(p + 48, txid);
  Store64(p + 56, Fnv1a64(p, 56));
}

inline uint64_t Meta::Sum() const {
  char buf[kMetaSize];
  Encode(buf);
  return Load64(buf + 56);
}

inline std::string_view Meta::Validate() const {
  if (magic != kMagic) return kErrInvalid;
  if (version != kVersion) return kErrVersionMismatch;
  if (checksum != 0 && checksum != Sum()) return kErrChecksum;
  return {};
}

inline bool IsValidPageSize(uint32_t n) {
  return n >= kMinPageSize && n <= kMaxPageSize && (n & (n - 1)) == 0;
}

// The page size of an existing file, from its first `n` bytes: that of the
// meta in them when it is valid, else `os_page_size`.
inline uint32_t PageSizeOf(const char* first, size_t n, uint32_t os_page_size) {
  if (n < kPageHeaderSize + kMetaSize) return os_page_size;
  Meta m = Meta::Decode(first + kPageHeaderSize);
  return m.Validate().empty() && IsValidPageSize(m.page_size) ? m.page_size : os_page_size;
}

// The checks of a meta read from a file of `file_size` bytes whose page
// size is `page_size`: "" when the meta can be used, else its error. Beyond
// Validate(), root, freelist and high-water mark must lie inside the file.
inline std::string_view CheckMeta(const Meta& m, uint32_t page_size, uint64_t file_size) {
  std::string_view err = m.Validate();
  if (!err.empty()) return err;
  if (m.page_size != page_size || m.pgid < 4 || m.pgid > file_size / page_size || m.root < 2 ||
      m.root >= m.pgid || m.freelist < 2 || m.freelist >= m.pgid) {
    return kErrInvalid;
  }
  return {};
}

// Which of the two metas is current: the usable one with the higher txid;
// -1 when neither is usable. errs[i] is CheckMeta's answer for metas[i].
inline int PickMeta(const Meta (&metas)[2], const std::string_view (&errs)[2]) {
  if (errs[0].empty() && errs[1].empty()) return metas[1].txid > metas[0].txid ? 1 : 0;
  if (errs[0].empty()) return 0;
  if (errs[1].empty()) return 1;
  return -1;
}

// Writes the header of meta page `page_id` and the meta `m` into `page`,
// which holds at least kPageHeaderSize + kMetaSize bytes.
inline void WriteMetaPage(const Meta& m, uint64_t page_id, char* page) {
  std::memset(page, 0, kPageHeaderSize + kMetaSize);
  Store64(page, page_id);
  Store16(page + 8, kMetaPageFlag);
  m.Encode(page + kPageHeaderSize);
}

// A bounds-checked view of one branch or leaf page (or an inline bucket's
// page). An invalid view (data == nullptr) behaves as an empty page.
//
// No member initialisers, so that cursor stacks of them cost nothing to
// create; use PageView{} for an invalid view.
struct PageView {
  const char* data;
  size_t size;  // bytes available from data
  uint16_t flags;
  uint16_t count;  // validated: header + count elements fit in size

  // Validates the header at `p` (n bytes available) as a branch or leaf page.
  static PageView Make(const char* p, size_t n) {
    PageView v{};
    if (p == nullptr || n < kPageHeaderSize) return v;
    uint16_t flags = Load16(p + 8);
    uint16_t count = Load16(p + 10);
    if (flags != kBranchPageFlag && flags != kLeafPageFlag) return v;
    if (kPageHeaderSize + size_t{count} * kElementSize > n) return v;
    v.data = p;
    v.size = n;
    v.flags = flags;
    v.count = count;
    return v;
  }

  bool valid() const { return data != nullptr; }
  bool IsLeaf() const { return flags == kLeafPageFlag; }
  const char* Elem(int i) const { return data + kPageHeaderSize + size_t(i) * kElementSize; }

  // Key of element i (0 <= i < count); empty when the element points
  // outside the page.
  std::string_view Key(int i) const { return IsLeaf() ? KeyOf<true>(i) : KeyOf<false>(i); }

  // Index of the first element whose key is >= key (count when there is
  // none); *exact tells whether that element's key equals `key`.
  int LowerBound(std::string_view key, bool* exact) const {
    return IsLeaf() ? LowerBoundOf<true>(key, exact) : LowerBoundOf<false>(key, exact);
  }
  // Leaf only.
  std::string_view Value(int i) const {
    const char* e = Elem(i);
    uint64_t pos = Load32(e + 4), ksize = Load32(e + 8), vsize = Load32(e + 12);
    uint64_t start = (e - data) + pos;
    if (start + ksize + vsize > size) return {};
    return std::string_view(data + start + ksize, vsize);
  }
  uint32_t LeafFlags(int i) const { return Load32(Elem(i)); }
  // Key, value and flags of leaf element i in one decoding (as Key, Value
  // and LeafFlags).
  void LeafElem(int i, std::string_view* key, std::string_view* value, uint32_t* flags) const {
    const char* e = Elem(i);
    uint64_t pos = Load32(e + 4), ksize = Load32(e + 8), vsize = Load32(e + 12);
    uint64_t start = (e - data) + pos;
    *flags = Load32(e);
    if (start + ksize + vsize > size) {
      *key = {};
      *value = {};
      return;
    }
    *key = std::string_view(data + start, ksize);
    *value = std::string_view(data + start + ksize, vsize);
  }
  // Branch only.
  uint64_t Child(int i) const { return Load64(Elem(i) + 8); }

  template <bool kLeaf>
  std::string_view KeyOf(int i) const {
    const char* e = Elem(i);
    uint64_t pos = Load32(e + (kLeaf ? 4 : 0));
    uint64_t ksize = Load32(e + (kLeaf ? 8 : 4));
    uint64_t vsize = kLeaf ? Load32(e + 12) : 0;
    uint64_t start = (e - data) + pos;
    if (start + ksize + vsize > size) return {};
    return std::string_view(data + start, ksize);
  }

  template <bool kLeaf>
  int LowerBoundOf(std::string_view key, bool* exact) const {
    int lo = 0, hi = count;
    bool equal = false;  // the key at `hi` equals `key`
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      int c = CompareKeys(KeyOf<kLeaf>(mid), key);
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
        equal = c == 0;
      }
    }
    *exact = equal;
    return lo;
  }
};

// Decoded bucket value (the value of a leaf element with kBucketLeafFlag).
struct BucketHeader {
  uint64_t root = 0;
  uint64_t sequence = 0;
  // Inline buckets: the leaf page following the header (else empty).
  std::string_view inline_page;

  // False when `value` is too short to be a bucket value.
  static bool Decode(std::string_view value, BucketHeader* out) {
    if (value.size() < kBucketHeaderSize) return false;
    out->root = Load64(value.data());
    out->sequence = Load64(value.data() + 8);
    out->inline_page = out->root == 0 ? value.substr(kBucketHeaderSize) : std::string_view();
    return true;
  }
};

}  // namespace tarnwick::store
