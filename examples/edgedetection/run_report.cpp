/*
 * Builds the run report page. Stage, table and overlay hooks record into the ImageReport that
 * rp.imageReport points to. Finished reports are collected with Add, and Html renders the
 * parameters, totals and one section per image, which Write stores as index.html through an
 * AtomicFile. Begin must run first so the parameter list, command line and expected image count
 * are set. Links to output files go through Relative and UrlPath, and shown text goes through
 * HtmlEscape.
 */
#include "examples/edgedetection/run_report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "examples/edgedetection/output_files.h"
#include "examples/edgedetection/text_util.h"
#include "fileio/fileutil.h"
#include "fileio/imagefile.h"

namespace kx {

const wchar_t kThumbDir[] = L"thumbs";

namespace {

// 8-bit elements with the source's band count and format, so MakeThumbnail can average band by
// band into the same layout.
ImgType ThumbType(const CImg& src) { return MakeImgType(ElemU8, src.Bands(), src.Format()); }

// The path relative to the output directory (the writers build every path from it).
std::wstring Relative(const RunParams& rp, const std::wstring& path) {
  // With no output directory, paths already are relative to the working directory the page is read
  // from.
  if (rp.outputDir.empty()) return path;
  const std::wstring head = rp.outputDir + L"/";
  // Strips only an exact "outputDir/" prefix: with outputDir "out", "out/a.png" becomes "a.png"
  // while "outer/a.png" is returned whole.
  return path.compare(0, head.size(), head) == 0 ? path.substr(head.size()) : path;
}

// Converts to UTF-8 first, since HtmlEscape works on bytes.
std::string Utf8Html(std::wstring_view text) { return HtmlEscape(ToUtf8(text)); }

std::string Seconds(double s) {
  char text[32];
  // Three decimals, e.g. 0.12345 prints as "0.123".
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

std::string Duration(double s) {
  char text[48];
  // Rounded to whole seconds to choose the form: 59.6 s rounds to 60 and prints as "0:01:00", 59.4
  // s prints as "59.4 s".
  const long total = static_cast<long>(s + 0.5);
  if (total < 60) {
    std::snprintf(text, sizeof text, "%.1f s", s);
  } else {
    // Hours are not wrapped: 3725.4 s prints as "1:02:05".
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  }
  return text;
}

// Kept short: a page of a thousand sections repeats none of it.
const char kStyle[] =
    "body{font:14px/1.4 sans-serif;margin:1em 2em;color:#222;background:#fff}"
    "h1{font-size:1.5em}h2{font-size:1.15em;margin:0 0 .3em}"
    "section{border-top:1px solid #ccc;padding:.8em 0}#run{border:0}code{white-space:nowrap}"
    "table{border-collapse:collapse}td,th{padding:1px 8px;text-align:left;border-bottom:1px solid #eee}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}"
    ".failed{color:#b00;font-weight:bold}.ok{color:#070}"
    ".thumbs{display:flex;flex-wrap:wrap;gap:8px;margin:.5em 0}"
    "figure{margin:0}figcaption{font-size:.85em;color:#555}"
    "img{border:1px solid #999;display:block;background:#eee}"
    "ul.files{margin:.2em 0;padding-left:1.2em}b.given{color:#036}";

}  // namespace

// Reads target through the type the format names: "%d" as int32_t, "%f" as float, any other format
// as a std::wstring, so target must point to exactly that type.
std::wstring ParamValueText(const ParamEntry& e) {
  char value[64];
  if (e.format == L"%d") {
    std::snprintf(value, sizeof value, "%d", *static_cast<const int32_t*>(e.target));
    return FromUtf8(value);
  }
  if (e.format == L"%f") {
    // %g drops trailing zeros: 0.5f prints as "0.5", 1e-6f as "1e-06".
    std::snprintf(value, sizeof value, "%g", static_cast<double>(*static_cast<const float*>(e.target)));
    return FromUtf8(value);
  }
  return L"\"" + *static_cast<const std::wstring*>(e.target) + L"\"";
}

HRESULT MakeThumbnail(const CImg& src, int32_t maxWidth, CImg& thumb) {
  if (src.IsEmpty() || src.Elem() != ElemU8 || maxWidth < 1) return E_INVALIDARG;
  const int32_t w = src.Width(), h = src.Height();
  // Never enlarges: a source narrower than maxWidth keeps its width.
  const int32_t tw = std::min(w, maxWidth);
  // Height rounded to nearest in 64 bits: 1000 × 750 at maxWidth 320 gives (750 * 320 + 500) /
  // 1000 = 240. Because tw <= w, th never exceeds h, so every box below has at least one row and
  // column.
  const int32_t th = std::max<int32_t>(1, static_cast<int32_t>((static_cast<int64_t>(h) * tw + w / 2) / w));
  KX_RETURN_IF_FAILED(thumb.Create(tw, th, ThumbType(src)));
  const uint32_t bands = src.Bands();
  // One running sum per destination column and band, reused for each destination row.
  std::vector<uint32_t> sums(static_cast<size_t>(tw) * bands);
  for (int32_t v = 0; v < th; ++v) {
    // Source rows [y0, y1) and columns [x0, x1) of the destination pixel: every source pixel
    // falls into exactly one destination pixel.
    const int32_t y0 = static_cast<int32_t>(static_cast<int64_t>(v) * h / th);
    // Consecutive boundaries floor(v * h / th) tile the source: for h 750, th 240 the rows cover
    // [0,3), [3,6), [6,9), [9,12)..., boxes of 3 or 4 rows.
    const int32_t y1 = static_cast<int32_t>(static_cast<int64_t>(v + 1) * h / th);
    // Cleared per destination row so sums from the previous box do not carry over.
    std::fill(sums.begin(), sums.end(), 0u);
    for (int32_t y = y0; y < y1; ++y) {
      const uint8_t* row = src.RowPtr(y);
      for (int32_t u = 0; u < tw; ++u) {
        // Column boundaries use the same floor formula as the rows; they are recomputed
        // identically when averaging below.
        const int32_t x0 = static_cast<int32_t>(static_cast<int64_t>(u) * w / tw);
        const int32_t x1 = static_cast<int32_t>(static_cast<int64_t>(u + 1) * w / tw);
        for (int32_t x = x0; x < x1; ++x) {
          for (uint32_t b = 0; b < bands; ++b) sums[static_cast<size_t>(u) * bands + b] += row[x * bands + b];
        }
      }
    }
    uint8_t* out = thumb.RowPtr(v);
    for (int32_t u = 0; u < tw; ++u) {
      const int32_t x0 = static_cast<int32_t>(static_cast<int64_t>(u) * w / tw);
      const int32_t x1 = static_cast<int32_t>(static_cast<int64_t>(u + 1) * w / tw);
      // Box area, at least 1 since th <= h and tw <= w, so the division cannot be by zero.
      const uint32_t n = static_cast<uint32_t>((x1 - x0) * (y1 - y0));
      for (uint32_t b = 0; b < bands; ++b) {
        // Adding n / 2 rounds the mean to nearest instead of truncating.
        out[u * bands + b] = static_cast<uint8_t>((sums[static_cast<size_t>(u) * bands + b] + n / 2) / n);
      }
    }
  }
  return S_OK;
}

void NoteStage(const RunParams& rp, const wchar_t* stage, int32_t count, double seconds) {
  if (rp.imageReport == nullptr) return;
  // Appended in call order; the page lists stages exactly as noted, repeats included.
  rp.imageReport->stages.push_back({stage, count, seconds});
}

void NoteTable(const RunParams& rp, const std::wstring& path) {
  if (rp.imageReport == nullptr) return;
  std::vector<std::wstring>& tables = rp.imageReport->tables;
  const std::wstring file = Relative(rp, path);
  // A table noted twice keeps its first position and appears once.
  if (std::find(tables.begin(), tables.end(), file) == tables.end()) tables.push_back(file);
}

void NoteOverlay(const RunParams& rp, const std::wstring& path, const CImg& canvas) {
  if (rp.imageReport == nullptr) return;
  ReportOverlay shown;
  shown.file = Relative(rp, path);
  shown.width = canvas.Width();
  // Starts with the canvas size; replaced by the thumbnail's size only when the thumbnail is
  // written.
  shown.height = canvas.Height();
  // Only canvases wider than kThumbWidth get a thumbnail; one exactly kThumbWidth wide is shown
  // itself.
  if (canvas.Width() > kThumbWidth) {
    CImg thumb;
    const size_t slash = shown.file.rfind(L'/');
    // The thumbnail takes the overlay's base name, without its directories, under
    // <outputDir>/thumbs.
    const std::wstring name = slash == std::wstring::npos ? shown.file : shown.file.substr(slash + 1);
    const std::wstring thumbPath = JoinPath(JoinPath(rp.outputDir, kThumbDir), name);
    // Short-circuits: the path is checked only for a built thumbnail, and it is saved only when
    // the path fits. Any failure leaves shown.thumb empty, so the page shows the full file at its
    // own size.
    if (Succeeded(MakeThumbnail(canvas, kThumbWidth, thumb)) && PathFits(thumbPath) &&
        CheckOutput(rp, thumbPath, SaveImage(thumbPath, thumb))) {
      shown.thumb = Relative(rp, thumbPath);
      shown.width = thumb.Width();
      shown.height = thumb.Height();
    }
  }
  // A file written twice (the ellipse overlay, before and after the bitangent is drawn) is
  // shown once, as it was last written.
  std::vector<ReportOverlay>& overlays = rp.imageReport->overlays;
  // Replacing in place keeps the overlay at the position it was first noted.
  for (ReportOverlay& o : overlays) {
    if (o.file == shown.file) {
      o = shown;
      return;
    }
  }
  overlays.push_back(shown);
}

std::string HtmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // Works byte by byte; bytes of multibyte UTF-8 characters are all 0x80 or above, so they pass
  // through unchanged.
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string UrlPath(std::wstring_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url;
  // Unsigned bytes keep c >> 4 within 0..15. Space becomes "%20", "#" becomes "%23", and a
  // two-byte UTF-8 character becomes two escapes.
  for (const unsigned char c : ToUtf8(path)) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

void RunReport::Begin(const RunParams& rp, const std::vector<std::wstring>& args, size_t imagesToRun) {
  params_.clear();
  for (const ParamEntry& e : rp.paramsIO.Entries()) {
    // Entries marked isParamsFile are left out of the page.
    if (e.isParamsFile) continue;
    // Values are rendered now; a parameter changed after Begin shows its value at this point.
    params_.push_back({e.name, ParamValueText(e), e.found});
  }
  commandLine_.clear();
  // Arguments joined by single spaces, unquoted; the first gets no leading space.
  for (const std::wstring& a : args) commandLine_ += (commandLine_.empty() ? L"" : L" ") + a;
  imagesToRun_ = imagesToRun;
}

std::string RunReport::Html(const RunParams& rp, double seconds) const {
  std::string page;
  // Rough guess of 2 KB per image section, to limit reallocations of one large string.
  page.reserve(2048 + images_.size() * 2048);
  page +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<title>orlix: " +
      Utf8Html(rp.outputDir.empty() ? L"." : rp.outputDir) + "</title><style>" + kStyle + "</style></head><body>\n";

  int32_t failed = 0;
  for (const ImageReport& image : images_) failed += image.failed ? 1 : 0;
  page += "<section id=\"run\"><h1>orlix run</h1>\n<table>";
  // The value is inserted as it stands, so callers pass text already escaped or built as HTML.
  const auto row = [&page](const char* name, const std::string& value) {
    page += std::string("<tr><th>") + name + "</th><td>" + value + "</td></tr>";
  };
  row("command", "<code>" + Utf8Html(commandLine_) + "</code>");
  row("input", Utf8Html(rp.indir));
  row("output", Utf8Html(rp.outputDir));
  if (!rp.shard.empty()) row("shard", Utf8Html(rp.shard));
  row("images",
      std::to_string(images_.size()) + (images_.size() == imagesToRun_ ? "" : " of " + std::to_string(imagesToRun_)));
  row("failed", failed == 0 ? "0" : "<span class=\"failed\">" + std::to_string(failed) + "</span>");
  if (rp.outputFailures > 0) {
    row("files not written", "<span class=\"failed\">" + std::to_string(rp.outputFailures) + "</span>");
  }
  row("total time", Duration(seconds));
  if ((rp.outFlags & kOutBitangents) != 0 && !rp.anglesPath.empty() &&
      access(ToUtf8(rp.anglesPath).c_str(), F_OK) == 0) {
    const std::wstring angles = Relative(rp, rp.anglesPath);
    row("angles table", "<a href=\"" + UrlPath(angles) + "\">" + Utf8Html(angles) + "</a>");
  }
  page += "</table>\n";
  if (failed > 0) {
    page += "<p class=\"failed\">Failed:</p><ul class=\"files\">";
    for (const ImageReport& image : images_) {
      if (!image.failed) continue;
      // Links to the id "image-<number>" that each image section below carries.
      page += "<li><a href=\"#image-" + std::to_string(image.number) + "\">" + Utf8Html(image.name) +
              "</a>: " + Utf8Html(image.failure) + "</li>";
    }
    page += "</ul>\n";
  }
  // The parameters: those given on the command line or in files first, then all of them.
  page += "<p>Parameters given:";
  // Tracks whether a separator is needed before the next given parameter.
  bool any = false;
  for (const Param& p : params_) {
    if (!p.given) continue;
    page += std::string(any ? ", " : " ") + "<code>-" + Utf8Html(p.name) + " " + Utf8Html(p.value) + "</code>";
    any = true;
  }
  page += any ? "</p>\n" : " none (every default)</p>\n";
  page += "<details><summary>All parameters</summary><table>";
  for (const Param& p : params_) {
    // Given parameters are shown in bold in the full list as well.
    page += "<tr><td>" + std::string(p.given ? "<b class=\"given\">" : "") + Utf8Html(p.name) +
            (p.given ? "</b>" : "") + "</td><td>" + Utf8Html(p.value) + "</td></tr>";
  }
  page += "</table></details></section>\n";

  for (const ImageReport& image : images_) {
    page += "<section class=\"image\" id=\"image-" + std::to_string(image.number) + "\"><h2>" +
            std::to_string(image.number) + ". " + Utf8Html(image.name) + "</h2>\n<p>";
    // Size omitted when width is 0.
    if (image.width > 0) page += std::to_string(image.width) + " &times; " + std::to_string(image.height) + ", ";
    page += Seconds(image.seconds) + " s";
    if (image.failed) page += " &mdash; <span class=\"failed\">" + Utf8Html(image.failure) + "</span>";
    if (image.filesNotWritten > 0) {
      page += " &mdash; <span class=\"failed\">" + std::to_string(image.filesNotWritten) +
              " files could not be written</span>";
    }
    page += "</p>\n";
    if (!image.stages.empty()) {
      page += "<table><tr><th>stage</th><th>found</th><th>seconds</th></tr>";
      for (const StageReport& s : image.stages) {
        page += "<tr><td>" + Utf8Html(s.stage) + "</td><td class=\"n\">" + std::to_string(s.count) +
                "</td><td class=\"n\">" + Seconds(s.seconds) + "</td></tr>";
      }
      page += "</table>\n";
    }
    if (!image.overlays.empty()) {
      page += "<div class=\"thumbs\">";
      for (const ReportOverlay& o : image.overlays) {
        // The page shows the thumbnail when there is one, but the link always opens the full-size
        // file.
        const std::wstring& shown = o.thumb.empty() ? o.file : o.thumb;
        // Explicit width and height let the browser lay out lazily loaded images before they
        // arrive.
        page += "<figure><a href=\"" + UrlPath(o.file) + "\"><img src=\"" + UrlPath(shown) + "\" width=\"" +
                std::to_string(o.width) + "\" height=\"" + std::to_string(o.height) + "\" loading=\"lazy\" alt=\"" +
                Utf8Html(o.file) + "\"></a><figcaption>" + Utf8Html(o.file) + "</figcaption></figure>";
      }
      page += "</div>\n";
    }
    if (!image.tables.empty()) {
      page += "<ul class=\"files\">";
      for (const std::wstring& t : image.tables) {
        page += "<li><a href=\"" + UrlPath(t) + "\">" + Utf8Html(t) + "</a></li>";
      }
      page += "</ul>\n";
    }
    page += "</section>\n";
  }
  page += "</body></html>\n";
  return page;
}

bool RunReport::Write(const RunParams& rp, double seconds) const {
  const std::wstring path = JoinPath(rp.outputDir, L"index.html");
  // A path that does not fit is rejected before any file is created.
  if (!PathFits(path)) return false;
  AtomicFile f;
  // The page is built only after the file could be created, and failures are reported through
  // CheckOutput.
  if (!CheckOutput(rp, path, f.Create(path))) return false;
  const std::string page = Html(rp, seconds);
  std::fwrite(page.data(), 1, page.size(), f.get());
  // The result of Commit alone decides whether the page counts as written.
  return CheckOutput(rp, path, f.Commit());
}

}  // namespace kx
