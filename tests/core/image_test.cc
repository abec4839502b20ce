/*
 * Tests the image classes of core/image.h: CImg, its typed subclasses, the reference-counted
 * ImgMemBlock that holds their pixels, and the free functions built on them. Each test builds
 * images with Create, Wrap or Share and checks the outcome through accessors such as Type, Stride,
 * Data and Block. Views made by Share hold a reference on the source's block, so several tests
 * check RefCount and read pixels back through the view after the source changes or is gone. Some
 * tests change process-wide state (the cache of freed large blocks, the construction hooks) and
 * reset it before and after use.
 */
#include "core/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/metadata.h"

namespace kx {
namespace {

// The cast keeps the low 8 bits, so values wrap; for example Pattern(1, 1, 0) is 7 + 31 + 0 + 1 =
// 39. Neighbouring pixels and bytes get different values, so a copy taken from the wrong offset is
// caught.
uint8_t Pattern(int32_t x, int32_t y, uint32_t byte) { return static_cast<uint8_t>(x * 7 + y * 31 + byte * 3 + 1); }

// Fills every byte of every pixel with Pattern(x, y, byte index within the pixel).
void FillPattern(CImg& img) {
  // Goes through PixelAddress, so the stride is respected and the padding bytes past each row's
  // last pixel are left as they were.
  for (int32_t y = 0; y < img.Height(); ++y)
    for (int32_t x = 0; x < img.Width(); ++x)
      for (uint32_t b = 0; b < img.PixelSize(); ++b) img.PixelAddress(x, y)[b] = Pattern(x, y, b);
}

// Create is expected to return row starts aligned to 64 bytes; several tests check this on Data.
bool Aligned64(const void* p) { return reinterpret_cast<uintptr_t>(p) % 64 == 0; }

// ---------------------------------------------------------------------------------------------
// Construction and the type words of the classes

TEST(ImageConstruct, FreshImagesAreEmptyWithTheirClassWord) {
  // Each case holds a factory because the classes differ and each is used through a CImg pointer.
  struct Case {
    std::function<std::unique_ptr<CImg>()> make;
    ImgType type;
  };
  // A fresh object of each class has no pixels but already carries its class's type word; the
  // checks below rely on that word staying after Release or a failed call.
  const Case cases[] = {
      {[] { return std::make_unique<CImg>(); }, 0x3F0000},
      {[] { return std::make_unique<CByteImg>(); }, 0x400000},
      {[] { return std::make_unique<CIntImg>(); }, 0x400004},
      {[] { return std::make_unique<CFloatImg>(); }, 0x400005},
      {[] { return std::make_unique<CLumaByteImg>(); }, 0xC10000},
      {[] { return std::make_unique<CLumaFloatImg>(); }, 0xC10005},
      {[] { return std::make_unique<CRGBByteImg>(); }, 0xC30010},
      {[] { return std::make_unique<CRGBAByteImg>(); }, 0xC40018},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type);
    std::unique_ptr<CImg> img = c.make();
    EXPECT_EQ(img->Type(), c.type);
    EXPECT_EQ(img->Width(), 0);
    EXPECT_EQ(img->Height(), 0);
    EXPECT_EQ(img->Stride(), 0);
    EXPECT_FALSE(img->HasPixels());
    EXPECT_EQ(img->Block(), nullptr);
    EXPECT_EQ(img->Metadata(), nullptr);
    // dst is a plain CImg, so no type restriction can be the reason CopyTo or Share fails here;
    // only the empty source can.
    CImg dst;
    const float value = 1;
    EXPECT_EQ(img->CopyTo(dst), E_IMG_EMPTY);
    EXPECT_EQ(img->Share(dst), E_IMG_EMPTY);
    EXPECT_EQ(img->Fill(&value), E_IMG_EMPTY);
    EXPECT_EQ(img->Clear(), E_IMG_EMPTY);
    EXPECT_FALSE(dst.HasPixels());
  }
}

// ---------------------------------------------------------------------------------------------
// Create

TEST(ImageCreate, StrideRoundsRowsTo64Bytes) {
  struct Case {
    int32_t w, h;
    ImgType type;
    uint32_t pixelSize;
    int32_t stride;
  };
  // The row length in bytes is rounded up to a multiple of 64: 5 * 3 = 15 gives 64, 22 * 3 = 66
  // gives 128, 17 * 4 = 68 gives 128. A zero width gives a stride of 0. A zero height still gives
  // a 64-byte stride, and HasPixels is true for both.
  const Case cases[] = {
      {5, 3, 0xC30010, 3, 64},      {22, 3, 0xC30010, 3, 128}, {16, 2, 0x000005, 4, 64}, {17, 2, 0x000005, 4, 128},
      {1, 1, 0x000FFE, 4096, 4096}, {0, 4, 0x030010, 3, 0},    {7, 0, 0x010000, 1, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << std::hex << c.type);
    CImg img;
    ASSERT_EQ(img.Create(c.w, c.h, c.type), S_OK);
    EXPECT_EQ(img.PixelSize(), c.pixelSize);
    EXPECT_EQ(img.Stride(), c.stride);
    EXPECT_EQ(img.Width(), c.w);
    EXPECT_EQ(img.Height(), c.h);
    // The type returned is the request ANDed with kTypeMask, so bits outside that mask are
    // dropped.
    EXPECT_EQ(img.Type(), c.type & kTypeMask);
    EXPECT_TRUE(img.HasPixels());
    EXPECT_TRUE(Aligned64(img.Data()));
    ASSERT_NE(img.Block(), nullptr);
    // The block can be larger than stride * height because of the rounding checked in ImageBlock.
    EXPECT_GE(img.Block()->Size(), static_cast<uint64_t>(c.stride) * c.h);
  }
}

TEST(ImageCreate, RefusedRequestsLeaveTheImageAlone) {
  struct Case {
    int32_t w, h;
    ImgType type;
    HRESULT hr;
  };
  // The size checks work in 32-bit bytes: 65536 * 65537 one-byte pixels is past 0xFFFFFFFF, and
  // 16384 * 65536 four-byte pixels is 2^32. The last case fails with zero height because the
  // stride of 0x7FFFFFFF pixels cannot be represented.
  const Case cases[] = {
      {-1, 4, 0x010000, E_INVALIDARG},          {4, -1, 0x010000, E_INVALIDARG},
      {65536, 65537, 0x010000, E_OUTOFMEMORY},   // 65536 * 65537 bytes > 0xFFFFFFFF
      {16384, 65536, 0x000004, E_OUTOFMEMORY},   // exactly 2^32
      {0x7FFFFFFF, 0, 0x000006, E_OUTOFMEMORY},  // the stride alone does not fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    CImg img;
    // A valid image is made first, so the test can show that a refused request keeps the old
    // pointer, size and type.
    ASSERT_EQ(img.Create(4, 4, 0x030010), S_OK);
    uint8_t* data = img.Data();
    EXPECT_EQ(img.Create(c.w, c.h, c.type), c.hr);
    EXPECT_EQ(img.Data(), data);
    EXPECT_EQ(img.Width(), 4);
    EXPECT_EQ(img.Height(), 4);
    EXPECT_EQ(img.Type(), 0x030010u);
  }
}

// The typed classes check the request against their fixed parts. CFloatImg takes any band count
// but only float elements. CLumaFloatImg also fixes bands and format, and fills in its own format
// when the request has none. On success the class's high flag bits are ORed into the result. Flags
// in the request are ignored, so 0xC10005 gives 0x410005.
TEST(ImageCreate, FixedTypesCheckTheRequest) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<CImg>()> make;
    ImgType request;
    HRESULT hr;
    ImgType result;
  };
  const Case cases[] = {
      {"float image, u8", [] { return std::make_unique<CFloatImg>(); }, 0x000000, E_INVALIDARG, 0},
      {"float image, rgb float", [] { return std::make_unique<CFloatImg>(); }, 0x030015, S_OK, 0x430015},
      {"float image, flags ignored", [] { return std::make_unique<CFloatImg>(); }, 0xC10005, S_OK, 0x410005},
      {"luma float, format 0", [] { return std::make_unique<CLumaFloatImg>(); }, 0x000005, S_OK, 0xC10005},
      {"luma float, 3 bands", [] { return std::make_unique<CLumaFloatImg>(); }, 0x000015, E_INVALIDARG, 0},
      {"luma float, luma u8", [] { return std::make_unique<CLumaFloatImg>(); }, 0x010000, E_INVALIDARG, 0},
      {"luma float, rgb format", [] { return std::make_unique<CLumaFloatImg>(); }, 0x030005, E_INVALIDARG, 0},
      {"rgb u8, format 0", [] { return std::make_unique<CRGBByteImg>(); }, 0x000010, S_OK, 0xC30010},
      {"rgb u8, rgba", [] { return std::make_unique<CRGBByteImg>(); }, 0x040018, E_INVALIDARG, 0},
      {"plain, anything", [] { return std::make_unique<CImg>(); }, 0x04001D, S_OK, 0x04001D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CImg> img = c.make();
    // On failure the type must stay exactly as before, which for these classes is the class word
    // checked in ImageConstruct.
    const ImgType before = img->Type();
    ASSERT_EQ(img->Create(3, 2, c.request), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(img->Type(), c.result);
    } else {
      EXPECT_EQ(img->Type(), before);
      EXPECT_FALSE(img->HasPixels());
    }
  }
}

