// Images: the type word, reference-counted pixel memory, views and whole-image operations.
//
// Conventions of the whole library:
// - Every operation returns an HRESULT (core/result.h); test it by sign. Nothing throws.
// - Operations that write an image prepare it themselves (PrepareOutput / PrepareOutputFor):
//   pass an empty image, or one to be recycled, as the destination.
// - Pixel (x, y) starts at Data() + y * Stride() + x * PixelSize(); pixel centres lie at integer
//   coordinates, x is the column, y the row, y grows downwards.
// - Colour pixels are stored blue, green, red (, alpha) in memory.
// - Images own pixels only through a shared ImgMemBlock: Share() makes views without copying,
//   and the memory lives as long as any image uses it. Wrap() shows caller memory and never
//   frees it.
// - Images are not copyable: copying pixels (CopyTo) and sharing them (Share) are explicit.
//   Moving is allowed and leaves the source empty; the registry hook hears of every move.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/imgtype.h"
#include "core/result.h"

namespace kx {

class ImgMetadata;

// Rectangle with exclusive right and bottom.
struct ImgRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;

  constexpr int32_t Width() const { return right - left; }
  constexpr int32_t Height() const { return bottom - top; }
  constexpr bool IsEmpty() const { return right <= left || bottom <= top; }
  // Swaps inverted edges, then clamps to [0, width] x [0, height]; no area gives (0, 0, 0, 0).
  ImgRect ClippedTo(int32_t width, int32_t height) const;
  friend constexpr bool operator==(const ImgRect&, const ImgRect&) = default;
};

// Pixel memory shared by reference counting. References start at 1; the release that brings
// them to 0 frees the allocation and the block.
// A request of n bytes allocates n rounded up to the alignment plus one more alignment unit and
// uses the first aligned address in it. Requests of kHugeBytes or more are instead rounded up to
// whole 2 MiB units, allocated 2 MiB-aligned and marked for transparent huge pages, because
// faulting in fresh 4 KiB pages one by one dominates the cost of large images; such a block may
// come from the cache of freed ones (below) and then be up to a quarter larger than asked.
class ImgMemBlock {
 public:
  static constexpr uint64_t kHugeBytes = uint64_t{2} << 20;

  static ImgMemBlock* New();  // one reference, no allocation yet; null when out of memory
  // Allocates `bytes` aligned to `alignment` (64 or 16), reusing the current allocation when
  // its rounded size is unchanged; the old allocation is freed only after the new one succeeded.
  HRESULT Allocate(uint64_t bytes, uint32_t alignment = 64);
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  int32_t RefCount() const { return refs_.load(std::memory_order_acquire); }
  uint8_t* Aligned() const { return aligned_; }
  uint64_t Size() const { return size_; }

 private:
  ImgMemBlock() = default;
  ~ImgMemBlock();
  void FreeAllocation();

  uint8_t* aligned_ = nullptr;
  void* allocation_ = nullptr;
  std::atomic<int32_t> refs_{1};
  uint64_t size_ = 0;
  bool huge_ = false;  // allocation is a 2 MiB-aligned huge-page block
};

// Freed blocks of kHugeBytes or more are kept (up to 512 MiB, the oldest dropped first) and
// handed to later requests of about the same size, so a pipeline that reallocates its large
// images stage after stage and image after image reuses pages that are already mapped.
// ReleaseCachedPixelMemory returns them to the system; CachedPixelMemoryBytes tells how much
// is kept.
void ReleaseCachedPixelMemory();
uint64_t CachedPixelMemoryBytes();

// Asks for transparent huge pages on the whole 2 MiB units inside [p, p + bytes), for large
// buffers not held in images (edgel vectors, label maps) before they are first written. Only a
// hint: nothing happens for smaller spans or where the system has no such pages.
void AdviseHugePages(const void* p, size_t bytes);

class CImg;

// Hooks the live-image registry installs: called with the image's address on construction and
// (before anything is released) on destruction, and with both addresses when an image's
// contents move to another object. Null hooks are skipped.
struct ImageHooks {
  void (*onConstruct)(CImg* img) = nullptr;
  void (*onDestroy)(CImg* img) = nullptr;
  void (*onMove)(CImg* from, CImg* to) = nullptr;
};
void SetImageHooks(const ImageHooks& hooks);
ImageHooks GetImageHooks();

