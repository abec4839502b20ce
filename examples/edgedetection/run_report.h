// The run report: index.html in the output directory (parameter "report" 1).
//
// One page of plain HTML and CSS, no scripts, readable offline and from a copy of the output
// folder (every link is relative to it): a first section with the run's parameters and totals
// (images, failures, output files that could not be written, total time), then one section per
// image in input order with its stages (count and time of each, as the "[TIMING] " lines give
// them), its overlays as thumbnails linking to the full-size PNG, and links to its tables.
//
// Thumbnails are box-filtered copies of the overlay canvases, at most kThumbWidth pixels wide,
// saved as <outputDir>/thumbs/<overlay name> through SaveOutputImage (written whole or not at
// all, like every other output). An overlay no wider than that is shown itself. Images carry
// their width and height and load lazily, so a page of a thousand images opens at once.
//
// What an image leaves is gathered in its own ImageReport while it runs (several images may be
// in flight, each with its own), and handed to the RunReport in input order by the one thread
// that writes results; the page is written at the end of the run, under a temporary name and
// renamed when whole. A run split with "shard" writes one page per slice, numbered as in a run
// over all images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/image.h"
#include "examples/edgedetection/run_params.h"

namespace kx {

constexpr int32_t kThumbWidth = 320;
// The subdirectory of the output directory that receives the thumbnails.
extern const wchar_t kThumbDir[];

struct StageReport {
  std::wstring stage;  // "edgels", "curves", "curve breaking", ...
  int32_t count = 0;
  double seconds = 0.0;
};

struct ReportOverlay {
  std::wstring file;              // relative to the output directory
  std::wstring thumb;             // relative to the output directory; the file itself when empty
  int32_t width = 0, height = 0;  // of what the page shows
};

struct ImageReport {
  std::wstring name;   // the input file's name
  int32_t number = 0;  // as printed by "Processing image = <number>"
  int32_t width = 0, height = 0;
  bool failed = false;
  std::wstring failure;         // why, when failed (the error message without "Error: ")
  int32_t filesNotWritten = 0;  // output files of the image that could not be written whole
  std::vector<StageReport> stages;
  std::vector<ReportOverlay> overlays;
  std::vector<std::wstring> tables;  // relative to the output directory
  double seconds = 0.0;              // load and pipeline
};

// A downscaled copy of an 8-bit image (any band count) at most `maxWidth` pixels wide, each
// pixel the mean of the source pixels it covers (rounded). The height keeps the aspect ratio
// (at least 1). E_INVALIDARG for an image that is not 8-bit or empty.
HRESULT MakeThumbnail(const CImg& src, int32_t maxWidth, CImg& thumb);

// Hooks of the stages and writers; nothing when rp.imageReport is null.
void NoteStage(const RunParams& rp, const wchar_t* stage, int32_t count, double seconds);
// A table written whole at `path`.
void NoteTable(const RunParams& rp, const std::wstring& path);
// An overlay written whole at `path` from `canvas`: writes its thumbnail (a failure to write it
// is reported and counted like any other output).
void NoteOverlay(const RunParams& rp, const std::wstring& path, const CImg& canvas);

// A parameter's value as --params prints it: ints in decimal, floats with "%g", strings in
// double quotes.
std::wstring ParamValueText(const ParamEntry& e);

// Text escaped for HTML text and attribute values (& < > " ').
std::string HtmlEscape(std::string_view text);
// A relative path as a URL: bytes outside the unreserved set and "/" percent-encoded, so names
// with "#", "?", "%" or blanks still link to their file.
std::string UrlPath(std::wstring_view path);

class RunReport {
 public:
  // The parameters as the run uses them (taken from the registrations of rp.paramsIO, after
  // scanning), the command line and, for a slice, the shard.
  void Begin(const RunParams& rp, const std::vector<std::wstring>& args, size_t imagesToRun);
  void Add(ImageReport image) { images_.push_back(std::move(image)); }
  const std::vector<ImageReport>& Images() const { return images_; }
  // The page, as written by Write.
  std::string Html(const RunParams& rp, double seconds) const;
  // Writes <outputDir>/index.html whole, through CheckOutput.
  bool Write(const RunParams& rp, double seconds) const;

 private:
  struct Param {
    std::wstring name, value;
    bool given = false;
  };
  std::vector<Param> params_;
  std::wstring commandLine_;
  size_t imagesToRun_ = 0;
  std::vector<ImageReport> images_;
};

}  // namespace kx