// Create with reuse keeps the pixels when width, height and pixel size match, and only the type
// word changes. Without reuse, a block that nobody else holds and whose rounded size fits is used
// again.
TEST(ImageCreate, ReuseAndRecycling) {
  CImg img;
  ASSERT_EQ(img.Create(8, 4, 0x040018), S_OK);
  uint8_t* data = img.Data();
  ImgMemBlock* block = img.Block();

  // Same size, same pixel size, reuse: only the type changes.
  ASSERT_EQ(img.Create(8, 4, 0x000004, true), S_OK);
  EXPECT_EQ(img.Data(), data);
  EXPECT_EQ(img.Type(), 0x000004u);

  // No reuse, unshared block, same rounded size: the block and its allocation are recycled.
  ASSERT_EQ(img.Create(8, 4, 0x040018, false), S_OK);
  EXPECT_EQ(img.Block(), block);
  EXPECT_EQ(img.Data(), data);

  // A different pixel size with reuse re-lays the image out.
  ASSERT_EQ(img.Create(8, 4, 0x000006, true), S_OK);
  EXPECT_EQ(img.Stride(), 64);
  EXPECT_EQ(img.Block(), block);
}

// A view made by Share holds a second reference on the block. Recreating the source at a new size
// gives the source a new block and leaves the old one to the view alone.
TEST(ImageCreate, RecreatingASharedImageDetachesIt) {
  auto src = std::make_unique<CImg>();
  ASSERT_EQ(src->Create(6, 5, 0x010000), S_OK);
  FillPattern(*src);
  CImg view;
  const ImgRect r{1, 1, 5, 4};
  ASSERT_EQ(src->Share(view, &r), S_OK);
  EXPECT_EQ(view.Block(), src->Block());
  EXPECT_EQ(view.Block()->RefCount(), 2);

  ASSERT_EQ(src->Create(9, 9, 0x010000), S_OK);  // another size
  EXPECT_NE(src->Block(), view.Block());
  EXPECT_EQ(view.Block()->RefCount(), 1);
  // Overwriting the source's new pixels must not reach the view, which shows the two no longer
  // share memory.
  std::memset(src->Data(), 0xEE, static_cast<size_t>(src->Stride()) * src->Height());
  src.reset();  // the view keeps the old pixels alive
  for (int32_t y = 0; y < view.Height(); ++y)
    for (int32_t x = 0; x < view.Width(); ++x) ASSERT_EQ(*view.PixelAddress(x, y), Pattern(x + 1, y + 1, 0));
}

// ---------------------------------------------------------------------------------------------
// Memory blocks

TEST(ImageBlock, SmallBlocksRoundAndAlign) {
  struct Case {
    uint64_t bytes;
    uint32_t alignment;
    uint64_t size;
  };
  // The expected sizes are the request rounded up to the alignment plus one more alignment unit.
  // For example, 100 at 64 rounds to 128, plus 64 gives 192; 0 at 64 gives 64.
  const Case cases[] = {{0, 64, 64}, {1, 64, 128}, {100, 64, 192}, {128, 64, 192}, {10, 16, 32}, {33, 16, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << "/" << c.alignment);
    ImgMemBlock* b = ImgMemBlock::New();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->RefCount(), 1);
    ASSERT_EQ(b->Allocate(c.bytes, c.alignment), S_OK);
    EXPECT_EQ(b->Size(), c.size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->Aligned()) % c.alignment, 0u);
    std::memset(b->Aligned(), 1, c.bytes);  // the whole request lies inside the allocation
    b->Release();
  }
  ImgMemBlock* b = ImgMemBlock::New();
  ASSERT_EQ(b->Allocate(100, 64), S_OK);
  uint8_t* first = b->Aligned();
  // 120 rounds to 128 + 64 = 192, the same as 100, so the allocation and its address stay.
  ASSERT_EQ(b->Allocate(120, 64), S_OK);  // same rounded size: kept
  EXPECT_EQ(b->Aligned(), first);
  // Asking an allocated block for a different alignment is refused, not reallocated.
  EXPECT_EQ(b->Allocate(100, 32), E_INVALIDARG);
  b->Release();
}

