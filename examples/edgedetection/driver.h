// The orlix program's driver: command line, set-up and the batch loop.
//
// Command line (program name included in the argument count):
//   fewer than three words             the usage text, end of run;
//   first argument not starting "-"    positional form: indir outbase [detector] [extraction]
//                                      [outFlags] [breakCurves]; the output directory is
//                                      outbase/<first image's base name>--Steerable (or --DoG);
//   otherwise                          named form: "-name value ..." pairs scanned by CParamsIO
//                                      (parameter files named by "-params" first).
// Set-up: the input search (indir/*.png, else indir/*.jpg and *.jpeg, both without regard to
// letter case, or indir/<infile> matched by the shell's wildcard rules as written; taken in
// name order; when indir is the output directory, the built-in search leaves out what this
// program writes for another image there; with "shard" K/N only the K-th of N contiguous
// slices of that list, shard.h), the output directory and its "text"
// subdirectory, the angles table when outFlags bit 4 asks for bitangents, the model file.
// Batch: every image found is loaded as 8-bit RGB, its region file (<base>.txt beside it) is
// read when there is one (its values stay in force for later images that have none), and the
// image goes through ProcessImage; a negative result is reported on `err` and the batch goes on.
// With a non-empty "testStats" the synthetic edgel tests (synthetic.h) run instead of the batch
// and need no input images; when they end on a failure its code is reported on `err`.
//
// Console messages go to `out` as UTF-8. Paths are limited only by the system (4095 bytes); a
// longer one is reported, never cut: an image path skips that image, the search pattern or a
// directory ends the run, and the angles table or model file is left out as if it could not be
// opened. Missing parents of the output directory are created.
// --help, -h and -help print the usage, --version the version, --params (or -listParams 1 in
// the named form) every parameter with its type and default; each exits with 0.
// Exit status: 0 when every image found was processed; 1 when an image could not be loaded or a
// stage failed on it, no image was found, a directory could not be made, or the synthetic tests
// failed; 2 for a bad command line (too few words: the usage), a parameter file that cannot be
// read, failed validation or a value outside its limits (the message goes to `err`).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/image.h"
#include "examples/edgedetection/run_params.h"

namespace kx {

// The help text printed by the usage message (634 characters) and the legacy line after it.
extern const wchar_t kUsageHelp[];
extern const wchar_t kUsageLegacy[];
// Notes after the legacy line: the extra requests, the input search and the exit statuses.
extern const wchar_t kUsageNotes[];
// The program's version, "major.minor.patch" (the project's version in CMake).
extern const char kOrlixVersion[];
// The usage: help text and legacy line, then (asked for with --help) the notes.
void PrintUsage(std::FILE* out, bool withNotes = false);
// Every named parameter, one a line: name, type (int, float, string) and the named form's
// default, tab-separated; strings in double quotes. Generated from the registrations.
void PrintParameterList(std::FILE* out);

// The input files, a snapshot taken at set-up in name order, so that files the run writes into
// the input directory are never taken as inputs.
struct InputSearch {
  std::vector<std::wstring> names;  // file names without directory
  // Position of names[0] in the whole list when the run takes one slice of it ("shard"): an
  // image keeps the number it has in a run over all images.
  size_t offset = 0;
};

// Lists the names in the directory part of `pattern` (up to its last "/"; the current directory
// when there is none) that match its last component, sorted by their bytes. False when none.
// With ignoreCase the last component may hold alternatives separated by "|" ("*.jpg|*.jpeg")
// and letters match without regard to case.
bool FindFiles(const std::wstring& pattern, std::vector<std::wstring>* names, bool ignoreCase = false);

// "Error: path longer than the system allows (<limit> bytes): <path>" and a line end.
void ReportLongPath(std::FILE* out, const std::wstring& path);

// Fills rp and tp from the command line (args[0] is the program name) and does the set-up.
// 1: the batch can start; -1: the run ends (usage shown, no input, directory failure, the
// parameter list printed), and rp.exitStatus holds the run's exit status. Throws
// CParamsIOException from the parameter scanner and for values outside their limits
// (param_limits.h). Notes about the search go to `err` (standard error when null).
int32_t ParseRunParams(RunParams& rp, InputSearch& search, const std::vector<std::wstring>& args, TestParams& tp,
                       std::FILE* out, std::FILE* err = nullptr);

// Reads <indir>/<base of currentFileName>.txt: "left top", "right bottom", "modelSelector".
// 1 when the file was read, -1 when it cannot be opened (nothing changes then).
int32_t ReadRegionFile(RunParams& rp);
// Reads up to 24 numbers of <indir>/<projPts> into modelPoints (nothing when ignoreROIorModel
// bit 1 is set) and sets modelName. 1, or -1 when the file cannot be opened.
int32_t ReadModelFile(RunParams& rp, std::FILE* out);

// The largest image (in pixels) a run loads: -maxMegapixels, or what the machine's memory
// carries at about 46 bytes a pixel (at least 100 million) when it is 0 or less.
uint64_t MaxImagePixels(const RunParams& rp);
// Says on `err` that the image at imagePath is larger than MaxImagePixels(rp) allows.
void ReportTooLarge(const RunParams& rp, const std::wstring& imagePath, std::FILE* err);
// Says on `err` why the image at imagePath could not be loaded: ReportTooLarge's message for
// E_IMG_TOO_LARGE, otherwise "Error: could not load <path>: <reason> (0x<code>)" and a line end.
void ReportLoadFailure(const RunParams& rp, const std::wstring& imagePath, HRESULT result, std::FILE* err);
// "Error: <stage> failed on <image path>: 0x<code>" and a line end; a null stage reads
// "processing".
std::wstring StageFailureLine(const wchar_t* stage, const std::wstring& imagePath, HRESULT result);
// An error line as the run report shows it: without "Error: " and the line end.
std::wstring FailureText(const std::wstring& errorLine);

// Runs every found image through the pipeline, numbering them from search.offset; returns the
// number of files the loop went through (loaded or not). A stage that fails is reported on `err` (standard error when
// null) as "Error: <stage> failed on <image path>: 0x<code>" and the batch goes on with the next image; `failures`,
// when given, receives the number of images that could not be loaded or processed.
int32_t RunBatch(RunParams& rp, const InputSearch& search, CRGBByteImg& img, std::FILE* out, std::FILE* err = nullptr,
                 int32_t* failures = nullptr);
// Writes the median line under the angles table (over the rows the images wrote) and closes it.
void FinishAnglesTable(RunParams& rp);

// The whole program on decoded arguments; returns the exit status. The pipeline's lines
// ("[TIMING] ...") go to `console`, standard output in the first form.
int RunOrlix(const std::vector<std::wstring>& args, std::FILE* out, std::FILE* err);
int RunOrlix(const std::vector<std::wstring>& args, std::FILE* out, std::FILE* err, std::FILE* console);
// Entry point: decodes argv as UTF-8 and runs on standard output and standard error.
int OrlixMain(int argc, char** argv);

}  // namespace kx
