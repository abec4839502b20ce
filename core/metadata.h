// Typed properties an image carries (mostly tags read from image files).
//
// A property is keyed by (group, name) or, for unnamed properties, by (group, id); named
// properties have the id kMetaNoId. Its value is a type code 1..18, a byte length and the bytes;
// the byte length may hold several elements of the code's size (an array value). Code 18 holds an
// array of nested metadata sets instead of bytes.
//
// Sets are copy-on-write: copying a set shares its entries (an atomic count tells how many sets
// share them); the first change made through any of the sharing sets gives that set its own deep
// copy first. Sharing sets may live on different threads; one set is not to be changed from two
// threads at once.
//
// Nothing throws; allocation failure is E_OUTOFMEMORY and leaves the set as it was.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/result.h"

namespace kx {

constexpr uint32_t kMetaNoId = 0xFFFFFFFFu;  // id of every named property

// Value type codes. The image-file readers give 1 to 14 their meaning; 15 to 17 are stored
// and copied by size only.
enum MetaType : uint32_t {
  MetaInt8 = 1,
  MetaInt64 = 2,
  MetaInt16 = 3,
  MetaInt32 = 4,
  MetaSRational = 5,
  MetaUInt8 = 6,
  MetaBytes = 7,
  MetaUInt16 = 8,
  MetaUInt32 = 9,
  MetaUInt64 = 10,
  MetaFloat = 11,
  MetaDouble = 12,
  MetaText = 13,
  MetaRational = 14,
  MetaOpaque8A = 15,  // 8-byte elements
  MetaOpaque8B = 16,  // 8-byte elements
  MetaOpaque16 = 17,  // 16-byte elements
  MetaNested = 18,    // an array of nested ImgMetadata sets
};
constexpr uint32_t kMetaTypeFirst = MetaInt8;
constexpr uint32_t kMetaTypeNested = MetaNested;
constexpr uint32_t kMetaTypeLast = MetaNested;
constexpr uint32_t kMetaBuckets = 11;

class ImgMetadata;

// Size in bytes of one element of a value type: 1, 6, 7, 13 -> 1; 3, 8 -> 2; 4, 9, 11 -> 4;
// 2, 5, 10, 12, 14, 15, 16 -> 8; 17 -> 16; 18 -> sizeof(ImgMetadata); anything else -> 0.
uint32_t MetaElementSize(uint32_t valueType);

// Bucket of a key: h = (group + 2) mod 11, then h = (h * 17 + c) mod 11 for each character c of
// the name, or h = (h * 17 + id) mod 11 for an id.
uint32_t MetaBucket(uint32_t group, const wchar_t* name);
uint32_t MetaBucket(uint32_t group, uint32_t id);

// Every character must be visible: any code point but a control, a space or separator, or a
// surrogate (the same answer in every locale). S_OK or E_META_BAD_NAME; null is E_POINTER.
HRESULT ValidateMetaName(const wchar_t* name);

class ImgMetadata {
 public:
  // A view of a stored value; valid until the set it came from changes or dies.
  struct Value {
    uint32_t type = 0;
    uint64_t byteLength = 0;
    const void* bytes = nullptr;  // null when byteLength is 0

    uint64_t Count() const;  // byteLength / element size of the type
    // Type 18 only: the nested sets (Count() of them); null otherwise.
    const ImgMetadata* Nested() const;
  };

  // A view of one property as met when iterating.
  struct Property {
    uint32_t group = 0;
    const wchar_t* name = nullptr;  // null for a property keyed by id
    uint32_t id = kMetaNoId;        // kMetaNoId for a named property
    Value value;
  };

  ImgMetadata() = default;
  ~ImgMetadata();
  ImgMetadata(const ImgMetadata& other) noexcept;             // shares the entries
  ImgMetadata& operator=(const ImgMetadata& other) noexcept;  // shares the entries
  ImgMetadata(ImgMetadata&& other) noexcept;
  ImgMetadata& operator=(ImgMetadata&& other) noexcept;

  // Adds a property or replaces the value of the property with the same key (which keeps its
  // place in the insertion order). valueType must be 1..17 (nested sets go through SetNested);
  // bytes may be null only when byteLength is 0. Errors: E_INVALIDARG (type), E_POINTER,
  // E_META_BAD_NAME, E_OUTOFMEMORY.
  HRESULT SetValue(uint32_t group, const wchar_t* name, uint32_t valueType, const void* bytes, uint64_t byteLength);
  HRESULT SetValue(uint32_t group, uint32_t id, uint32_t valueType, const void* bytes, uint64_t byteLength);
  // Stores deep copies of `count` sets as a type-18 value.
  HRESULT SetNested(uint32_t group, const wchar_t* name, const ImgMetadata* sets, uint32_t count);
  HRESULT SetNested(uint32_t group, uint32_t id, const ImgMetadata* sets, uint32_t count);
  // Adds one property as seen through another set's iteration (name or id, any type).
  HRESULT Set(const Property& property);

  std::optional<Value> Find(uint32_t group, const wchar_t* name) const;
  std::optional<Value> Find(uint32_t group, uint32_t id) const;

  // Adds every property of `other`, oldest first, replacing properties with the same key;
  // properties only this set has stay. All or nothing.
  HRESULT AddAll(const ImgMetadata& other);

  uint32_t Count() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }
  void Clear();
  // True when both sets currently share their entries (no copy made yet).
  bool SharesEntriesWith(const ImgMetadata& other) const { return shared_ != nullptr && shared_ == other.shared_; }

  // Iteration in insertion order, oldest first.
  struct Entry;
  class Iterator {
   public:
    explicit Iterator(const Entry* e) : e_(e) {}
    Property operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return e_ == o.e_; }
    bool operator!=(const Iterator& o) const { return e_ != o.e_; }

   private:
    const Entry* e_;
  };
  Iterator begin() const { return Iterator(tail_); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  struct StoredValue;
  HRESULT MakeUnique();
  HRESULT SetPrepared(uint32_t group, const wchar_t* name, uint32_t id, StoredValue& value);
  Entry* FindEntry(uint32_t group, const wchar_t* name, uint32_t id) const;
  void Insert(Entry* e);
  void ReleaseEntries();
  static HRESULT CloneInto(const ImgMetadata& src, ImgMetadata& dst);

  std::atomic<int32_t>* shared_ = nullptr;  // null until the set is first populated
  Entry* head_ = nullptr;                   // most recently added entry
  Entry* tail_ = nullptr;                   // oldest entry
  Entry* buckets_[kMetaBuckets] = {};
  uint32_t count_ = 0;
};

}  // namespace kx