TEST(ImageBlock, LargeBlocksAreHugePageAlignedAndReused) {
  ImgMemBlock* b = ImgMemBlock::New();
  ASSERT_NE(b, nullptr);
  // Blocks of several MiB are aligned to kHugeBytes. Their size is rounded up to an even number of
  // MiB: 3 MiB gives 4 MiB and 5 MiB gives 6 MiB.
  ASSERT_EQ(b->Allocate(3u << 20, 64), S_OK);
  uint8_t* first = b->Aligned();
  EXPECT_TRUE(Aligned64(first));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % ImgMemBlock::kHugeBytes, 0u);
  EXPECT_EQ(b->Size(), 4u << 20);
  std::memset(first, 7, 3u << 20);
  ASSERT_EQ(b->Allocate((3u << 20) + 1000, 64), S_OK);  // same rounded size
  EXPECT_EQ(b->Aligned(), first);
  ASSERT_EQ(b->Allocate(5u << 20, 64), S_OK);
  EXPECT_EQ(b->Size(), 6u << 20);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->Aligned()) % ImgMemBlock::kHugeBytes, 0u);
  b->Release();

  // Through an image: recreating an unshared image of the same size keeps its pixels' address.
  CRGBByteImg img;
  ASSERT_EQ(img.Create(1024, 1024), S_OK);
  uint8_t* data = img.Data();
  EXPECT_TRUE(Aligned64(data));
  // 1024 * 3 = 3072 bytes is already a multiple of 64, so no padding is added. 1024 rows make
  // about 3 MiB, which is large enough for the huge-page path.
  EXPECT_EQ(img.Stride(), 3072);
  ASSERT_EQ(img.Create(1024, 1024), S_OK);
  EXPECT_EQ(img.Data(), data);
}

// A freed large block is kept and handed to the next request of its size: a pipeline that
// reallocates its images stage after stage works on pages that are already mapped.
TEST(ImageBlock, FreedLargeBlocksServeTheNextRequest) {
  // The cache is shared by the whole process, so it is emptied first; blocks freed by earlier
  // tests would otherwise be counted here.
  ReleaseCachedPixelMemory();
  EXPECT_EQ(CachedPixelMemoryBytes(), 0u);
  uint8_t* first = nullptr;
  {
    CLumaFloatImg img;
    // 1024 * 1024 floats of 4 bytes is exactly 4 MiB. When the image is destroyed, its block goes
    // into the cache.
    ASSERT_EQ(img.Create(1024, 1024), S_OK);  // 4 MiB
    first = img.Data();
  }
  EXPECT_EQ(CachedPixelMemoryBytes(), 4u << 20);
  {
    CLumaFloatImg small;
    ASSERT_EQ(small.Create(100, 100), S_OK);  // small blocks never come from the cache
    CLumaFloatImg twiceAsLarge;
    ASSERT_EQ(twiceAsLarge.Create(2048, 1024), S_OK);  // too large for the kept block
    EXPECT_EQ(CachedPixelMemoryBytes(), 4u << 20);
    CLumaFloatImg again;
    // A stride of 4000 rounds to 4032, and 4032 * 1000 is about 3.85 MiB, close enough to the 4
    // MiB block. The cache hands back the same address and is then empty.
    ASSERT_EQ(again.Create(1000, 1000), S_OK);  // within a quarter of it: taken
    EXPECT_EQ(again.Data(), first);
    EXPECT_EQ(CachedPixelMemoryBytes(), 0u);
  }

  // The cache is bounded: of three 200 MiB blocks (never touched) at most two are kept.
  ReleaseCachedPixelMemory();
  // The blocks are never written, so the 600 MiB they ask for need not be backed by pages.
  ImgMemBlock* blocks[3];
  for (ImgMemBlock*& b : blocks) {
    b = ImgMemBlock::New();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->Allocate(uint64_t{200} << 20, 64), S_OK);
  }
  for (ImgMemBlock* b : blocks) {
    b->Release();
    // The bound is not passed at any point. Keeping the third block would make 600 MiB, so only
    // two are kept, which the total below confirms.
    EXPECT_LE(CachedPixelMemoryBytes(), uint64_t{512} << 20);
  }
  EXPECT_EQ(CachedPixelMemoryBytes(), uint64_t{400} << 20);
  ReleaseCachedPixelMemory();
  EXPECT_EQ(CachedPixelMemoryBytes(), 0u);
}

// The hint leaves contents alone and accepts any span, also ones without a whole 2 MiB unit.
TEST(ImageBlock, HugePageAdviceKeepsContents) {
  // One byte per 4096-byte page is set to the page index modulo 256, so any page the advice drops
  // or replaces would show up in the check.
  std::vector<uint8_t> v(5u << 20);
  for (size_t i = 0; i < v.size(); i += 4096) v[i] = static_cast<uint8_t>(i >> 12);
  // An odd start, a span shorter than a page, a null pointer and a zero length must all be
  // accepted without effect on the data.
  AdviseHugePages(v.data() + 1, v.size() - 1);
  AdviseHugePages(v.data(), 100);
  AdviseHugePages(nullptr, 1u << 30);
  AdviseHugePages(v.data(), 0);
  for (size_t i = 0; i < v.size(); i += 4096) ASSERT_EQ(v[i], static_cast<uint8_t>(i >> 12)) << i;
}

TEST(ImageBlock, AllocationFailureIsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on impossible allocations instead of failing them";
#else
  ImgMemBlock* b = ImgMemBlock::New();
  // A small allocation is made first so the test can show that a failed larger request leaves it
  // in place.
  ASSERT_EQ(b->Allocate(1000, 64), S_OK);
  uint8_t* kept = b->Aligned();
  EXPECT_EQ(b->Allocate(uint64_t{1} << 52, 64), E_OUTOFMEMORY);  // 4 PiB: no machine has it
  EXPECT_EQ(b->Aligned(), kept);                                 // the old allocation is still there
  // 2^60 bytes is tried separately because size arithmetic on it could overflow 64 bits.
  EXPECT_EQ(b->Allocate(uint64_t{1} << 60, 64), E_OUTOFMEMORY);
  b->Release();
#endif
}

// ---------------------------------------------------------------------------------------------
// Wrap

