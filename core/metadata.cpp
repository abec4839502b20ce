/*
 * Keeps typed properties in heap entries that sit on two lists at once: an insertion-order list
 * running from tail_ (oldest) to head_ (newest), and one of kMetaBuckets hash chains chosen by
 * MetaBucket. Sets share their entries through a heap counter held in shared_. Every setter ends
 * in SetPrepared, which first calls MakeUnique, so a shared set deep-copies its entries through
 * CloneInto before anything changes. Each value travels into its entry inside a StoredValue, which
 * owns the copied bytes and frees them on any early return. ReleaseEntries drops this set's share
 * and frees every entry only when it held the last one.
 */
#include "core/metadata.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

namespace kx {

// One property; its name and bytes belong to the entry list, which ReleaseEntries frees once no
// set shares it.
struct ImgMetadata::Entry {
  wchar_t* name = nullptr;  // owned; null for a property keyed by id
  uint32_t id = kMetaNoId;
  uint32_t group = 0;
  uint32_t type = 0;
  uint64_t byteLength = 0;
  // For type 18, byteLength is the number of constructed sets times sizeof(ImgMetadata), and
  // FreeValueBytes divides it back to know how many to destroy.
  void* bytes = nullptr;  // owned; for type 18 an array of constructed ImgMetadata
  // newer/older link the insertion-order list and chainNext/chainPrev link the bucket chain;
  // Insert sets all four.
  Entry* newer = nullptr;
  Entry* older = nullptr;
  Entry* chainNext = nullptr;
  Entry* chainPrev = nullptr;
};

namespace {

// The nested count comes from byteLength, so after a partial CopyNested only the constructed sets
// are destroyed. For example, 3 of 5 sets built gives byteLength 3 * sizeof(ImgMetadata) and n =
// 3.
void FreeValueBytes(uint32_t type, uint64_t byteLength, void* bytes) {
  if (bytes == nullptr) return;
  if (type == kMetaTypeNested) {
    auto* sets = static_cast<ImgMetadata*>(bytes);
    const uint64_t n = byteLength / sizeof(ImgMetadata);
    for (uint64_t i = 0; i < n; ++i) sets[i].~ImgMetadata();
  }
  std::free(bytes);
}

// Copies the terminator as well; returns null when allocation fails, and name must not be null.
wchar_t* DupName(const wchar_t* name) {
  const size_t n = std::wcslen(name) + 1;
  auto* copy = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
  if (copy != nullptr) std::memcpy(copy, name, n * sizeof(wchar_t));
  return copy;
}

}  // namespace

// An owned value on its way into an entry; frees itself unless handed over.
struct ImgMetadata::StoredValue {
  uint32_t type = 0;
  uint64_t byteLength = 0;
  void* bytes = nullptr;

  StoredValue() = default;
  StoredValue(const StoredValue&) = delete;
  StoredValue& operator=(const StoredValue&) = delete;
  // Any return before HandTo frees the copied value here, so a failed set never leaks it.
  ~StoredValue() { FreeValueBytes(type, byteLength, bytes); }

  // The entry's old value is freed before being overwritten; nulling bytes makes this object's
  // destructor a no-op afterwards.
  void HandTo(Entry& e) {
    FreeValueBytes(e.type, e.byteLength, e.bytes);
    e.type = type;
    e.byteLength = byteLength;
    e.bytes = bytes;
    bytes = nullptr;
  }

  // A zero length leaves bytes null, as Value promises; the SIZE_MAX check matters where size_t is
  // narrower than 64 bits.
  HRESULT CopyBytes(uint32_t t, const void* src, uint64_t len) {
    type = t;
    byteLength = len;
    if (len == 0) return S_OK;
    if (len > SIZE_MAX) return E_OUTOFMEMORY;
    bytes = std::malloc(static_cast<size_t>(len));
    if (bytes == nullptr) return E_OUTOFMEMORY;
    std::memcpy(bytes, src, static_cast<size_t>(len));
    return S_OK;
  }

