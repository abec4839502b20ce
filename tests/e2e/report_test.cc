// The run report (-report 1) and the progress line (-progress 1) of the orlix program, end to
// end: the page has one section per image, every picture and file it links to is there and
// decodes, the page is the same whatever the thread count, and neither switch changes a table or
// a line of standard output. When Chromium is installed (scripts/install-deps.sh installs it),
// the page is also rendered headless: a screenshot kept in the build directory
// (tests/report-screenshot.png) must show something, and every image of the page must load.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/image.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"
#include "tests/support/runner.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using test::OrlixPath;
using test::ReadFile;
using test::RunOrlixProgram;
using test::RunResult;
using test::ScratchDir;
using test::WithoutTiming;
using test::WriteFile;

// A name the page must escape and the links must percent-encode.
const char kOddName[] = "a&b <c> #1.png";

// photos/: two photographs (wider than a thumbnail), one under an awkward name, and a file
// that is no image.
void MakeInputs() {
  const fs::path photos = fs::path(KX_TEST_DATA_DIR) / "e2e" / "photos";
  fs::create_directories("in");
  fs::copy_file(photos / "box.png", "in/box.png");
  fs::copy_file(photos / "pic1.png", "in/pic1.png");
  fs::copy_file(photos / "pic1.png", fs::path("in") / kOddName);
  WriteFile("in/broken.png", "not a PNG file");
}

std::string PercentDecode(const std::string& url) {
  std::string text;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      text += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      text += url[i];
    }
  }
  return text;
}

std::string Unescape(const std::string& text) {
  const std::pair<std::string, char> entities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&amp;", '&'}};
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, c] : entities) {
      if (text.compare(i, entity.size(), entity) == 0) {
        plain += c;
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) plain += text[i];
  }
  return plain;
}

struct Link {
  std::string attribute;      // "src" or "href"
  std::string target;         // decoded, relative to the page
  int width = 0, height = 0;  // of an <img>
};

// Every src and href of the page, the in-page anchors ("#...") left out.
std::vector<Link> Links(const std::string& page) {
  std::vector<Link> links;
  static const std::regex kAttr("(src|href)=\"([^\"]*)\"");
  static const std::regex kImg("<img src=\"([^\"]*)\" width=\"([0-9]+)\" height=\"([0-9]+)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kAttr); it != std::sregex_iterator(); ++it) {
    const std::string value = (*it)[2];
    if (value.empty() || value[0] == '#') continue;
    links.push_back({(*it)[1], PercentDecode(Unescape(value))});
  }
  size_t next = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kImg); it != std::sregex_iterator(); ++it) {
    while (next < links.size() && links[next].attribute != "src") ++next;
    if (next == links.size()) break;
    links[next].width = std::stoi((*it)[2]);
    links[next].height = std::stoi((*it)[3]);
    ++next;
  }
  return links;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The page with what differs between the runs compared (times, the output folder's name, the
// thread count) replaced by "#".
std::string WithoutTimes(std::string page) {
  const char* const patterns[] = {"[0-9]+\\.[0-9]+ s", "[0-9]+\\.[0-9]+</td>",       "[0-9]+:[0-9][0-9]:[0-9][0-9]",
                                  "out[0-9]",          "threads</b></td><td>[0-9]+", "-threads [0-9]+"};
  for (const char* pattern : patterns) page = std::regex_replace(page, std::regex(pattern), "#");
  return page;
}

// The tables a run wrote, by name.
std::map<std::string, std::string> Tables(const fs::path& dir) {
  std::map<std::string, std::string> tables;
  for (const auto& e : fs::directory_iterator(dir / "text")) tables[e.path().filename().string()] = ReadFile(e.path());
  return tables;
}

std::string FindChromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/snap/bin"}) {
      const fs::path p = fs::path(dir) / name;
      if (access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return std::string();
}

// Runs a command line through the shell with its output into `output`; the exit status.
int Shell(const std::string& command, const fs::path& output) {
  const std::string line = command + " >" + output.string() + " 2>/dev/null";
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(OrlixPath())) << "build the orlix program first: " << OrlixPath();
    MakeInputs();
  }
  RunResult Run(const std::string& outdir, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-indir", "in", "-outdir", outdir, "-outFlags", "63", "-breakCurves", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunOrlixProgram(args);
  }
  ScratchDir dir_{ScratchDir::kEnter};
};