TEST(ImageWrap, ShowsCallerMemoryAndDropsTheBlock) {
  // Four rows of 32 bytes. The 10-pixel width leaves bytes 10 to 31 of each row unused, and Fill
  // must not write them.
  alignas(64) uint8_t buffer[4 * 32] = {};
  CImg img;
  ASSERT_EQ(img.Create(4, 4, 0x010000), S_OK);
  // Wrap on an image that already owns pixels drops its block; the image then shows the caller's
  // memory without owning it.
  ASSERT_EQ(img.Wrap(buffer, 10, 4, 32, 0x010000), S_OK);
  EXPECT_EQ(img.Block(), nullptr);
  EXPECT_EQ(img.Data(), buffer);
  EXPECT_EQ(img.PixelAddress(3, 2), buffer + 2 * 32 + 3);
  const uint8_t v = 9;
  ASSERT_EQ(img.Fill(&v), S_OK);
  EXPECT_EQ(buffer[3 * 32 + 9], 9);
  EXPECT_EQ(buffer[3 * 32 + 10], 0);

  CFloatImg typed;
  // The typed class refuses a byte element, as in Create, and stays empty.
  EXPECT_EQ(typed.Wrap(buffer, 4, 4, 32, 0x010000), E_INVALIDARG);
  EXPECT_FALSE(typed.HasPixels());
  EXPECT_EQ(typed.Wrap(buffer, 4, 4, 32, 0x000005), S_OK);
  EXPECT_EQ(typed.Type(), 0x400005u);
}

// ---------------------------------------------------------------------------------------------
// Share

TEST(ImageShare, RectanglesAreClippedAndChecked) {
  struct Case {
    ImgRect rect;
    bool useRect;
    HRESULT hr;
    ImgRect got;
  };
  // Unlike CopyTo, Share swaps an inverted rectangle and clips it to the source. It fails only
  // when nothing of the image is left.
  const Case cases[] = {
      {{10, 10, 5, 5}, true, S_OK, {5, 5, 10, 10}},  // inverted: swapped
      {{2, 3, 6, 7}, true, S_OK, {2, 3, 6, 7}},
      {{-5, -5, 3, 2}, true, S_OK, {0, 0, 3, 2}},        // clipped
      {{15, 10, 40, 30}, true, S_OK, {15, 10, 20, 12}},  // clipped at the far edges
      {{25, 0, 30, 5}, true, E_INVALIDARG, {}},          // wholly outside
      {{3, 3, 3, 8}, true, E_INVALIDARG, {}},            // no area
      {{}, false, S_OK, {0, 0, 20, 12}},                 // no rectangle: whole image
  };
  CImg src;
  ASSERT_EQ(src.Create(20, 12, 0x030010), S_OK);
  FillPattern(src);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom);
    CImg dst;
    ASSERT_EQ(src.Share(dst, c.useRect ? &c.rect : nullptr), c.hr);
    if (c.hr != S_OK) {
      EXPECT_FALSE(dst.HasPixels());
      continue;
    }
    EXPECT_EQ(dst.Width(), c.got.Width());
    EXPECT_EQ(dst.Height(), c.got.Height());
    // A view keeps the source's stride and points into the source's pixels at the clipped top-left
    // corner, so no pixel is copied.
    EXPECT_EQ(dst.Stride(), src.Stride());
    EXPECT_EQ(dst.Data(), src.PixelAddress(c.got.left, c.got.top));
    EXPECT_EQ(dst.Type(), src.Type());
    EXPECT_EQ(dst.Block(), src.Block());
  }
  // Each dst is destroyed at the end of its loop pass, so every reference a view took has been
  // released.
  EXPECT_EQ(src.Block()->RefCount(), 1);  // every view let go of it again
  EXPECT_EQ(src.Share(src), E_INVALIDARG);
}

TEST(ImageShare, DestinationTypesAndMetadata) {
  CImg src;
  ASSERT_EQ(src.Create(4, 4, 0x000005), S_OK);  // one float band, no format
  CLumaFloatImg luma;
  // The source has no format, so the luma class supplies its own. The RGB byte class refuses
  // because the element and band count do not match.
  ASSERT_EQ(src.Share(luma), S_OK);
  EXPECT_EQ(luma.Type(), 0xC10005u);  // format taken from the destination class
  CRGBByteImg rgb;
  EXPECT_EQ(src.Share(rgb), E_INVALIDARG);
  EXPECT_FALSE(rgb.HasPixels());

  ImgMetadata md;
  const int32_t one = 1, two = 2;
  ASSERT_EQ(md.SetValue(0, 7u, 9, &one, 4), S_OK);
  ASSERT_EQ(src.SetMetadata(&md), S_OK);
  CImg plain, withMeta;
  ASSERT_EQ(withMeta.SetMetadata(&md), S_OK);
  ASSERT_EQ(withMeta.Metadata()->SetValue(0, 8u, 9, &two, 4), S_OK);
  ASSERT_EQ(src.Share(plain), S_OK);
  EXPECT_EQ(plain.Metadata(), nullptr);
  // The third argument merges the source's metadata into the destination's. The destination keeps
  // key 8 and gains key 7; without it, as for plain, no metadata is passed on.
  ASSERT_EQ(src.Share(withMeta, nullptr, true), S_OK);
  ASSERT_NE(withMeta.Metadata(), nullptr);
  EXPECT_EQ(withMeta.Metadata()->Count(), 2u);  // its own property stays
  EXPECT_TRUE(withMeta.Metadata()->Find(0, 7u).has_value());
}

// ---------------------------------------------------------------------------------------------
// CopyTo

TEST(ImageCopyTo, RectanglesAndSelf) {
  CImg src;
  ASSERT_EQ(src.Create(9, 7, 0x030010), S_OK);
  FillPattern(src);
  // Copying an image to itself over the whole area, or over a rectangle that clamps to the whole,
  // has nothing to do. A smaller part would need the image to be resized while it is the source,
  // and is refused.
  EXPECT_EQ(src.CopyTo(src), S_OK);
  const ImgRect whole{0, 0, 9, 7}, part{1, 1, 4, 4}, beyond{-3, -2, 20, 30};
  EXPECT_EQ(src.CopyTo(src, &whole), S_OK);
  EXPECT_EQ(src.CopyTo(src, &part), E_INVALIDARG);
  EXPECT_EQ(src.CopyTo(src, &beyond), S_OK);  // clamps to the whole image

  struct Case {
    ImgRect rect;
    ImgRect got;
    HRESULT hr;
  };
  // CopyTo clamps the rectangle but does not swap its edges: right < left gives a negative width
  // and the call fails. The last two cases have edges so far apart that the clamped width or
  // height overflows an int, and must be refused rather than wrap.
  const Case cases[] = {
      {{2, 1, 7, 6}, {2, 1, 7, 6}, S_OK},
      {{-4, 3, 5, 40}, {0, 3, 5, 7}, S_OK},
      {{6, 2, 3, 5}, {}, E_INVALIDARG},  // not swapped: a negative width
      // Edges far apart on the wrong sides: the clamped difference does not fit in an int.
      {{-5, 1688434650, 3, -1086392537}, {}, E_INVALIDARG},
      {{2147483647, 0, -2147483647 - 1, 5}, {}, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom);
    CImg dst;
    ASSERT_EQ(src.CopyTo(dst, &c.rect), c.hr);
    if (c.hr != S_OK) continue;
    ASSERT_EQ(dst.Width(), c.got.Width());
    ASSERT_EQ(dst.Height(), c.got.Height());
    EXPECT_EQ(dst.Type(), src.Type());
    // A copy gets a block of its own, unlike Share.
    EXPECT_NE(dst.Block(), src.Block());
    for (int32_t y = 0; y < dst.Height(); ++y)
      for (int32_t x = 0; x < dst.Width(); ++x)
        for (uint32_t b = 0; b < 3; ++b)
          ASSERT_EQ(dst.PixelAddress(x, y)[b], Pattern(x + c.got.left, y + c.got.top, b));
  }

  // The float class cannot hold a byte RGB source.
  CFloatImg typed;
  EXPECT_EQ(src.CopyTo(typed), E_INVALIDARG);
}