class CImg {
 public:
  CImg();
  virtual ~CImg();
  CImg(const CImg&) = delete;
  CImg& operator=(const CImg&) = delete;
  // Takes the other image's pixels, block and metadata; the other is left empty. The type word
  // taken keeps this image's own fixed flags; a move that would break this image's fixed type
  // leaves both images unchanged (use TryMoveFrom to see the result code).
  CImg(CImg&& other) noexcept;
  CImg& operator=(CImg&& other) noexcept;
  HRESULT TryMoveFrom(CImg& other);

  // --- Accessors.
  ImgType Type() const { return type_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t Stride() const { return stride_; }
  uint8_t* Data() const { return data_; }
  ImgMemBlock* Block() const { return block_; }
  ImgMetadata* Metadata() const { return metadata_; }
  uint32_t Bands() const { return TypeBands(type_); }
  ElemType Elem() const { return TypeElem(type_); }
  PixFormat Format() const { return TypeFormat(type_); }
  uint32_t PixelSize() const { return TypePixelSize(type_); }
  bool HasPixels() const { return data_ != nullptr; }
  bool IsEmpty() const { return data_ == nullptr || width_ <= 0 || height_ <= 0; }
  ImgRect Rect() const { return {0, 0, width_, height_}; }
  uint8_t* RowPtr(int32_t y) const { return data_ + static_cast<ptrdiff_t>(y) * stride_; }
  uint8_t* PixelAddress(int32_t x, int32_t y) const { return RowPtr(y) + static_cast<ptrdiff_t>(x) * PixelSize(); }
  uint8_t* ElementAddress(int32_t x, int32_t y, uint32_t band) const {
    return PixelAddress(x, y) + static_cast<ptrdiff_t>(band) * ElemSize(Elem());
  }

  // --- Operations (see the algorithms in image.cpp).
  HRESULT Create(int32_t width, int32_t height, ImgType type, bool reuse = false);
  HRESULT Wrap(void* pixels, int32_t width, int32_t height, int32_t stride, ImgType type);
  HRESULT Share(CImg& dst, const ImgRect* rect = nullptr, bool shareMetadata = false) const;
  HRESULT CopyTo(CImg& dst, const ImgRect* rect = nullptr) const;
  HRESULT CopyRegionZeroPad(const CImg& src, const ImgRect& rect);
  HRESULT Fill(const void* value, const ImgRect* rect = nullptr, bool element = false);
  HRESULT Clear(const ImgRect* rect = nullptr);
  bool SharesMemory(const CImg& other) const;
  HRESULT SetMetadata(const ImgMetadata* metadata);
  // Drops pixels, block and metadata. The type returns to what the class set at construction:
  // 0x3F0000 for a plain CImg; the fixed flags with the fields they fix (element type; bands and
  // format) otherwise, so a released typed image still refuses foreign types.
  void Release();

  // Checks a requested type word against this image's fixed flags; on success returns the
  // request adjusted (format 0 on a fixed-format image takes the image's format).
  HRESULT CheckCompatible(ImgType requested, ImgType* adjusted = nullptr) const;

 protected:
  explicit CImg(ImgType classType);

 private:
  void MoveFrom(CImg& other, ImgType takenType);
  // Releases the block and forgets the pixels; keeps the metadata.
  void DropPixels();

  ImgType type_ = kTypeUndefined;
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint8_t* data_ = nullptr;
  int32_t stride_ = 0;
  ImgMemBlock* block_ = nullptr;
  ImgMetadata* metadata_ = nullptr;
};

// Output preparation: the one place that validates an output image and allocates it.
// Same width and height and a defined type: nothing changes. Otherwise the requested type is
// merged with the image's fixed flags and the image is created without reuse.
HRESULT PrepareOutput(CImg& img, int32_t width, int32_t height, ImgType type);
// E_IMG_BAD_INPUT for an input without pixels; E_INVALIDARG from Create becomes E_IMG_BAD_OUTPUT.
HRESULT PrepareOutputFor(const CImg& input, CImg& output);
// Both inputs must have pixels, the same element type, band count and size.
HRESULT PrepareOutputFor(const CImg& input1, const CImg& input2, CImg& output);

// Element type of a C++ element.
template <typename T>
struct ElemTypeOf;
template <>
struct ElemTypeOf<uint8_t> {
  static constexpr ElemType value = ElemU8;
};
template <>
struct ElemTypeOf<int8_t> {
  static constexpr ElemType value = ElemS8;
};
template <>
struct ElemTypeOf<uint16_t> {
  static constexpr ElemType value = ElemU16;
};
template <>
struct ElemTypeOf<int16_t> {
  static constexpr ElemType value = ElemS16;
};
template <>
struct ElemTypeOf<int32_t> {
  static constexpr ElemType value = ElemS32;
};
template <>
struct ElemTypeOf<float> {
  static constexpr ElemType value = ElemF32;
};
template <>
struct ElemTypeOf<double> {
  static constexpr ElemType value = ElemF64;
};

// Pixel types of composite images (blue first in memory).
template <typename T>
struct LumaType {
  using Elem = T;
  static constexpr uint32_t kBands = 1;
  static constexpr PixFormat kFormat = PixLuma;
  T y;
};
template <typename T>
struct RGBType {
  using Elem = T;
  static constexpr uint32_t kBands = 3;
  static constexpr PixFormat kFormat = PixRGB;
  T b, g, r;
};
template <typename T>
struct RGBAType {
  using Elem = T;
  static constexpr uint32_t kBands = 4;
  static constexpr PixFormat kFormat = PixRGBA;
  T b, g, r, a;
};

// An image whose element type is fixed by its class.
template <typename T>
class CTypedImg : public CImg {
 public:
  CTypedImg() : CImg(TypeFixedElem | ElemTypeOf<T>::value) {}
  ~CTypedImg() override = default;
  CTypedImg(CTypedImg&& other) noexcept : CImg(TypeFixedElem | ElemTypeOf<T>::value) { TryMoveFrom(other); }
  CTypedImg& operator=(CTypedImg&& other) noexcept {
    TryMoveFrom(other);
    return *this;
  }
  T* Ptr(int32_t x, int32_t y) const { return reinterpret_cast<T*>(PixelAddress(x, y)); }
  T* Row(int32_t y) const { return reinterpret_cast<T*>(RowPtr(y)); }

