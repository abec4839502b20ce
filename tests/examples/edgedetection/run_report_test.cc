#include "examples/edgedetection/run_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "examples/edgedetection/progress.h"

namespace kx {
namespace {

TEST(Thumbnail, EachPixelIsTheRoundedMeanOfTheSourcePixelsItCovers) {
  // 5 x 3, one band; to 2 columns: columns [0, 2) and [2, 5), rows [0, 1) (height
  // round(3 * 2 / 5) = 1) ... every source pixel counts exactly once.
  CImg src;
  ASSERT_EQ(src.Create(5, 3, kTypeLumaU8), S_OK);
  const uint8_t values[3][5] = {{0, 10, 20, 30, 40}, {1, 11, 21, 31, 41}, {2, 12, 22, 32, 42}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) src.RowPtr(y)[x] = values[y][x];
  }
  CImg thumb;
  ASSERT_EQ(MakeThumbnail(src, 2, thumb), S_OK);
  ASSERT_EQ(thumb.Width(), 2);
  ASSERT_EQ(thumb.Height(), 1);
  EXPECT_EQ(thumb.Type() & kTypeMask, kTypeLumaU8);
  // (0 + 10 + 1 + 11 + 2 + 12) / 6 = 6; (20 + 30 + 40 + 21 + 31 + 41 + 22 + 32 + 42) / 9 = 31.
  EXPECT_EQ(thumb.RowPtr(0)[0], 6);
  EXPECT_EQ(thumb.RowPtr(0)[1], 31);

  // Colour bands are averaged separately; an image no wider than the limit is copied.
  CRGBByteImg rgb;
  ASSERT_EQ(rgb.Create(2, 2), S_OK);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      RGBType<uint8_t> c;
      c.r = static_cast<uint8_t>(x * 100);
      c.g = 7;
      c.b = static_cast<uint8_t>(y * 50);
      *rgb.Pix(x, y) = c;
    }
  }
  CImg copy;
  ASSERT_EQ(MakeThumbnail(rgb, 320, copy), S_OK);
  ASSERT_EQ(copy.Width(), 2);
  ASSERT_EQ(copy.Height(), 2);
  for (int y = 0; y < 2; ++y) EXPECT_EQ(std::memcmp(copy.RowPtr(y), rgb.RowPtr(y), 6), 0);
  CImg one;
  ASSERT_EQ(MakeThumbnail(rgb, 1, one), S_OK);
  ASSERT_EQ(one.Width(), 1);
  ASSERT_EQ(one.Height(), 1);
  const RGBType<uint8_t>& mean = *reinterpret_cast<const RGBType<uint8_t>*>(one.RowPtr(0));
  EXPECT_EQ(mean.r, 50);
  EXPECT_EQ(mean.g, 7);
  EXPECT_EQ(mean.b, 25);

  CImg empty, out;
  EXPECT_EQ(MakeThumbnail(empty, 320, out), E_INVALIDARG);
  CImg floats;
  ASSERT_EQ(floats.Create(4, 4, kTypeLumaF32), S_OK);
  EXPECT_EQ(MakeThumbnail(floats, 2, out), E_INVALIDARG);
}

TEST(ReportText, NamesAreEscapedForHtmlAndForUrls) {
  EXPECT_EQ(HtmlEscape("a&b <c> \"d\" 'e'"), "a&amp;b &lt;c&gt; &quot;d&quot; &#39;e&#39;");
  EXPECT_EQ(UrlPath(L"thumbs/a b#1?%.png"), "thumbs/a%20b%231%3F%25.png");
  EXPECT_EQ(UrlPath(L"text/x:y&z.txt"), "text/x%3Ay%26z.txt");
  // Non-ASCII names are percent-encoded as UTF-8.
  EXPECT_EQ(UrlPath(L"\u00e9t\u00e9-edgels.png"), "%C3%A9t%C3%A9-edgels.png");
}

TEST(ProgressLine, CountsTimesAndAShortenedName) {
  const struct {
    size_t index, total;
    std::wstring name;
    double elapsed;
    size_t done;
    std::string line;
  } cases[] = {
      {0, 3, L"a.png", 0.2, 0, "[1/3] a.png, 0 s elapsed, estimating"},
      // Two done in 10 s: 5 s each, one left.
      {2, 3, L"c.png", 10.0, 2, "[3/3] c.png, 10 s elapsed, about 5 s left"},
      {9, 1000, L"x.jpg", 125.0, 9, "[10/1000] x.jpg, 2:05 elapsed, about 3:49:24 left"},
      // A control character of a name is not sent to the terminal.
      {0, 1, L"a\rb.png", 0.0, 0, "[1/1] a?b.png, 0 s elapsed, estimating"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Progress::Line(c.index, c.total, c.name, c.elapsed, c.done), c.line);
  }
  const std::string longLine = Progress::Line(0, 2, std::wstring(200, L'n') + L".png", 1.0, 0);
  EXPECT_EQ(longLine.size(), Progress::kMaxColumns);
  EXPECT_NE(longLine.find("nnn..., 1 s elapsed"), std::string::npos) << longLine;
  EXPECT_EQ(longLine.rfind("[1/2] nnn", 0), 0u);
}

TEST(ProgressLine, WantedWhenAskedOrOnATerminal) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(ProgressWanted(1, file));
  EXPECT_FALSE(ProgressWanted(0, file));
  EXPECT_FALSE(ProgressWanted(-1, file));  // a file is no terminal
  std::fclose(file);
}

TEST(ProgressLine, EveryLineIsBlankedOutBeforeTheNextAndAtTheEnd) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    Progress progress(file, 2);
    progress.Show(0, L"long-name.png", 0);
    progress.Show(1, L"b.png", 1);
  }  // cleared by the destructor
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  const std::string first = "[1/2] long-name.png, 0 s elapsed, estimating";
  ASSERT_EQ(text.rfind("\r" + first + "\r", 0), 0u) << text;
  // The shorter second line is written, padded over the first one's length, and written again
  // so that the cursor stands at its end; at the end the line is blanked out.
  const size_t second = text.find("[2/2] b.png, 0 s elapsed, about 0 s left");
  ASSERT_NE(second, std::string::npos) << text;
  const std::string tail = text.substr(second);
  const size_t len = std::string("[2/2] b.png, 0 s elapsed, about 0 s left").size();
  EXPECT_EQ(tail.substr(len, first.size() - len + 1), std::string(first.size() - len, ' ') + "\r");
  EXPECT_EQ(text.substr(text.size() - len - 2), "\r" + std::string(len, ' ') + "\r");
}

}  // namespace
}  // namespace kx