TEST(ImageCopyTo, WritesThroughAViewAndHandlesOverlap) {
  // A copy into a view of the right size writes into the viewed image (Create with reuse).
  CImg canvas, patch, view;
  ASSERT_EQ(canvas.Create(8, 8, 0x010000), S_OK);
  ASSERT_EQ(canvas.Clear(), S_OK);
  ASSERT_EQ(patch.Create(3, 2, 0x010000), S_OK);
  FillPattern(patch);
  const ImgRect r{4, 5, 7, 7};
  // The view is the 3 x 2 area from (4, 5) to (7, 7) of the canvas, the same size as the patch.
  ASSERT_EQ(canvas.Share(view, &r), S_OK);
  ASSERT_EQ(patch.CopyTo(view), S_OK);
  EXPECT_EQ(view.Block(), canvas.Block());
  // Canvas (6, 6) is view (2, 1), so it must hold patch pixel (2, 1); canvas (3, 6) is left of the
  // view and keeps the 0 from Clear.
  EXPECT_EQ(*canvas.PixelAddress(6, 6), Pattern(2, 1, 0));
  EXPECT_EQ(*canvas.PixelAddress(3, 6), 0);

  // The same view shown twice: nothing to do.
  CImg again;
  ASSERT_EQ(canvas.Share(again), S_OK);
  ASSERT_EQ(canvas.CopyTo(again), S_OK);
  EXPECT_EQ(again.Data(), canvas.Data());

  // Views of one image overlapping each other, in every direction.
  const int shifts[][2] = {{1, 1}, {-1, -1}, {2, -1}, {-2, 1}, {1, 0}, {0, -1}};
  for (const auto& s : shifts) {
    SCOPED_TRACE(testing::Message() << s[0] << "," << s[1]);
    CImg img, expect, from, to;
    ASSERT_EQ(img.Create(12, 10, 0x010000), S_OK);
    FillPattern(img);
    const ImgRect fromRect{3, 3, 9, 8};
    const ImgRect toRect{3 + s[0], 3 + s[1], 9 + s[0], 8 + s[1]};
    // The expected pixels are copied to a separate image before any write, so the check needs
    // every source pixel as it was before the overlapping copy.
    ASSERT_EQ(img.CopyTo(expect, &fromRect), S_OK);
    ASSERT_EQ(img.Share(from, &fromRect), S_OK);
    ASSERT_EQ(img.Share(to, &toRect), S_OK);
    ASSERT_EQ(from.CopyTo(to), S_OK);
    for (int32_t y = 0; y < to.Height(); ++y)
      for (int32_t x = 0; x < to.Width(); ++x) ASSERT_EQ(*to.PixelAddress(x, y), *expect.PixelAddress(x, y));
  }
}

// ---------------------------------------------------------------------------------------------
// CopyRegionZeroPad

TEST(ImageCopyRegionZeroPad, CopiesInsideAndZerosOutside) {
  CImg src;
  ASSERT_EQ(src.Create(8, 6, 0x000002), S_OK);  // 16-bit, one band
  FillPattern(src);
  struct Case {
    ImgRect rect;
  };
  // The destination is 5 x 4. Inverted rectangles are used as if swapped, which the check below
  // does with min and abs. Parts outside the source, and destination pixels past the rectangle's
  // width or height, must be zero.
  const Case cases[] = {
      {{1, 1, 6, 5}},   {{-2, -1, 3, 3}},   {{5, 4, 10, 9}}, {{6, 5, 1, 1}},  // inverted
      {{-3, 2, 12, 4}}, {{20, 20, 25, 24}},                                   // misses the source: all zero
      {{0, 0, 3, 2}},  // smaller than the destination: the rest is zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom);
    CImg dst;
    ASSERT_EQ(dst.Create(5, 4, 0x000002), S_OK);
    // 0xAB marks every byte, so a pixel the call forgot to write or zero cannot pass as correct.
    std::memset(dst.Data(), 0xAB, static_cast<size_t>(dst.Stride()) * dst.Height());
    ASSERT_EQ(dst.CopyRegionZeroPad(src, c.rect), S_OK);
    const int32_t l = std::min(c.rect.left, c.rect.right), t = std::min(c.rect.top, c.rect.bottom);
    const int32_t rw = std::abs(c.rect.Width()), rh = std::abs(c.rect.Height());
    for (int32_t y = 0; y < dst.Height(); ++y) {
      for (int32_t x = 0; x < dst.Width(); ++x) {
        const int32_t sx = l + x, sy = t + y;
        // Source pixel (l + x, t + y) is copied only when it lies inside both the rectangle's size
        // and the source; all others must be zero.
        const bool in = x < rw && y < rh && sx >= 0 && sy >= 0 && sx < src.Width() && sy < src.Height();
        for (uint32_t b = 0; b < 2; ++b) {
          ASSERT_EQ(dst.PixelAddress(x, y)[b], in ? Pattern(sx, sy, b) : 0) << x << "," << y;
        }
      }
    }
  }
  CImg dst, empty, other;
  const ImgRect r{0, 0, 2, 2};
  // The destination must already have pixels; its size and pixel size decide what is copied.
  EXPECT_EQ(dst.CopyRegionZeroPad(src, r), E_IMG_EMPTY);
  ASSERT_EQ(dst.Create(2, 2, 0x000002), S_OK);
  EXPECT_EQ(dst.CopyRegionZeroPad(dst, r), E_INVALIDARG);
  EXPECT_EQ(dst.CopyRegionZeroPad(empty, r), E_INVALIDARG);
  ASSERT_EQ(other.Create(2, 2, 0x000005), S_OK);
  // The source's pixel size must match: 4-byte float pixels cannot go into 2-byte ones.
  EXPECT_EQ(dst.CopyRegionZeroPad(other, r), E_INVALIDARG);  // 4-byte pixels into 2-byte ones
}