 protected:
  explicit CTypedImg(ImgType classType) : CImg(classType) {}
};

// An image whose element type, band count and format are fixed by its pixel type.
template <typename P>
class CCompositeImg : public CTypedImg<typename P::Elem> {
 public:
  static constexpr ImgType kClassType =
      TypeFixedElem | TypeFixedFormat | MakeImgType(ElemTypeOf<typename P::Elem>::value, P::kBands, P::kFormat);
  CCompositeImg() : CTypedImg<typename P::Elem>(kClassType) {}
  ~CCompositeImg() override = default;
  CCompositeImg(CCompositeImg&& other) noexcept : CTypedImg<typename P::Elem>(kClassType) { this->TryMoveFrom(other); }
  CCompositeImg& operator=(CCompositeImg&& other) noexcept {
    this->TryMoveFrom(other);
    return *this;
  }
  HRESULT Create(int32_t width, int32_t height, bool reuse = false) {
    return CImg::Create(width, height, kClassType & kTypeMask, reuse);
  }
  using CImg::Create;
  P* Pix(int32_t x, int32_t y) const { return reinterpret_cast<P*>(this->PixelAddress(x, y)); }
  P* PixRow(int32_t y) const { return reinterpret_cast<P*>(this->RowPtr(y)); }
};

using CByteImg = CTypedImg<uint8_t>;
using CFloatImg = CTypedImg<float>;
using CIntImg = CTypedImg<int32_t>;
using CLumaByteImg = CCompositeImg<LumaType<uint8_t>>;
using CLumaFloatImg = CCompositeImg<LumaType<float>>;
using CRGBByteImg = CCompositeImg<RGBType<uint8_t>>;
using CRGBAByteImg = CCompositeImg<RGBAType<uint8_t>>;

static_assert(CLumaFloatImg::kClassType == 0xC10005);
static_assert(CRGBByteImg::kClassType == 0xC30010);
static_assert(CRGBAByteImg::kClassType == 0xC40018);
static_assert(sizeof(RGBType<uint8_t>) == 3 && sizeof(RGBAType<float>) == 16);

}  // namespace kx
