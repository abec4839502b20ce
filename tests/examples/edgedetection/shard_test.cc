// The "shard" parameter: parsing "K/N", the slices it takes, and how the driver applies it to
// the input list.
#include "examples/edgedetection/shard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "examples/edgedetection/driver.h"
#include "examples/edgedetection/text_util.h"
#include "tests/support/files.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using test::CapturedStream;
using test::ScratchDir;
using test::WriteFile;

TEST(Shard, ParsesDigitsOnlyWithKBelowN) {
  const struct {
    const wchar_t* text;
    bool ok;
    uint32_t k, n;
  } cases[] = {
      {L"0/1", true, 0, 1},        {L"2/3", true, 2, 3},
      {L"007/010", true, 7, 10},   {L"999999/1000000", true, 999999, 1000000},
      {L"", false, 0, 0},          {L"3", false, 0, 0},
      {L"3/", false, 0, 0},        {L"/3", false, 0, 0},
      {L"3/3", false, 0, 0},       {L"4/3", false, 0, 0},
      {L"0/0", false, 0, 0},       {L"-1/3", false, 0, 0},
      {L"+1/3", false, 0, 0},      {L" 1/3", false, 0, 0},
      {L"1/3 ", false, 0, 0},      {L"1 /3", false, 0, 0},
      {L"1/3/4", false, 0, 0},     {L"1.0/3", false, 0, 0},
      {L"0x1/3", false, 0, 0},     {L"1\u0661/3", false, 0, 0},  // a digit of another script
      {L"0/1000001", false, 0, 0}, {L"1/99999999999999999999", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    ShardSpec spec{5, 9};
    std::wstring why;
    EXPECT_EQ(ParseShard(c.text, &spec, &why), c.ok);
    if (c.ok) {
      EXPECT_EQ(spec.index, c.k);
      EXPECT_EQ(spec.count, c.n);
      EXPECT_TRUE(why.empty());
    } else {
      EXPECT_EQ(spec.index, 5u);  // unchanged
      EXPECT_EQ(spec.count, 9u);
      EXPECT_FALSE(why.empty());
    }
  }
}

// For every list length and number of parts (also more parts than items) the slices, taken in
// order of K, give back the whole list: every item exactly once, in its place. Slices are
// contiguous and differ in size by at most one.
TEST(Shard, SlicesCoverEveryItemExactlyOnce) {
  for (size_t n = 0; n <= 13; ++n) {
    std::vector<std::wstring> all;
    for (size_t i = 0; i < n; ++i) all.push_back(L"img" + std::to_wstring(100 + i) + L".png");
    for (uint32_t parts = 1; parts <= 17; ++parts) {
      SCOPED_TRACE(std::to_string(n) + " items, " + std::to_string(parts) + " parts");
      std::vector<std::wstring> joined;
      size_t smallest = n, largest = 0;
      for (uint32_t k = 0; k < parts; ++k) {
        std::vector<std::wstring> slice = all;
        TakeShard({k, parts}, &slice);
        smallest = std::min(smallest, slice.size());
        largest = std::max(largest, slice.size());
        joined.insert(joined.end(), slice.begin(), slice.end());
      }
      EXPECT_EQ(joined, all);
      EXPECT_LE(largest - smallest, 1u);
    }
  }
  // By hand: 7 items in 3 parts are items 0-1, 2-3, 4-6.
  const size_t expected[3][2] = {{0, 2}, {2, 4}, {4, 7}};
  for (uint32_t k = 0; k < 3; ++k) {
    size_t first = 9, last = 9;
    ShardRange({k, 3}, 7, &first, &last);
    EXPECT_EQ(first, expected[k][0]);
    EXPECT_EQ(last, expected[k][1]);
  }
  // Large counts do not overflow the arithmetic.
  size_t first = 0, last = 0;
  ShardRange({999999, 1000000}, size_t{1} << 40, &first, &last);
  EXPECT_EQ(last, size_t{1} << 40);
  EXPECT_EQ(last - first, (size_t{1} << 40) / 1000000 + 1);
}

std::vector<std::wstring> Args(std::initializer_list<const wchar_t*> words) {
  std::vector<std::wstring> args = {L"orlix"};
  for (const wchar_t* w : words) args.emplace_back(w);
  return args;
}

class ShardDriverTest : public ::testing::Test {
 protected:
  ScratchDir dir_{ScratchDir::kEnter};
};

// The driver splits the sorted list the search found, after the built-in search has left out
// what the program writes for other images of the folder.
TEST_F(ShardDriverTest, SplitsTheSortedSearchResult) {
  for (const char* name : {"e.png", "a.png", "d.png", "b.png", "c.png", "a-edgels.png", "x.jpg"}) {
    WriteFile(std::string("in/") + name, "");
  }
  // In another output folder a-edgels.png is an input like any other; in its own output folder
  // it is left out before the split. floor(K * n / 3) starts each slice.
  const struct {
    const wchar_t* outdir;
    std::vector<std::vector<std::wstring>> slices;
    std::vector<size_t> offsets;
  } cases[] = {
      {L"out", {{L"a-edgels.png", L"a.png"}, {L"b.png", L"c.png"}, {L"d.png", L"e.png"}}, {0, 2, 4}},
      {L"in", {{L"a.png"}, {L"b.png", L"c.png"}, {L"d.png", L"e.png"}}, {0, 1, 3}},
  };
  for (const auto& c : cases) {
    for (uint32_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(ToUtf8(c.outdir) + " " + std::to_string(k));
      const std::wstring shard = std::to_wstring(k) + L"/3";
      RunParams rp;
      TestParams tp;
      InputSearch search;
      CapturedStream out, err;
      ASSERT_EQ(ParseRunParams(rp, search, Args({L"-indir", L"in", L"-outdir", c.outdir, L"-shard", shard.c_str()}), tp,
                               out.File(), err.File()),
                1);
      EXPECT_EQ(search.names, c.slices[k]);
      EXPECT_EQ(search.offset, c.offsets[k]);  // where the slice starts in the whole list
    }
  }
  // Without the parameter every image is taken, as before.
  RunParams rp;
  TestParams tp;
  InputSearch search;
  CapturedStream out, err;
  ASSERT_EQ(ParseRunParams(rp, search, Args({L"-indir", L"in", L"-outdir", L"out"}), tp, out.File(), err.File()), 1);
  EXPECT_EQ(search.names.size(), 6u);
  EXPECT_EQ(search.offset, 0u);
}

TEST_F(ShardDriverTest, ExitStatusOfASlice) {
  WriteFile("in/a.png", "not an image");
  WriteFile("in/b.png", "not an image");
  fs::create_directories("empty");
  const struct {
    const char* what;
    std::vector<std::wstring> args;
    int status;
    std::string err;
  } cases[] = {
      {"a slice with an image that cannot be loaded", Args({L"-indir", L"in", L"-outdir", L"o1", L"-shard", L"1/2"}), 1,
       "Error: could not load in/b.png: not an image format this program reads (0x88982F50)\n"},
      {"an empty slice of a batch that has images: no failure",
       Args({L"-indir", L"in", L"-outdir", L"o2", L"-shard", L"0/5"}), 0,
       "Note: shard 0/5 takes none of the 2 images found\n"},
      {"no image at all is a failure as without slices",
       Args({L"-indir", L"empty", L"-outdir", L"o3", L"-shard", L"0/2"}), 1, ""},
      {"bad values are refused like other parameters", Args({L"-indir", L"in", L"-outdir", L"o4", L"-shard", L"2/2"}),
       2, "Error: -shard 2/2 refused: K counts the parts from 0, so it must be less than N\n"},
      {"digits only", Args({L"-indir", L"in", L"-outdir", L"o5", L"-shard", L"-1/2"}), 2,
       "Error: -shard -1/2 refused: it must be K/N, two whole numbers of at most 1000000 written "
       "with digits only\n"},
      {"at least one part", Args({L"-indir", L"in", L"-outdir", L"o6", L"-shard", L"0/0"}), 2,
       "Error: -shard 0/0 refused: N, the number of parts, must be at least 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturedStream out, err;
    EXPECT_EQ(RunOrlix(c.args, out.File(), err.File()), c.status);
    EXPECT_EQ(err.Text(), c.err);
  }
  // The images of a slice keep the numbers they have in a run over all images.
  CapturedStream out, err;
  EXPECT_EQ(RunOrlix(Args({L"-indir", L"in", L"-outdir", L"o7", L"-shard", L"1/2"}), out.File(), err.File()), 1);
  EXPECT_EQ(out.Text(),
            "Processing in => o7, UseSteerableFilter=1, ExtractSilhouettes=0\n"
            "Processing image = 1, b.png\n"
            "Error in loading image in/b.png");
  EXPECT_TRUE(fs::exists("o2/text"));  // the empty slice still makes its folders
  EXPECT_FALSE(fs::exists("o4"));      // a refused run makes nothing
}

}  // namespace
}  // namespace kx