TEST_F(ReportTest, OneSectionPerImageEveryLinkResolvesAndNothingElseChanges) {
  const RunResult plain = Run("out0", {"-threads", "1"});
  const RunResult one = Run("out1", {"-threads", "1", "-report", "1"});
  const RunResult two = Run("out2", {"-threads", "2", "-report", "1"});
  // The broken file fails the run (status 1) in all three alike.
  for (const RunResult* r : {&plain, &one, &two}) EXPECT_EQ(r->status, 1) << r->err;
  // Standard output, standard error and every table are those of a run without the report.
  EXPECT_EQ(WithoutTiming(one.out), std::regex_replace(WithoutTiming(plain.out), std::regex("out0"), "out1"));
  EXPECT_EQ(WithoutTiming(two.out), std::regex_replace(WithoutTiming(plain.out), std::regex("out0"), "out2"));
  EXPECT_EQ(one.err, plain.err);
  EXPECT_EQ(Tables("out1"), Tables("out0"));
  EXPECT_EQ(Tables("out2"), Tables("out0"));
  EXPECT_FALSE(fs::exists("out0/index.html"));
  EXPECT_FALSE(fs::exists("out0/thumbs"));

  const std::string page = ReadFile("out1/index.html");
  ASSERT_FALSE(page.empty());
  // One section per image, in input order (the search sorts by name), the failed one too.
  EXPECT_EQ(Count(page, "<section class=\"image\""), 4u);
  const size_t odd = page.find("a&amp;b &lt;c&gt; #1.png</h2>"), box = page.find("box.png</h2>"),
               broken = page.find("broken.png</h2>"), pic = page.find("pic1.png</h2>");
  ASSERT_NE(odd, std::string::npos);
  EXPECT_LT(odd, box);
  EXPECT_LT(box, broken);
  EXPECT_LT(broken, pic);
  EXPECT_EQ(page.find(kOddName), std::string::npos) << "a raw file name in the page";
  EXPECT_NE(page.find("could not load the image"), std::string::npos);
  EXPECT_NE(page.find("<th>failed</th><td><span class=\"failed\">1</span>"), std::string::npos);
  for (const char* stage : {"edgels", "curves", "curve breaking", "line segments", "ellipses", "vanishing points"}) {
    EXPECT_EQ(Count(page, std::string("<tr><td>") + stage + "</td>"), 3u) << stage;
  }
  EXPECT_EQ(page.find("<script"), std::string::npos);

  // Every picture and file the page links to exists; every picture decodes at the size the page
  // gives it, and the thumbnails are at most 320 pixels wide.
  const std::vector<Link> links = Links(page);
  std::set<std::string> targets;
  size_t pictures = 0, thumbs = 0;
  for (const Link& link : links) {
    SCOPED_TRACE(link.target);
    targets.insert(link.target);
    const fs::path path = fs::path("out1") / link.target;
    ASSERT_TRUE(fs::is_regular_file(path));
    if (link.attribute != "src") continue;
    ++pictures;
    CImg img;
    ASSERT_EQ(LoadImage(path.wstring(), img), S_OK);
    EXPECT_EQ(img.Width(), link.width);
    EXPECT_EQ(img.Height(), link.height);
    EXPECT_LE(img.Width(), 320);
    if (link.target.rfind("thumbs/", 0) == 0) ++thumbs;
  }
  // Three images with six overlays each (edgels, curves, broken curves, lines, ellipses,
  // vanishing points; box.png is 324 pixels wide, so each overlay has a thumbnail).
  EXPECT_GE(pictures, 18u);
  EXPECT_EQ(thumbs, pictures);
  EXPECT_EQ(targets.count(std::string("text/a&b <c> #1-edgels.txt")), 1u);
  EXPECT_EQ(targets.count("text/angles.txt"), 1u);
  EXPECT_EQ(targets.count("pic1-vanishingpoints.png"), 1u);
  // No temporary file is left.
  for (const auto& e : fs::recursive_directory_iterator("out1")) {
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }

  // Several images in flight give the same page, times aside.
  EXPECT_EQ(WithoutTimes(ReadFile("out2/index.html")), WithoutTimes(page));
}