TEST(ImageCopyRegionZeroPad, SourceOverlappingTheDestination) {
  CImg img, expect, dst;
  ASSERT_EQ(img.Create(10, 10, 0x010000), S_OK);
  FillPattern(img);
  // dst shows the centre of img, and the region read from img overlaps it. The expected result is
  // taken from a snapshot copy, so dst must match reading the source before any write.
  const ImgRect dstRect{2, 2, 8, 8}, region{-1, 1, 5, 7};
  ASSERT_EQ(img.Share(dst, &dstRect), S_OK);
  ASSERT_EQ(expect.Create(6, 6, 0x010000), S_OK);
  CImg snapshot;
  ASSERT_EQ(img.CopyTo(snapshot), S_OK);
  ASSERT_EQ(expect.CopyRegionZeroPad(snapshot, region), S_OK);
  ASSERT_EQ(dst.CopyRegionZeroPad(img, region), S_OK);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) ASSERT_EQ(*dst.PixelAddress(x, y), *expect.PixelAddress(x, y)) << x << "," << y;
}

// ---------------------------------------------------------------------------------------------
// Fill and Clear

TEST(ImageFill, PixelsElementsAndRectangles) {
  CImg rgb;
  ASSERT_EQ(rgb.Create(6, 5, 0x030010), S_OK);
  ASSERT_EQ(rgb.Clear(), S_OK);
  const uint8_t bgr[3] = {10, 20, 30};
  // Fill swaps an inverted rectangle the same way Share does, so columns 1 to 3 of rows 1 and 2
  // get the pixel and the rest stays 0.
  const ImgRect r{4, 3, 1, 1};  // inverted: (1, 1)-(4, 3)
  ASSERT_EQ(rgb.Fill(bgr, &r), S_OK);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 6; ++x) {
      const bool in = x >= 1 && x < 4 && y >= 1 && y < 3;
      for (uint32_t b = 0; b < 3; ++b) ASSERT_EQ(rgb.PixelAddress(x, y)[b], in ? bgr[b] : 0) << x << "," << y;
    }
  EXPECT_EQ(rgb.Fill(nullptr), E_POINTER);

  CFloatImg f3;
  ASSERT_EQ(f3.Create(7, 3, MakeImgType(ElemF32, 3)), S_OK);
  const float v = -2.5f;
  // The third argument means the value is one element written to every band, here -2.5 to all
  // three floats of each pixel.
  ASSERT_EQ(f3.Fill(&v, nullptr, true), S_OK);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 7; ++x)
      for (uint32_t b = 0; b < 3; ++b) ASSERT_EQ(*reinterpret_cast<float*>(f3.ElementAddress(x, y, b)), v);

  // Only row 1, columns 5 and 6, is cleared; row 0 is checked to keep its values.
  const ImgRect clearRect{5, 1, 9, 2};  // clipped to (5, 1)-(7, 2)
  ASSERT_EQ(f3.Clear(&clearRect), S_OK);
  for (int32_t x = 0; x < 7; ++x) {
    const float expect = (x >= 5) ? 0.0f : v;
    for (uint32_t b = 0; b < 3; ++b) EXPECT_EQ(*reinterpret_cast<float*>(f3.ElementAddress(x, 1, b)), expect) << x;
    EXPECT_EQ(*reinterpret_cast<float*>(f3.ElementAddress(x, 0, 0)), v);
  }

  // A many-byte pixel with unequal bytes over a long row.
  CImg wide;
  // Five doubles make a 40-byte pixel, and 33 pixels make a row longer than a few pixels, so the
  // whole pixel must be repeated across the row.
  ASSERT_EQ(wide.Create(33, 2, MakeImgType(ElemF64, 5)), S_OK);
  double px[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(wide.Fill(px), S_OK);
  for (int32_t x = 0; x < 33; ++x) ASSERT_EQ(std::memcmp(wide.PixelAddress(x, 1), px, sizeof(px)), 0) << x;
}

// ---------------------------------------------------------------------------------------------
// SharesMemory

TEST(ImageSharesMemory, ByteSpans) {
  CImg img, other;
  ASSERT_EQ(img.Create(10, 10, 0x010000), S_OK);
  ASSERT_EQ(other.Create(10, 10, 0x010000), S_OK);
  struct Case {
    ImgRect a, b;
    bool shares;
  };
  // The test is on byte spans, not pixels. Two views side by side share no pixel, but each row of
  // one lies between rows of the other, so their spans overlap. Rows 0 to 4 end before row 5
  // begins, so those views do not.
  const Case cases[] = {
      {{0, 0, 5, 5}, {5, 0, 10, 5}, true},     // side by side: the row spans interleave
      {{0, 0, 10, 5}, {0, 5, 10, 10}, false},  // rows 0-4 end before row 5 starts
      {{0, 0, 4, 4}, {2, 2, 6, 6}, true},
      {{0, 0, 10, 1}, {0, 1, 10, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.left << "," << c.a.top << " / " << c.b.left << "," << c.b.top);
    CImg a, b;
    ASSERT_EQ(img.Share(a, &c.a), S_OK);
    ASSERT_EQ(img.Share(b, &c.b), S_OK);
    EXPECT_EQ(a.SharesMemory(b), c.shares);
    EXPECT_EQ(b.SharesMemory(a), c.shares);
  }
  EXPECT_TRUE(img.SharesMemory(img));
  EXPECT_FALSE(img.SharesMemory(other));
  CImg empty, zero;
  EXPECT_FALSE(img.SharesMemory(empty));
  // A zero-width wrap of img's own data spans no bytes, so it shares nothing.
  ASSERT_EQ(zero.Wrap(img.Data(), 0, 3, img.Stride(), 0x010000), S_OK);
  EXPECT_FALSE(img.SharesMemory(zero));
}

// ---------------------------------------------------------------------------------------------
// Output preparation

TEST(ImagePrepareOutput, KeepsOrMergesTypes) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<CImg>()> make;
    int32_t preW, preH;
    ImgType preType;
    ImgType request;
    ImgType result;
  };
  // PrepareOutput keeps an image that already has the right size and a defined type. Otherwise it
  // creates the image with the request merged with the class's fixed parts. CFloatImg keeps only
  // its element, so 0x030010 becomes 0x430015. CRGBByteImg fixes everything and ignores the
  // request.
  const Case cases[] = {
      // Same size and a defined type: untouched, even if the type differs.
      {"same size", [] { return std::make_unique<CImg>(); }, 4, 3, 0x030010, 0x010005, 0x030010},
      {"plain", [] { return std::make_unique<CImg>(); }, 0, 0, 0, 0x030015, 0x030015},
      {"other size", [] { return std::make_unique<CImg>(); }, 2, 2, 0x010000, 0x030015, 0x030015},
      {"fixed element", [] { return std::make_unique<CFloatImg>(); }, 0, 0, 0, 0x030010, 0x430015},
      {"fixed both", [] { return std::make_unique<CRGBByteImg>(); }, 0, 0, 0, 0x010005, 0xC30010},
      {"fixed both, same size", [] { return std::make_unique<CLumaByteImg>(); }, 4, 3, 0x010000, 0x030015, 0xC10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CImg> img = c.make();
    if (c.preW > 0) {
      ASSERT_EQ(img->Create(c.preW, c.preH, c.preType), S_OK);
    }
    uint8_t* before = img->Data();
    ASSERT_EQ(PrepareOutput(*img, 4, 3, c.request), S_OK);
    EXPECT_EQ(img->Type(), c.result);
    EXPECT_EQ(img->Width(), 4);
    EXPECT_EQ(img->Height(), 3);
    // Only images that already had the target size are expected to keep their pixel address.
    if (c.preW == 4) {
      EXPECT_EQ(img->Data(), before);
    }
  }
}