  // Deep copies of `count` sets, so that no nested entries are shared with the source.
  HRESULT CopyNested(const ImgMetadata* sets, uint64_t count) {
    type = kMetaTypeNested;
    byteLength = 0;
    if (count == 0) return S_OK;
    // Guards the count * sizeof multiplication against overflowing size_t.
    if (count > SIZE_MAX / sizeof(ImgMetadata)) return E_OUTOFMEMORY;
    auto* dst = static_cast<ImgMetadata*>(std::malloc(static_cast<size_t>(count) * sizeof(ImgMetadata)));
    if (dst == nullptr) return E_OUTOFMEMORY;
    bytes = dst;
    for (uint64_t i = 0; i < count; ++i) {
      new (&dst[i]) ImgMetadata();
      byteLength += sizeof(ImgMetadata);  // only constructed sets are ever destroyed
      // On failure the sets built so far, including this one, are exactly those counted in
      // byteLength, so the destructor cleans up correctly.
      KX_RETURN_IF_FAILED(ImgMetadata::CloneInto(sets[i], dst[i]));
    }
    return S_OK;
  }

  HRESULT CopyFrom(uint32_t t, const void* src, uint64_t len) {
    if (t == kMetaTypeNested) {
      // A nested value's byteLength is count * sizeof(ImgMetadata), so dividing recovers the
      // count; the copy is deep and shares no entries with src.
      return CopyNested(static_cast<const ImgMetadata*>(src), len / sizeof(ImgMetadata));
    }
    return CopyBytes(t, src, len);
  }
};

// Unknown codes give 0, which Value::Count turns into a count of 0.
uint32_t MetaElementSize(uint32_t valueType) {
  switch (valueType) {
    case MetaInt8:
    case MetaUInt8:
    case MetaBytes:
    case MetaText:
      return 1;
    case MetaInt16:
    case MetaUInt16:
      return 2;
    case MetaInt32:
    case MetaUInt32:
    case MetaFloat:
      return 4;
    case MetaInt64:
    case MetaSRational:
    case MetaUInt64:
    case MetaDouble:
    case MetaRational:
    case MetaOpaque8A:
    case MetaOpaque8B:
      return 8;
    case MetaOpaque16:
      return 16;
    case MetaNested:
      return sizeof(ImgMetadata);
    default:
      return 0;
  }
}

// Example: group 0, name L"A" (65): h = 2, then (2 * 17 + 65) mod 11 = 99 mod 11 = 0, so bucket 0.
uint32_t MetaBucket(uint32_t group, const wchar_t* name) {
  uint64_t h = (static_cast<uint64_t>(group) + 2) % kMetaBuckets;
  for (const wchar_t* c = name; *c != 0; ++c) {
    h = (h * 17 + static_cast<uint32_t>(*c)) % kMetaBuckets;
  }
  return static_cast<uint32_t>(h);
}

// Example: group 1, id 5: h = 3, then (51 + 5) mod 11 = 1. A name and an id may land in the same
// bucket; FindEntry tells them apart by whether the entry has a name.
uint32_t MetaBucket(uint32_t group, uint32_t id) {
  const uint64_t h = (static_cast<uint64_t>(group) + 2) % kMetaBuckets;
  return static_cast<uint32_t>((h * 17 + id) % kMetaBuckets);
}

namespace {

// Whether a code point is a visible character, by Unicode's own classes rather than the C
// library's, whose answer depends on the locale the host program happened to set ("café" was
// refused under the default "C" locale and accepted after setlocale). Refused: the C0 and C1
// controls and DEL (Cc), the space and line and paragraph separators (Zs, Zl, Zp), and what is
// no character at all (surrogate code points, beyond U+10FFFF). Everything else is accepted.
bool IsVisibleCodePoint(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  if (cp >= 0x2000 && cp <= 0x200A) return false;  // en quad ... hair space
  switch (cp) {
    case 0x0020:  // space
    case 0x00A0:  // no-break space
    case 0x1680:  // ogham space mark
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
    case 0x202F:  // narrow no-break space
    case 0x205F:  // medium mathematical space
    case 0x3000:  // ideographic space
      return false;
    default:
      return true;
  }
}

}  // namespace

HRESULT ValidateMetaName(const wchar_t* name) {
  if (name == nullptr) return E_POINTER;
  for (const wchar_t* c = name; *c != 0; ++c) {
    uint32_t cp = static_cast<uint32_t>(*c);
    // With a 32-bit wchar_t each unit is taken directly as a code point, so a lone surrogate value
    // is refused by IsVisibleCodePoint.
    if constexpr (sizeof(wchar_t) == 2) {
      // UTF-16: a high surrogate followed by a low one is one code point; alone, either is none.
      cp &= 0xFFFF;
      const uint32_t next = static_cast<uint32_t>(c[1]) & 0xFFFF;
      if (cp >= 0xD800 && cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        // Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. At the last
        // character, c[1] is the terminator, which is never a low surrogate.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
        ++c;
      }
    }
    if (!IsVisibleCodePoint(cp)) return E_META_BAD_NAME;
  }
  return S_OK;
}

uint64_t ImgMetadata::Value::Count() const {
  const uint32_t size = MetaElementSize(type);
  return size == 0 ? 0 : byteLength / size;
}

const ImgMetadata* ImgMetadata::Value::Nested() const {
  return type == kMetaTypeNested ? static_cast<const ImgMetadata*>(bytes) : nullptr;
}

// The returned pointers point into the entries and stay valid only until this set changes or dies.
ImgMetadata::Property ImgMetadata::Iterator::operator*() const {
  Property p;
  p.group = e_->group;
  p.name = e_->name;
  p.id = e_->id;
  p.value.type = e_->type;
  p.value.byteLength = e_->byteLength;
  p.value.bytes = e_->bytes;
  return p;
}

// Walks from tail_ toward head_, so iteration runs oldest first.
ImgMetadata::Iterator& ImgMetadata::Iterator::operator++() {
  e_ = e_->newer;
  return *this;
}

ImgMetadata::~ImgMetadata() { ReleaseEntries(); }

// A relaxed increment is enough because the source already holds a share, so the count cannot
// reach zero meanwhile.
ImgMetadata::ImgMetadata(const ImgMetadata& other) noexcept
    : shared_(other.shared_), head_(other.head_), tail_(other.tail_), count_(other.count_) {
  std::memcpy(buckets_, other.buckets_, sizeof(buckets_));
  if (shared_ != nullptr) shared_->fetch_add(1, std::memory_order_relaxed);
}

ImgMetadata& ImgMetadata::operator=(const ImgMetadata& other) noexcept {
  if (this == &other) return *this;
  // Count the new share before dropping the old one: both may be the same entries.
  if (other.shared_ != nullptr) other.shared_->fetch_add(1, std::memory_order_relaxed);
  ReleaseEntries();
  shared_ = other.shared_;
  head_ = other.head_;
  tail_ = other.tail_;
  std::memcpy(buckets_, other.buckets_, sizeof(buckets_));
  count_ = other.count_;
  return *this;
}

// The moved-from set ends empty without changing the count, since the share simply changes hands.
ImgMetadata::ImgMetadata(ImgMetadata&& other) noexcept
    : shared_(other.shared_), head_(other.head_), tail_(other.tail_), count_(other.count_) {
  std::memcpy(buckets_, other.buckets_, sizeof(buckets_));
  other.shared_ = nullptr;
  other.head_ = other.tail_ = nullptr;
  std::memset(other.buckets_, 0, sizeof(other.buckets_));
  other.count_ = 0;
}

ImgMetadata& ImgMetadata::operator=(ImgMetadata&& other) noexcept {
  if (this == &other) return *this;
  ReleaseEntries();
  shared_ = other.shared_;
  head_ = other.head_;
  tail_ = other.tail_;
  std::memcpy(buckets_, other.buckets_, sizeof(buckets_));
  count_ = other.count_;
  other.shared_ = nullptr;
  other.head_ = other.tail_ = nullptr;
  std::memset(other.buckets_, 0, sizeof(other.buckets_));
  other.count_ = 0;
  return *this;
}

// acq_rel makes the last releaser see every write other sharers made before dropping their shares.
// The fields are reset even when other sets still hold the entries.
void ImgMetadata::ReleaseEntries() {
  if (shared_ != nullptr && shared_->fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Entry* e = head_;
    while (e != nullptr) {
      Entry* older = e->older;
      FreeValueBytes(e->type, e->byteLength, e->bytes);
      std::free(e->name);
      delete e;
      e = older;
    }
    delete shared_;
  }
  shared_ = nullptr;
  head_ = tail_ = nullptr;
  std::memset(buckets_, 0, sizeof(buckets_));
  count_ = 0;
}

void ImgMetadata::Clear() { ReleaseEntries(); }

// Pushes onto the front of both the bucket chain and the insertion list. It checks for no
// duplicate key, so callers run FindEntry first.
void ImgMetadata::Insert(Entry* e) {
  const uint32_t b = e->name != nullptr ? MetaBucket(e->group, e->name) : MetaBucket(e->group, e->id);
  e->chainPrev = nullptr;
  e->chainNext = buckets_[b];
  if (buckets_[b] != nullptr) buckets_[b]->chainPrev = e;
  buckets_[b] = e;
  e->newer = nullptr;
  e->older = head_;
  if (head_ != nullptr) head_->newer = e;
  head_ = e;
  if (tail_ == nullptr) tail_ = e;
  ++count_;
}

// A null name means lookup by id; named entries never match an id lookup, even when their id field
// is equal.
ImgMetadata::Entry* ImgMetadata::FindEntry(uint32_t group, const wchar_t* name, uint32_t id) const {
  const uint32_t b = name != nullptr ? MetaBucket(group, name) : MetaBucket(group, id);
  for (Entry* e = buckets_[b]; e != nullptr; e = e->chainNext) {
    if (e->group != group) continue;
    if (name != nullptr) {
      if (e->name != nullptr && std::wcscmp(e->name, name) == 0) return e;
    } else if (e->name == nullptr && e->id == id) {
      return e;
    }
  }
  return nullptr;
}

// dst is emptied first, so it stays empty on failure. The entries copied so far belong to fresh,
// whose destructor frees them.
HRESULT ImgMetadata::CloneInto(const ImgMetadata& src, ImgMetadata& dst) {
  dst.ReleaseEntries();
  // An empty source leaves dst with no counter at all.
  if (src.count_ == 0) return S_OK;
  ImgMetadata fresh;
  fresh.shared_ = new (std::nothrow) std::atomic<int32_t>(1);
  if (fresh.shared_ == nullptr) return E_OUTOFMEMORY;
  // Oldest first, so the copy has the same insertion order and chain order.
  for (const Entry* s = src.tail_; s != nullptr; s = s->newer) {
    StoredValue v;
    KX_RETURN_IF_FAILED(v.CopyFrom(s->type, s->bytes, s->byteLength));
    Entry* e = new (std::nothrow) Entry();
    // On this and later early returns, v frees the copied value.
    if (e == nullptr) return E_OUTOFMEMORY;
    if (s->name != nullptr) {
      e->name = DupName(s->name);
      if (e->name == nullptr) {
        delete e;
        return E_OUTOFMEMORY;
      }
    }
    e->id = s->id;
    e->group = s->group;
    v.HandTo(*e);
    // Insert prepends, so walking oldest to newest rebuilds the same order, with the newest copy
    // ending as head_.
    fresh.Insert(e);
  }
  dst = std::move(fresh);
  return S_OK;
}

// A null counter means no entries yet, so a new counter of 1 is enough. A count of 1 means sole
// owner; otherwise the entries are cloned.
HRESULT ImgMetadata::MakeUnique() {
  if (shared_ == nullptr) {
    shared_ = new (std::nothrow) std::atomic<int32_t>(1);
    return shared_ != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  if (shared_->load(std::memory_order_acquire) == 1) return S_OK;
  ImgMetadata fresh;
  KX_RETURN_IF_FAILED(CloneInto(*this, fresh));
  *this = std::move(fresh);  // drops this set's share of the old entries
  return S_OK;
}

// MakeUnique runs before any lookup so that a replacement never changes entries another set still
// sees.
HRESULT ImgMetadata::SetPrepared(uint32_t group, const wchar_t* name, uint32_t id, StoredValue& value) {
  KX_RETURN_IF_FAILED(MakeUnique());
  // A replaced value keeps its entry and so its place in the insertion order.
  if (Entry* e = FindEntry(group, name, id)) {
    value.HandTo(*e);
    return S_OK;
  }
  Entry* e = new (std::nothrow) Entry();
  if (e == nullptr) return E_OUTOFMEMORY;
  if (name != nullptr) {
    e->name = DupName(name);
    if (e->name == nullptr) {
      delete e;
      return E_OUTOFMEMORY;
    }
  }
  // A named entry always gets kMetaNoId, whatever id Set passes along from a Property.
  e->id = name != nullptr ? kMetaNoId : id;
  e->group = group;
  value.HandTo(*e);
  Insert(e);
  return S_OK;
}

namespace {

// Type 18 and anything past it are refused here, because their bytes would have to be sets.
HRESULT CheckPlainValue(uint32_t valueType, const void* bytes, uint64_t byteLength) {
  if (valueType < kMetaTypeFirst || valueType >= kMetaTypeNested) return E_INVALIDARG;
  if (bytes == nullptr && byteLength != 0) return E_POINTER;
  return S_OK;
}

}  // namespace

HRESULT ImgMetadata::SetValue(uint32_t group, const wchar_t* name, uint32_t valueType, const void* bytes,
                              uint64_t byteLength) {
  KX_RETURN_IF_FAILED(ValidateMetaName(name));
  KX_RETURN_IF_FAILED(CheckPlainValue(valueType, bytes, byteLength));
  StoredValue v;
  KX_RETURN_IF_FAILED(v.CopyBytes(valueType, bytes, byteLength));
  return SetPrepared(group, name, kMetaNoId, v);
}

HRESULT ImgMetadata::SetValue(uint32_t group, uint32_t id, uint32_t valueType, const void* bytes, uint64_t byteLength) {
  KX_RETURN_IF_FAILED(CheckPlainValue(valueType, bytes, byteLength));
  StoredValue v;
  KX_RETURN_IF_FAILED(v.CopyBytes(valueType, bytes, byteLength));
  return SetPrepared(group, nullptr, id, v);
}

HRESULT ImgMetadata::SetNested(uint32_t group, const wchar_t* name, const ImgMetadata* sets, uint32_t count) {
  KX_RETURN_IF_FAILED(ValidateMetaName(name));
  if (sets == nullptr && count != 0) return E_POINTER;
  StoredValue v;
  KX_RETURN_IF_FAILED(v.CopyNested(sets, count));
  return SetPrepared(group, name, kMetaNoId, v);
}

HRESULT ImgMetadata::SetNested(uint32_t group, uint32_t id, const ImgMetadata* sets, uint32_t count) {
  if (sets == nullptr && count != 0) return E_POINTER;
  StoredValue v;
  KX_RETURN_IF_FAILED(v.CopyNested(sets, count));
  return SetPrepared(group, nullptr, id, v);
}

HRESULT ImgMetadata::Set(const Property& p) {
  if (p.name != nullptr) KX_RETURN_IF_FAILED(ValidateMetaName(p.name));
  // Unlike SetValue, this accepts type 18, whose bytes are read as constructed sets by CopyNested.
  if (p.value.type < kMetaTypeFirst || p.value.type > kMetaTypeLast) return E_INVALIDARG;
  if (p.value.bytes == nullptr && p.value.byteLength != 0) return E_POINTER;
  StoredValue v;
  KX_RETURN_IF_FAILED(v.CopyFrom(p.value.type, p.value.bytes, p.value.byteLength));
  return SetPrepared(p.group, p.name, p.id, v);
}

// A null name returns nothing rather than falling back to an id lookup.
std::optional<ImgMetadata::Value> ImgMetadata::Find(uint32_t group, const wchar_t* name) const {
  if (name == nullptr) return std::nullopt;
  const Entry* e = FindEntry(group, name, kMetaNoId);
  if (e == nullptr) return std::nullopt;
  return Value{e->type, e->byteLength, e->bytes};
}

std::optional<ImgMetadata::Value> ImgMetadata::Find(uint32_t group, uint32_t id) const {
  const Entry* e = FindEntry(group, nullptr, id);
  if (e == nullptr) return std::nullopt;
  return Value{e->type, e->byteLength, e->bytes};
}

HRESULT ImgMetadata::AddAll(const ImgMetadata& other) {
  // Sets that already share their entries hold the same properties, so there is nothing to add.
  if (&other == this || other.count_ == 0 || SharesEntriesWith(other)) return S_OK;
  if (count_ == 0) {
    *this = other;
    return S_OK;
  }
  // The merge works on a sharing copy whose first Set clones the entries; a failure leaves this
  // set unchanged.
  ImgMetadata merged(*this);
  for (const Property& p : other) KX_RETURN_IF_FAILED(merged.Set(p));
  *this = std::move(merged);
  return S_OK;
}

}  // namespace kx