// A silhouette run: the two masks, written by the extraction itself, are shown with the
// overlays of the image.
TEST_F(ReportTest, SilhouetteMasksAreShown) {
  const RunResult r = RunOrlixProgram({"-indir", "in", "-outdir", "sil", "-silhouette", "1", "-report", "1"});
  EXPECT_EQ(r.status, 1) << r.err;  // the broken file
  const std::string page = ReadFile("sil/index.html");
  std::set<std::string> targets;
  for (const Link& link : Links(page)) {
    EXPECT_TRUE(fs::is_regular_file(fs::path("sil") / link.target)) << link.target;
    targets.insert(link.target);
  }
  for (const char* mask : {"box-binary.png", "box-boutput.png", "pic1-binary.png", "pic1-boutput.png"}) {
    EXPECT_EQ(targets.count(mask), 1u) << mask;
  }
}

TEST_F(ReportTest, EachShardReportsItsSliceWithTheNumbersOfTheWholeRun) {
  // 4 images in 2 slices: images 0-1 and 2-3, each page numbering them as a run over all would.
  const char* const expected[2][2] = {
      {"id=\"image-0\"><h2>0. a&amp;b &lt;c&gt; #1.png</h2>", "id=\"image-1\"><h2>1. box.png</h2>"},
      {"id=\"image-2\"><h2>2. broken.png</h2>", "id=\"image-3\"><h2>3. pic1.png</h2>"}};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const std::string outdir = "shard" + std::to_string(k);
    Run(outdir, {"-threads", "2", "-report", "1", "-shard", std::to_string(k) + "/2"});
    const std::string page = ReadFile(fs::path(outdir) / "index.html");
    EXPECT_EQ(Count(page, "<section class=\"image\""), 2u);
    for (const char* section : expected[k]) EXPECT_NE(page.find(section), std::string::npos) << section;
    EXPECT_NE(page.find("<tr><th>shard</th><td>" + std::to_string(k) + "/2</td>"), std::string::npos);
    for (const Link& link : Links(page))
      EXPECT_TRUE(fs::is_regular_file(fs::path(outdir) / link.target)) << link.target;
  }
}