TEST(ImagePrepareOutput, FixedFormatOnlyTakesTheRequestedElement) {
  // No class of the library sets only TypeFixedFormat; a derived one can.
  struct FormatOnly : CImg {
    // The class fixes the format and bands of RGB but not the element type.
    FormatOnly() : CImg(TypeFixedFormat | MakeImgType(ElemU8, 3, PixRGB)) {}
  } img;
  ASSERT_EQ(PrepareOutput(img, 2, 2, 0x010005), S_OK);
  // The request's element is taken and the class's format and bands are kept. Release then returns
  // to the word given at construction.
  EXPECT_EQ(img.Type(), TypeFixedFormat | 0x030015u);
  img.Release();
  EXPECT_EQ(img.Type(), TypeFixedFormat | 0x030010u);
}

TEST(ImagePrepareOutput, ForOneAndTwoInputs) {
  CImg a, b, c, empty, out;
  ASSERT_EQ(a.Create(5, 4, 0x030010), S_OK);
  ASSERT_EQ(b.Create(5, 4, 0x000010), S_OK);  // same element and bands, no format
  ASSERT_EQ(c.Create(5, 4, 0x010000), S_OK);
  CImg wider;
  ASSERT_EQ(wider.Create(6, 4, 0x030010), S_OK);

  // An empty input is refused and the output is left without pixels.
  EXPECT_EQ(PrepareOutputFor(empty, out), E_IMG_BAD_INPUT);
  EXPECT_FALSE(out.HasPixels());
  ASSERT_EQ(PrepareOutputFor(a, out), S_OK);
  EXPECT_EQ(out.Type(), 0x030010u);
  EXPECT_EQ(out.Width(), 5);

  struct Case {
    const CImg* x;
    const CImg* y;
    HRESULT hr;
  };
  // Two inputs must both have pixels, the same size and matching types. b differs from a only in
  // having no format and is accepted; c, wider and empty are refused.
  const Case cases[] = {{&a, &b, S_OK},
                        {&a, &c, E_IMG_BAD_INPUT},
                        {&a, &wider, E_IMG_BAD_INPUT},
                        {&a, &empty, E_IMG_BAD_INPUT},
                        {&empty, &a, E_IMG_BAD_INPUT}};
  for (const Case& k : cases) {
    SCOPED_TRACE(&k - cases);
    CFloatImg fout;
    EXPECT_EQ(PrepareOutputFor(*k.x, *k.y, fout), k.hr);
    if (k.hr == S_OK) {
      // The output's float class fixes the element; the bands and format come from a, which gives
      // 0x430015.
      EXPECT_EQ(fout.Type(), 0x430015u);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Moves and hooks

struct HookCounts {
  // Counts of each hook call, and the (from, to) pairs reported by onMove in order.
  int constructed = 0, destroyed = 0, moved = 0;
  std::vector<std::pair<CImg*, CImg*>> moves;
};
// The hook lambdas capture nothing, so they reach the current test's counts through this pointer.
HookCounts* g_counts = nullptr;

class ImageHooksTest : public testing::Test {
 protected:
  // The hooks in place before the test are saved and put back in TearDown, so other tests run with
  // the hooks they had.
  void SetUp() override {
    saved_ = GetImageHooks();
    g_counts = &counts_;
    ImageHooks h;
    h.onConstruct = [](CImg*) { ++g_counts->constructed; };
    h.onDestroy = [](CImg*) { ++g_counts->destroyed; };
    h.onMove = [](CImg* from, CImg* to) {
      ++g_counts->moved;
      g_counts->moves.emplace_back(from, to);
    };
    SetImageHooks(h);
  }
  void TearDown() override {
    SetImageHooks(saved_);
    g_counts = nullptr;
  }
  HookCounts counts_;
  ImageHooks saved_;
};

TEST_F(ImageHooksTest, EveryConstructionDestructionAndMoveIsReported) {
  {
    CImg a;
    CRGBByteImg b;
    ASSERT_EQ(b.Create(4, 4), S_OK);
    // Create does not count as a construction; only the two objects do.
    EXPECT_EQ(counts_.constructed, 2);
    CRGBByteImg c(std::move(b));
    EXPECT_EQ(counts_.constructed, 3);
    EXPECT_EQ(counts_.moved, 1);
    EXPECT_EQ(counts_.moves.back(), std::make_pair(static_cast<CImg*>(&b), static_cast<CImg*>(&c)));
    // Move assignment is reported as a move but not as a construction.
    a = std::move(c);
    EXPECT_EQ(counts_.moved, 2);
    std::vector<CFloatImg> many(3);
    // Growing the vector constructs 3 new elements, moves the old ones into them and destroys the
    // old 3. That gives 3 + 3 constructions, 3 more moves and 3 destructions.
    many.reserve(64);  // the vector moves its elements
    EXPECT_EQ(counts_.constructed, 3 + 3 + 3);
    EXPECT_EQ(counts_.moved, 2 + 3);
    EXPECT_EQ(counts_.destroyed, 3);
  }
  // Leaving the scope destroys every object still alive, so the totals match.
  EXPECT_EQ(counts_.destroyed, counts_.constructed);
}

TEST_F(ImageHooksTest, RefusedMoveChangesNothingAndIsNotReported) {
  CImg bytes;
  ASSERT_EQ(bytes.Create(3, 3, 0x010000), S_OK);
  uint8_t* data = bytes.Data();
  CFloatImg floats;
  ASSERT_EQ(floats.Create(2, 2, 0x000005), S_OK);
  uint8_t* fdata = floats.Data();
  // A float image cannot take a byte image; the refused move must not call onMove or change either
  // image.
  EXPECT_EQ(floats.TryMoveFrom(bytes), E_INVALIDARG);
  CFloatImg& alias = floats;
  // Moving an object into itself must keep its pixels and type and report no move.
  floats = std::move(alias);  // self-move is harmless
  EXPECT_EQ(counts_.moved, 0);
  EXPECT_EQ(bytes.Data(), data);
  EXPECT_EQ(bytes.Type(), 0x010000u);
  EXPECT_EQ(floats.Data(), fdata);
  EXPECT_EQ(floats.Type(), 0x400005u);
}

TEST(ImageMove, TakesEverythingAndEmptiesTheSource) {
  CImg src;
  ASSERT_EQ(src.Create(4, 3, 0x000005), S_OK);
  ImgMetadata md;
  const int32_t one = 1;
  ASSERT_EQ(md.SetValue(0, 1u, 9, &one, 4), S_OK);
  ASSERT_EQ(src.SetMetadata(&md), S_OK);
  uint8_t* data = src.Data();
  ImgMemBlock* block = src.Block();

  CLumaFloatImg dst;
  ASSERT_EQ(dst.TryMoveFrom(src), S_OK);
  EXPECT_EQ(dst.Data(), data);
  EXPECT_EQ(dst.Block(), block);
  // The block moves with its single reference; no new reference is taken.
  EXPECT_EQ(block->RefCount(), 1);
  // The source had no format, so the luma class fills it in, as in Share.
  EXPECT_EQ(dst.Type(), 0xC10005u);  // the destination's class supplies the format
  ASSERT_NE(dst.Metadata(), nullptr);
  EXPECT_EQ(dst.Metadata()->Count(), 1u);
  EXPECT_FALSE(src.HasPixels());
  EXPECT_EQ(src.Block(), nullptr);
  EXPECT_EQ(src.Metadata(), nullptr);
  // The source is a plain CImg, so after the move its type is undefined and its size is zero.
  EXPECT_EQ(src.Type(), kTypeUndefined);
  EXPECT_EQ(src.Width(), 0);

  CLumaFloatImg moved(std::move(dst));
  EXPECT_EQ(moved.Data(), data);
  // A moved-from typed image is empty but keeps its class word, as after Release.
  EXPECT_EQ(dst.Type(), 0xC10005u);  // moved-from: empty, keeps its class word
  EXPECT_FALSE(dst.HasPixels());

  // An empty source empties the destination, whatever its type.
  CByteImg emptyBytes;
  // Moving from an empty image releases the destination's pixels. The byte source's type does not
  // block this, and the class word stays.
  ASSERT_EQ(moved.TryMoveFrom(emptyBytes), S_OK);
  EXPECT_FALSE(moved.HasPixels());
  EXPECT_EQ(moved.Type(), 0xC10005u);
}

TEST(ImageRelease, ReturnsToTheClassState) {
  CFloatImg f;
  ASSERT_EQ(f.Create(3, 3, MakeImgType(ElemF32, 3, PixRGB)), S_OK);
  ImgMetadata md;
  ASSERT_EQ(md.SetValue(0, 1u, 1, "x", 1), S_OK);
  ASSERT_EQ(f.SetMetadata(&md), S_OK);
  f.Release();
  // Release drops pixels and metadata and puts back the class word. The class's restriction still
  // holds afterwards.
  EXPECT_EQ(f.Type(), 0x400005u);
  EXPECT_FALSE(f.HasPixels());
  EXPECT_EQ(f.Metadata(), nullptr);
  EXPECT_EQ(f.Create(2, 2, 0x010000), E_INVALIDARG);  // still a float image
}

// ---------------------------------------------------------------------------------------------
// Metadata on images

TEST(ImageMetadata, SetAddsReplacesAndClears) {
  CImg img;
  ImgMetadata first, second;
  const int32_t a = 1, b = 2, c = 3;
  ASSERT_EQ(first.SetValue(0, 1u, 9, &a, 4), S_OK);
  ASSERT_EQ(first.SetValue(0, 2u, 9, &a, 4), S_OK);
  ASSERT_EQ(second.SetValue(0, 2u, 9, &b, 4), S_OK);
  ASSERT_EQ(second.SetValue(0, L"Filename", 9, &c, 4), S_OK);

  // SetMetadata merges into what the image already has, and a later key replaces an earlier one.
  // Keys 1 and 2 of first plus key 2 and "Filename" of second give 3 entries, with key 2 holding
  // second's value 2.
  ASSERT_EQ(img.SetMetadata(&first), S_OK);
  ASSERT_EQ(img.SetMetadata(&second), S_OK);
  const ImgMetadata* md = img.Metadata();
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->Count(), 3u);
  int32_t got = 0;
  std::memcpy(&got, md->Find(0, 2u)->bytes, 4);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(first.Count(), 2u);  // the sources are unchanged
  std::memcpy(&got, first.Find(0, 2u)->bytes, 4);
  EXPECT_EQ(got, 1);
  // Passing the image's own metadata back in must leave the count as it was.
  EXPECT_EQ(img.SetMetadata(img.Metadata()), S_OK);
  EXPECT_EQ(img.Metadata()->Count(), 3u);

  ASSERT_EQ(img.SetMetadata(nullptr), S_OK);
  EXPECT_EQ(img.Metadata(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// ImgRect

TEST(ImageRect, ClippedTo) {
  struct Case {
    ImgRect in, out;
  };
  // ClippedTo swaps an inverted rectangle and clips it to (0, 0)-(20, 12). A rectangle wholly
  // outside or without area becomes all zeros. (30, 20)-(-5, -6) swaps to (-5, -6)-(30, 20), which
  // clips to the whole image.
  const Case cases[] = {
      {{10, 10, 5, 5}, {5, 5, 10, 10}}, {{-3, -4, 50, 60}, {0, 0, 20, 12}}, {{25, 1, 30, 5}, {0, 0, 0, 0}},
      {{3, 3, 3, 9}, {0, 0, 0, 0}},     {{30, 20, -5, -6}, {0, 0, 20, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.left << "," << c.in.top << "," << c.in.right << "," << c.in.bottom);
    EXPECT_EQ(c.in.ClippedTo(20, 12), c.out);
  }
}

}  // namespace
}  // namespace kx
