/*
 * Implements pixel memory and whole-image operations. ImgMemBlock allocates pixel buffers in one
 * of two ways: requests under 2 MiB come from malloc and are aligned by hand, while larger ones
 * are allocated 2 MiB-aligned and given a huge-page hint. Freed large blocks go to a process-wide
 * cache that later Allocate calls search first. A CImg points into a block and records its width,
 * height, stride and a type word. The fixed flags in that type word limit what the image may hold.
 * Create, Wrap, Share and moves all pass requested types through CheckCompatible and keep those
 * flags. Optional hooks, stored atomically, run on construction, destruction and moves.
 * PrepareOutput merges a requested type with the destination's fixed fields before calling Create.
 */
#include "core/image.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "core/metadata.h"

namespace kx {

namespace {

// Read with acquire on every construction, destruction and move; a null pointer means no call.
std::atomic<void (*)(CImg*)> g_onConstruct{nullptr};
std::atomic<void (*)(CImg*)> g_onDestroy{nullptr};
std::atomic<void (*)(CImg*, CImg*)> g_onMove{nullptr};

// Masks that select the format, band and element fields of a type word.
constexpr ImgType kFormatBits = 0x3F0000;
constexpr ImgType kBandsBits = 0x000FF8;
constexpr ImgType kElemBits = 0x000007;

// The type an image of this class holds while it has no pixels: a plain image has no type; a
// typed image keeps the fields its class fixes, so later requests are still checked against them.
ImgType EmptyTypeFor(ImgType t) {
  // With no fixed flags the image falls back to the undefined type; otherwise only the fields its
  // flags fix survive.
  const ImgType flags = t & kFixedMask;
  if (flags == 0) return kTypeUndefined;
  ImgType r = flags;
  if (flags & TypeFixedElem) r |= t & kElemBits;
  if (flags & TypeFixedFormat) r |= t & (kFormatBits | kBandsBits);
  return r;
}

// Example: RoundUp(100, 64) = 128 and RoundUp(128, 64) = 128. Allocate caps n at 2^56 so n + unit
// - 1 cannot wrap.
constexpr uint64_t RoundUp(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

// Freed huge-page blocks kept for the next request of a similar size. A pipeline frees and
// reallocates images of the same few sizes stage after stage and image after image; handing
// the pages back to the system and faulting fresh (zeroed) ones in again cost more than the
// work on them. Bounded in bytes and in count; the oldest block goes first.
class HugeBlockCache {
 public:
  // Bounds on the total bytes kept and on the number of entries in blocks_.
  static constexpr uint64_t kMaxBytes = uint64_t{512} << 20;
  static constexpr size_t kMaxBlocks = 32;

  // The smallest cached block of at least `size` bytes and at most a quarter more, or null.
  void* Take(uint64_t size, uint64_t& taken) {
    std::lock_guard<std::mutex> lock(mutex_);
    // count_ is the "none found" sentinel. Example: a request of 8 MiB accepts a kept block of 8
    // to 10 MiB and picks the smallest such block.
    size_t best = count_;
    for (size_t i = 0; i < count_; ++i) {
      const uint64_t s = blocks_[i].size;
      if (s >= size && s - size <= size / 4 && (best == count_ || s < blocks_[best].size)) best = i;
    }
    if (best == count_) return nullptr;
    void* p = blocks_[best].p;
    // The real size goes back to the caller so the block is later returned to the cache with its
    // true size.
    taken = blocks_[best].size;
    bytes_ -= taken;
    RemoveAt(best);
    return p;
  }

  // Keeps the block, or frees it when it alone exceeds the bound.
  void Put(void* p, uint64_t size) {
    // A block too large to ever fit is freed at once, without taking the lock.
    if (size > kMaxBytes) {
      std::free(p);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries are appended at the end and RemoveAt keeps their order, so index 0 is always the
    // oldest. Oldest blocks are evicted until there is a free slot and room in bytes.
    while (count_ > 0 && (count_ == kMaxBlocks || bytes_ + size > kMaxBytes)) {
      std::free(blocks_[0].p);
      bytes_ -= blocks_[0].size;
      RemoveAt(0);
    }
    blocks_[count_++] = {p, size};
    bytes_ += size;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count_; ++i) std::free(blocks_[i].p);
    count_ = 0;
    bytes_ = 0;
  }

  uint64_t Bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  // Shifts the later entries down to keep insertion order; this costs at most 31 moves.
  void RemoveAt(size_t i) {
    for (; i + 1 < count_; ++i) blocks_[i] = blocks_[i + 1];
    --count_;
  }

  struct Entry {
    void* p;
    uint64_t size;
  };
  std::mutex mutex_;
  Entry blocks_[kMaxBlocks] = {};
  size_t count_ = 0;
  uint64_t bytes_ = 0;
};

// Never destroyed: images in static storage may be released after any destructor would run.
HugeBlockCache& HugeBlocks() {
  static HugeBlockCache* cache = new HugeBlockCache();
  return *cache;
}

// Copies rows between two images that may show overlapping parts of one buffer: the rows are
// visited in the order that never overwrites a source row before it has been read, and each row
// is moved with memmove.
void CopyRows(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride, size_t rowBytes,
              int32_t rows) {
  if (rows <= 0 || rowBytes == 0) return;
  // Example: dst = src + stride with a positive stride. Going top-down, dst row 0 would overwrite
  // src row 1 before that row is read, so the copy runs from the last row upward. A negative
  // destination stride reverses the relation.
  const bool backwards = (dst > src) == (dstStride > 0);
  if (backwards) {
    for (int32_t y = rows - 1; y >= 0; --y) std::memmove(dst + y * dstStride, src + y * srcStride, rowBytes);
  } else {
    for (int32_t y = 0; y < rows; ++y) std::memmove(dst + y * dstStride, src + y * srcStride, rowBytes);
  }
}

// Repeats a pattern of patternBytes over rowBytes (a multiple of it) by doubling the filled part.
void FillRow(uint8_t* row, size_t rowBytes, const uint8_t* pattern, size_t patternBytes) {
  if (rowBytes == 0) return;
  // Example: a 3-byte pattern in a 12-byte row copies 3 bytes, then 3, then 6, so the number of
  // copies grows with the logarithm of the row length.
  size_t n = std::min(patternBytes, rowBytes);
  std::memcpy(row, pattern, n);
  while (n < rowBytes) {
    const size_t c = std::min(n, rowBytes - n);
    std::memcpy(row + n, row, c);
    n += c;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ImgRect

ImgRect ImgRect::ClippedTo(int32_t width, int32_t height) const {
  int32_t l = left, t = top, r = right, b = bottom;
  if (l > r) std::swap(l, r);
  if (t > b) std::swap(t, b);
  // Negative sizes count as 0, so every rectangle clipped to them is empty.
  const int32_t w = std::max(width, 0), h = std::max(height, 0);
  l = std::clamp(l, 0, w);
  r = std::clamp(r, 0, w);
  t = std::clamp(t, 0, h);
  b = std::clamp(b, 0, h);
  if (l >= r || t >= b) return {};
  return {l, t, r, b};
}

// ---------------------------------------------------------------------------------------------
// ImgMemBlock

ImgMemBlock* ImgMemBlock::New() { return new (std::nothrow) ImgMemBlock(); }

ImgMemBlock::~ImgMemBlock() { FreeAllocation(); }

// A huge block goes to the cache and not back to the system; freeing a null allocation does
// nothing. Afterwards the block looks like a fresh one.
void ImgMemBlock::FreeAllocation() {
  if (huge_ && allocation_ != nullptr) {
    HugeBlocks().Put(allocation_, size_);
  } else {
    std::free(allocation_);
  }
  allocation_ = nullptr;
  aligned_ = nullptr;
  size_ = 0;
  huge_ = false;
}

void ImgMemBlock::Release() {
  // fetch_sub returns the previous count, so 1 means this was the last reference. acq_rel makes
  // the other holders' writes visible before the delete.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

HRESULT ImgMemBlock::Allocate(uint64_t bytes, uint32_t alignment) {
  if (alignment != 64 && alignment != 16) return E_INVALIDARG;
  // Far beyond any address space; also keeps the rounding below from overflowing.
  if (bytes > (uint64_t{1} << 56)) return E_OUTOFMEMORY;
  const bool huge = bytes >= kHugeBytes;
  // Example: 100 bytes at alignment 64 gives 128 + 64 = 192 bytes, so the first aligned address
  // still has at least 128 bytes after it. A huge request of 5 MiB becomes 6 MiB.
  const uint64_t size = huge ? RoundUp(bytes, kHugeBytes) : RoundUp(bytes, alignment) + alignment;
  // This only matters where size_t is narrower than 64 bits.
  if (size > SIZE_MAX) return E_OUTOFMEMORY;

  // A huge allocation is kept if it is at least the size asked and at most a quarter more (10 MiB
  // serves 8 MiB). A small one is kept only at exactly the same size.
  const bool fits = huge ? size <= size_ && size_ - size <= size / 4 : size == size_;
  if (allocation_ != nullptr && huge == huge_ && fits) {
    // Same allocation; the aligned address is recomputed because the alignment may differ.
    const uintptr_t start = reinterpret_cast<uintptr_t>(allocation_);
    aligned_ = huge ? static_cast<uint8_t*>(allocation_) : reinterpret_cast<uint8_t*>(RoundUp(start, alignment));
    return S_OK;
  }

  void* p = nullptr;
  uint8_t* aligned = nullptr;
  uint64_t got = size;
  // On a cache hit, Take overwrites got with the kept block's real size.
  if (huge && (p = HugeBlocks().Take(size, got)) != nullptr) {
    aligned = static_cast<uint8_t*>(p);
  } else if (huge) {
    // posix_memalign reports failure through its return value and leaves p unspecified, hence the
    // explicit null.
    if (posix_memalign(&p, static_cast<size_t>(kHugeBytes), static_cast<size_t>(size)) != 0) {
      // Kept blocks of other sizes may be what stands in the way.
      HugeBlocks().Clear();
      if (posix_memalign(&p, static_cast<size_t>(kHugeBytes), static_cast<size_t>(size)) != 0) p = nullptr;
    }
    if (p == nullptr) return E_OUTOFMEMORY;
    // Only a hint: without transparent huge pages the block still works with small pages.
    (void)madvise(p, static_cast<size_t>(size), MADV_HUGEPAGE);
    aligned = static_cast<uint8_t*>(p);
  } else {
    p = std::malloc(static_cast<size_t>(size));
    if (p == nullptr) return E_OUTOFMEMORY;
    aligned = reinterpret_cast<uint8_t*>(RoundUp(reinterpret_cast<uintptr_t>(p), alignment));
  }
  // The old allocation goes only once the new one exists.
  FreeAllocation();
  allocation_ = p;
  aligned_ = aligned;
  size_ = got;
  huge_ = huge;
  return S_OK;
}

void ReleaseCachedPixelMemory() { HugeBlocks().Clear(); }

uint64_t CachedPixelMemoryBytes() { return HugeBlocks().Bytes(); }

void AdviseHugePages(const void* p, size_t bytes) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  // Refuses spans whose end would wrap around the address space.
  if (p == nullptr || bytes > UINTPTR_MAX - start) return;
  // Example: p = 0x100000 and bytes = 0x500000 give first = 0x200000 and last = 0x600000, so 4 MiB
  // is advised. A span under 2 MiB usually gives last <= first and nothing is advised.
  const uintptr_t first = static_cast<uintptr_t>(RoundUp(start, ImgMemBlock::kHugeBytes));
  const uintptr_t last = (start + bytes) / ImgMemBlock::kHugeBytes * ImgMemBlock::kHugeBytes;
  if (last <= first) return;
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// ---------------------------------------------------------------------------------------------
// Hooks

void SetImageHooks(const ImageHooks& hooks) {
  // The three stores are independent: a reader running at the same time may see some new hooks
  // alongside some old ones.
  g_onConstruct.store(hooks.onConstruct, std::memory_order_release);
  g_onDestroy.store(hooks.onDestroy, std::memory_order_release);
  g_onMove.store(hooks.onMove, std::memory_order_release);
}

ImageHooks GetImageHooks() {
  ImageHooks h;
  h.onConstruct = g_onConstruct.load(std::memory_order_acquire);
  h.onDestroy = g_onDestroy.load(std::memory_order_acquire);
  h.onMove = g_onMove.load(std::memory_order_acquire);
  return h;
}

// ---------------------------------------------------------------------------------------------
// CImg: construction, destruction, moves

CImg::CImg() {
  if (auto hook = g_onConstruct.load(std::memory_order_acquire)) hook(this);
}

// The class type sets the fixed flags and fixed fields that every later type request is checked
// against.
CImg::CImg(ImgType classType) : type_(classType) {
  if (auto hook = g_onConstruct.load(std::memory_order_acquire)) hook(this);
}

CImg::~CImg() {
  if (auto hook = g_onDestroy.load(std::memory_order_acquire)) hook(this);
  if (block_ != nullptr) block_->Release();
  delete metadata_;
}

// Delegates to the default constructor so the construct hook has run before the move hook.
CImg::CImg(CImg&& other) noexcept : CImg() { TryMoveFrom(other); }

CImg& CImg::operator=(CImg&& other) noexcept {
  TryMoveFrom(other);
  return *this;
}

HRESULT CImg::TryMoveFrom(CImg& other) {
  if (&other == this) return S_OK;
  // The check starts from the empty type, so taking an image without pixels always succeeds.
  // Pixels must pass this image's fixed flags, and on a failure both images stay as they were.
  ImgType taken = EmptyTypeFor(type_);
  if (other.data_ != nullptr) KX_RETURN_IF_FAILED(CheckCompatible(other.type_, &taken));
  MoveFrom(other, taken);
  return S_OK;
}

void CImg::MoveFrom(CImg& other, ImgType takenType) {
  // Releasing first is correct even when both images share one block: the count drops by one and
  // other's reference is then taken over.
  if (block_ != nullptr) block_->Release();
  delete metadata_;
  const bool hasPixels = other.data_ != nullptr;
  // This image keeps its own fixed flags in every case. Metadata moves across even when other has
  // no pixels.
  type_ = hasPixels ? (takenType | (type_ & kFixedMask)) : EmptyTypeFor(type_);
  width_ = hasPixels ? other.width_ : 0;
  height_ = hasPixels ? other.height_ : 0;
  data_ = other.data_;
  stride_ = hasPixels ? other.stride_ : 0;
  block_ = other.block_;
  metadata_ = other.metadata_;

  other.type_ = EmptyTypeFor(other.type_);
  other.width_ = other.height_ = other.stride_ = 0;
  other.data_ = nullptr;
  other.block_ = nullptr;
  other.metadata_ = nullptr;

  // Runs after the transfer, with the emptied source first.
  if (auto hook = g_onMove.load(std::memory_order_acquire)) hook(&other, this);
}

void CImg::DropPixels() {
  if (block_ != nullptr) block_->Release();
  block_ = nullptr;
  data_ = nullptr;
  width_ = height_ = stride_ = 0;
  type_ = EmptyTypeFor(type_);
}

void CImg::Release() {
  DropPixels();
  delete metadata_;
  metadata_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// CImg: operations

HRESULT CImg::CheckCompatible(ImgType requested, ImgType* adjusted) const {
  // Bits outside kTypeMask are dropped. Example: on a fixed-format RGB image, a request with no
  // format but RGB's band bits gets the RGB format added; a request with different band bits is
  // refused.
  ImgType req = requested & kTypeMask;
  const bool fixedFormat = (type_ & TypeFixedFormat) != 0;
  const bool fixedElem = (type_ & TypeFixedElem) != 0;
  if (fixedFormat && TypeFormat(req) == PixNone) req |= type_ & kFormatBits;
  if (fixedFormat && ((req ^ type_) & (kFormatBits | kBandsBits)) != 0) return E_INVALIDARG;
  if (fixedElem && ((req ^ type_) & kElemBits) != 0) return E_INVALIDARG;
  if (adjusted != nullptr) *adjusted = req;
  return S_OK;
}

HRESULT CImg::Create(int32_t width, int32_t height, ImgType type, bool reuse) {
  if (width < 0 || height < 0) return E_INVALIDARG;
  ImgType req;
  KX_RETURN_IF_FAILED(CheckCompatible(type, &req));
  const ImgType flags = type_ & kFixedMask;
  const uint32_t pixelSize = TypePixelSize(req);

  // Only the pixel size is compared. Example: a 1-band float image can become 4-band u8 without
  // touching memory, keeping its stride and old contents.
  if (reuse && data_ != nullptr && width == width_ && height == height_ && pixelSize == PixelSize()) {
    type_ = req | flags;
    return S_OK;
  }

  // Rows start 64 bytes apart at minimum. Example: 100 pixels of 3 bytes need 300 bytes, padded to
  // a 320-byte stride.
  const uint64_t stride = (static_cast<uint64_t>(pixelSize) * static_cast<uint64_t>(width) + 63) & ~uint64_t{63};
  const uint64_t total = static_cast<uint64_t>(height) * stride;
  // Rejects buffers of 4 GiB or more and strides that do not fit stride_.
  if (total > 0xFFFFFFFFull || stride > static_cast<uint64_t>(INT32_MAX)) return E_OUTOFMEMORY;

  // Views of a shared block keep the old pixels; only an unshared block is recycled.
  if (block_ != nullptr && block_->RefCount() >= 2) {
    block_->Release();
    block_ = nullptr;
  }
  if (block_ == nullptr) {
    block_ = ImgMemBlock::New();
    if (block_ == nullptr) {
      DropPixels();
      return E_OUTOFMEMORY;
    }
  }
  // Allocate may keep the same allocation, so the pixels are not cleared. On failure the image is
  // left without pixels but keeps its metadata.
  if (Failed(block_->Allocate(total, 64))) {
    DropPixels();
    return E_OUTOFMEMORY;
  }
  data_ = block_->Aligned();
  stride_ = static_cast<int32_t>(stride);
  width_ = width;
  height_ = height;
  type_ = req | flags;
  return S_OK;
}

HRESULT CImg::Wrap(void* pixels, int32_t width, int32_t height, int32_t stride, ImgType type) {
  if (width < 0 || height < 0) return E_INVALIDARG;
  ImgType req;
  KX_RETURN_IF_FAILED(CheckCompatible(type, &req));
  // The caller's memory is never freed; the stride is stored as given.
  if (block_ != nullptr) block_->Release();
  block_ = nullptr;
  data_ = static_cast<uint8_t*>(pixels);
  width_ = width;
  height_ = height;
  stride_ = stride;
  type_ = req | (type_ & kFixedMask);
  return S_OK;
}

HRESULT CImg::Share(CImg& dst, const ImgRect* rect, bool shareMetadata) const {
  if (data_ == nullptr) return E_IMG_EMPTY;
  ImgType req;
  KX_RETURN_IF_FAILED(dst.CheckCompatible(type_, &req));
  // Example: a 640×480 image with rect (10, 20, 110, 70) gives a 100×50 view starting at pixel
  // (10, 20). The parent's stride is kept, so each view row lands on a parent row.
  const ImgRect r = rect != nullptr ? rect->ClippedTo(width_, height_) : Rect().ClippedTo(width_, height_);
  if (r.IsEmpty() || &dst == this) return E_INVALIDARG;

  if (block_ != nullptr) block_->AddRef();  // before the destination lets go: it may be the same block
  if (dst.block_ != nullptr) dst.block_->Release();
  dst.block_ = block_;
  dst.data_ = PixelAddress(r.left, r.top);
  dst.width_ = r.Width();
  dst.height_ = r.Height();
  dst.stride_ = stride_;
  dst.type_ = req | (dst.type_ & kFixedMask);
  // Metadata is copied into the destination's own object and never shared by pointer.
  if (shareMetadata && metadata_ != nullptr) return dst.SetMetadata(metadata_);
  return S_OK;
}

HRESULT CImg::CopyTo(CImg& dst, const ImgRect* rect) const {
  if (data_ == nullptr) return E_IMG_EMPTY;
  ImgRect r = Rect();
  if (rect != nullptr) {
    r.left = std::max(rect->left, 0);
    r.top = std::max(rect->top, 0);
    // Edges are clamped, not swapped. Example: (-5, -5, 50, 50) on a 40×30 image becomes (0, 0,
    // 40, 30), which counts as the whole image.
    r.right = std::min(rect->right, width_);
    r.bottom = std::min(rect->bottom, height_);
    // Inverted edges are refused, not swapped; they are compared before any difference is
    // formed, which could overflow for edges far outside the image.
    if (r.right < r.left || r.bottom < r.top) return E_INVALIDARG;
  }
  const bool whole = r == Rect();
  // Copying onto itself is a no-op for the whole image and refused for a part.
  if (&dst == this) return whole ? S_OK : E_INVALIDARG;
  // The destination already shows exactly these pixels as the same geometry, so there is nothing
  // to copy.
  if (whole && dst.data_ == data_ && dst.width_ == width_ && dst.height_ == height_ && dst.stride_ == stride_ &&
      dst.Bands() == Bands() && dst.Elem() == Elem()) {
    return S_OK;
  }
  // Reuse keeps the destination's buffer when its size and pixel size already match.
  KX_RETURN_IF_FAILED(dst.Create(r.Width(), r.Height(), type_ & kTypeMask, true));
  const int32_t cols = std::min(r.Width(), dst.width_);
  const int32_t rows = std::min(r.Height(), dst.height_);
  if (cols <= 0 || rows <= 0) return S_OK;
  // The destination may be a view into the same block; CopyRows orders the rows so overlapping
  // data survives.
  CopyRows(dst.data_, dst.stride_, PixelAddress(r.left, r.top), stride_, static_cast<size_t>(cols) * PixelSize(), rows);
  return S_OK;
}

HRESULT CImg::CopyRegionZeroPad(const CImg& src, const ImgRect& rect) {
  if (data_ == nullptr) return E_IMG_EMPTY;
  if (&src == this || src.data_ == nullptr) return E_INVALIDARG;
  // Rows are copied byte for byte, so the pixels must have one size.
  if (src.PixelSize() != PixelSize()) return E_INVALIDARG;

  ImgRect n = rect;
  if (n.left > n.right) std::swap(n.left, n.right);
  if (n.top > n.bottom) std::swap(n.top, n.bottom);
  // The rectangle's top-left maps to this image's (0, 0), and this image's own size sets how much
  // is written.
  const ImgRect inside = n.ClippedTo(src.width_, src.height_);
  const size_t ps = PixelSize();
  const size_t rowBytes = static_cast<size_t>(width_) * ps;

  // Part of this image inside the copied area, in this image's coordinates (64-bit: the
  // rectangle may reach far outside both images).
  int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  if (!inside.IsEmpty()) {
    // Example: this image is 4×4 and the rect is (-1, -1, 3, 3) on a 10×10 source, so inside = (0,
    // 0, 3, 3), x0 = y0 = 1 and x1 = y1 = 4. Row 0 and column 0 become zero, and the rest gets
    // source pixels (0..2, 0..2).
    x0 = std::clamp<int64_t>(int64_t{inside.left} - n.left, 0, width_);
    x1 = std::clamp<int64_t>(int64_t{inside.right} - n.left, 0, width_);
    y0 = std::clamp<int64_t>(int64_t{inside.top} - n.top, 0, height_);
    y1 = std::clamp<int64_t>(int64_t{inside.bottom} - n.top, 0, height_);
  }
  if (x0 >= x1 || y0 >= y1) {
    for (int32_t y = 0; y < height_; ++y) std::memset(RowPtr(y), 0, rowBytes);
    return S_OK;
  }

  // A source sharing this image's memory would be overwritten while it is read: go through a copy.
  const CImg* from = &src;
  std::optional<CImg> staged;
  ImgRect srcRect{static_cast<int32_t>(n.left + x0), static_cast<int32_t>(n.top + y0),
                  static_cast<int32_t>(n.left + x1), static_cast<int32_t>(n.top + y1)};
  // SharesMemory compares address spans. After staging, the copy starts at (0, 0) and srcRect
  // becomes its whole area.
  if (SharesMemory(src)) {
    staged.emplace();
    KX_RETURN_IF_FAILED(src.CopyTo(*staged, &srcRect));
    from = &*staged;
    srcRect = staged->Rect();
  }

  const size_t left = static_cast<size_t>(x0) * ps;
  const size_t mid = static_cast<size_t>(x1 - x0) * ps;
  // Never negative, because x1 is clamped to width_.
  const size_t right = rowBytes - left - mid;
  for (int32_t y = 0; y < height_; ++y) {
    uint8_t* row = RowPtr(y);
    if (y < y0 || y >= y1) {
      std::memset(row, 0, rowBytes);
      continue;
    }
    std::memset(row, 0, left);
    // Destination row y reads source row srcRect.top + (y - y0).
    std::memcpy(row + left, from->PixelAddress(srcRect.left, srcRect.top + (y - static_cast<int32_t>(y0))), mid);
    std::memset(row + left + mid, 0, right);
  }
  return S_OK;
}

HRESULT CImg::Fill(const void* value, const ImgRect* rect, bool element) {
  if (data_ == nullptr) return E_IMG_EMPTY;
  if (value == nullptr) return E_POINTER;
  const ImgRect r = rect != nullptr ? rect->ClippedTo(width_, height_) : Rect().ClippedTo(width_, height_);
  if (r.IsEmpty()) return S_OK;

  const uint32_t ps = PixelSize();
  const uint32_t es = ElemSize(Elem());
  uint8_t pixel[kMaxBands * 8];
  // With element set, value is one element repeated into every band; otherwise it is a whole
  // pixel. The buffer holds kMaxBands elements of up to 8 bytes.
  if (element) {
    for (uint32_t b = 0; b < Bands(); ++b) std::memcpy(pixel + b * es, value, es);
  } else {
    std::memcpy(pixel, value, ps);
  }
  // If every byte of the pixel is the same (for example an all-zero float, or 0xFF in every RGBA
  // band), one memset per row is enough. A 1-byte pixel always counts as uniform.
  const bool uniform = std::all_of(pixel + 1, pixel + ps, [&](uint8_t v) { return v == pixel[0]; });
  const size_t rowBytes = static_cast<size_t>(r.Width()) * ps;
  for (int32_t y = r.top; y < r.bottom; ++y) {
    uint8_t* row = PixelAddress(r.left, y);
    if (uniform) {
      std::memset(row, pixel[0], rowBytes);
    } else {
      FillRow(row, rowBytes, pixel, ps);
    }
  }
  return S_OK;
}

HRESULT CImg::Clear(const ImgRect* rect) {
  if (data_ == nullptr) return E_IMG_EMPTY;
  const ImgRect r = rect != nullptr ? rect->ClippedTo(width_, height_) : Rect().ClippedTo(width_, height_);
  // An empty clipped rectangle is (0, 0, 0, 0), so the loop clears no rows.
  const size_t rowBytes = static_cast<size_t>(r.Width()) * PixelSize();
  for (int32_t y = r.top; y < r.bottom; ++y) std::memset(PixelAddress(r.left, y), 0, rowBytes);
  return S_OK;
}

bool CImg::SharesMemory(const CImg& other) const {
  if (IsEmpty() || other.IsEmpty()) return false;
  auto span = [](const CImg& img, uintptr_t* lo, uintptr_t* hi) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(img.data_);
    // Each image spans from its first row to the end of its last row; min and max handle a
    // negative stride. Two views of an image's left and right halves interleave row by row, so
    // their spans overlap and they count as sharing memory.
    const intptr_t lastRow = static_cast<intptr_t>(img.height_ - 1) * img.stride_;
    const uintptr_t rowEnd = static_cast<uintptr_t>(img.width_) * img.PixelSize();
    const uintptr_t last = first + static_cast<uintptr_t>(lastRow);
    *lo = std::min(first, last);
    *hi = std::max(first, last) + rowEnd;
  };
  uintptr_t lo1, hi1, lo2, hi2;
  span(*this, &lo1, &hi1);
  span(other, &lo2, &hi2);
  return lo1 < hi2 && lo2 < hi1;
}

HRESULT CImg::SetMetadata(const ImgMetadata* metadata) {
  // A null pointer deletes the metadata. Any other pointer is merged into this image's own object
  // through AddAll, created if missing, and is never stored.
  if (metadata == nullptr) {
    delete metadata_;
    metadata_ = nullptr;
    return S_OK;
  }
  if (metadata == metadata_) return S_OK;
  if (metadata_ == nullptr) {
    metadata_ = new (std::nothrow) ImgMetadata();
    if (metadata_ == nullptr) return E_OUTOFMEMORY;
  }
  return metadata_->AddAll(*metadata);
}

// ---------------------------------------------------------------------------------------------
// Output preparation

HRESULT PrepareOutput(CImg& img, int32_t width, int32_t height, ImgType type) {
  // An output of the right size and with a defined type is used as it stands. Example: a float
  // output stays float even when a u8 type is requested.
  if (img.HasPixels() && img.Width() == width && img.Height() == height && !TypeIsUndefined(img.Type())) {
    return S_OK;
  }
  const ImgType own = img.Type();
  ImgType merged = type & kTypeMask;
  // Example: a CByteImg asked for RGB float gets the RGB format with a u8 element. A fixed-format
  // image keeps its format and bands but takes the requested element. With both flags set, the
  // image's own type is used.
  switch (own & kFixedMask) {
    case TypeFixedElem:
      merged = (merged & ~kElemBits) | (own & kElemBits);
      break;
    case TypeFixedFormat:
      merged = (merged & kElemBits) | (own & (kFormatBits | kBandsBits));
      break;
    case TypeFixedElem | TypeFixedFormat:
      merged = own & kTypeMask;
      break;
    default:
      break;
  }
  // Even without reuse, Create recycles an unshared block's allocation when the rounded size still
  // fits.
  return img.Create(width, height, merged, false);
}

HRESULT PrepareOutputFor(const CImg& input, CImg& output) {
  if (!input.HasPixels()) return E_IMG_BAD_INPUT;
  const HRESULT hr = PrepareOutput(output, input.Width(), input.Height(), input.Type() & kTypeMask);
  // E_INVALIDARG here comes from Create: a negative size or a type the output's fixed flags
  // refuse.
  return hr == E_INVALIDARG ? E_IMG_BAD_OUTPUT : hr;
}

HRESULT PrepareOutputFor(const CImg& input1, const CImg& input2, CImg& output) {
  // The formats are not compared, and the output takes the first input's type.
  if (!input1.HasPixels() || !input2.HasPixels() || input1.Elem() != input2.Elem() ||
      input1.Bands() != input2.Bands() || input1.Width() != input2.Width() || input1.Height() != input2.Height()) {
    return E_IMG_BAD_INPUT;
  }
  return PrepareOutputFor(input1, output);
}

}  // namespace kx