TEST_F(ReportTest, ProgressLineGoesToStandardErrorOnly) {
  const RunResult plain = Run("out0", {"-threads", "1"});
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    const RunResult shown = Run("out0", {"-threads", threads, "-progress", "1"});
    EXPECT_EQ(WithoutTiming(shown.out), WithoutTiming(plain.out));
    EXPECT_EQ(shown.status, plain.status);
    for (const char* name : {"[1/4] a&b <c> #1.png, ", "[2/4] box.png, ", "[3/4] broken.png, ", "[4/4] pic1.png, "}) {
      EXPECT_NE(shown.err.find(std::string("\r") + name), std::string::npos) << name << "\n" << shown.err;
    }
    EXPECT_NE(shown.err.find("about "), std::string::npos);
    // The error of the broken image starts on a line of its own, after the line is blanked out.
    const size_t error = shown.err.find("Error");
    if (error != std::string::npos) {
      EXPECT_EQ(shown.err[error - 1], '\r');
    }
    // Without the line, standard error holds what it held before.
    std::string rest;
    for (size_t at = 0; at < shown.err.size();) {
      const size_t cr = shown.err.find('\r', at);
      if (cr == std::string::npos) {
        rest += shown.err.substr(at);
        break;
      }
      rest += shown.err.substr(at, cr - at);
      at = cr + 1;
      // Skip the progress text (or the blanks) up to the next carriage return.
      if (shown.err.compare(at, 1, "[") == 0 || shown.err.compare(at, 1, " ") == 0) {
        const size_t end = shown.err.find('\r', at);
        at = end == std::string::npos ? shown.err.size() : end;
      }
    }
    EXPECT_EQ(rest, plain.err);
    // The line ends blanked out.
    EXPECT_EQ(shown.err.back(), '\r');
  }
  // Off when asked, and by default when standard error is a file.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-progress", "0"}, std::vector<std::string>{}}) {
    const RunResult quiet = Run("out0", extra);
    EXPECT_EQ(quiet.err, plain.err);
  }
  const RunResult refused = Run("out0", {"-progress", "2"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("Error: -progress 2 refused"), std::string::npos);
}

TEST_F(ReportTest, ChromiumRendersThePageWithEveryImage) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  ASSERT_EQ(Run("out", {"-threads", "2", "-report", "1"}).status, 1);
  const fs::path out = fs::absolute("out");
  const std::string flags =
      " --headless --disable-gpu --no-sandbox --hide-scrollbars --user-data-dir=" + (fs::absolute("profile")).string() +
      " ";

  // The page as a reader sees it, kept beside the test binaries.
  const fs::path shot = OrlixPath().parent_path().parent_path().parent_path() / "tests" / "report-screenshot.png";
  fs::remove(shot);
  Shell(chromium + flags + "--window-size=1000,1400 --screenshot=" + shot.string() + " file://" +
            (out / "index.html").string(),
        "chromium.log");
  CImg screen;
  ASSERT_EQ(LoadImage(shot.wstring(), screen), S_OK) << ReadFile("chromium.log");
  EXPECT_EQ(screen.Width(), 1000);
  // Not blank: the page's text and thumbnails give many different pixel values.
  std::set<uint32_t> colours;
  for (int32_t y = 0; y < screen.Height(); y += 3) {
    const uint8_t* row = screen.RowPtr(y);
    for (int32_t x = 0; x < screen.Width(); ++x) {
      const uint8_t* p = row + x * screen.PixelSize();
      colours.insert(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
    }
  }
  EXPECT_GT(colours.size(), 100u);

  // Every image loads: the page itself has no scripts, so a copy beside it (same links) gets a
  // small one that counts the images the browser could not decode, after every image was
  // fetched (no lazy loading in the copy).
  std::string page = ReadFile(out / "index.html");
  page = std::regex_replace(page, std::regex(" loading=\"lazy\""), "");
  page = std::regex_replace(
      page, std::regex("</body>"),
      "<script>window.addEventListener('load',function(){var i=Array.from(document.images);"
      "document.body.setAttribute('data-images',i.length);"
      "document.body.setAttribute('data-broken',i.filter(function(x){return !(x.complete&&x.naturalWidth>0);}).length);"
      "document.body.setAttribute('data-sections',document.querySelectorAll('section.image').length);});"
      "</script></body>");
  WriteFile(out / "check.html", page);
  Shell(chromium + flags + "--virtual-time-budget=10000 --dump-dom file://" + (out / "check.html").string(),
        "dom.html");
  const std::string dom = ReadFile("dom.html");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m,
                                std::regex("data-images=\"([0-9]+)\" data-broken=\"([0-9]+)\" "
                                           "data-sections=\"([0-9]+)\"")))
      << dom.substr(0, 400);
  EXPECT_GE(std::stoi(m[1]), 18);
  EXPECT_EQ(m[2], "0");
  EXPECT_EQ(m[3], "4");
}

}  // namespace
}  // namespace kx
