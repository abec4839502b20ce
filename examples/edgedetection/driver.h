// The orlix program's driver: command line, set-up and the batch loop.
//
// Command line (program name included in the argument count):
//   fewer than three words             the usage text, end of run;
//   first argument not starting "-"    positional form: indir outbase [detector] [extraction]
//                                      [outFlags] [breakCurves]; the output directory is
//                                      outbase/<first image's base name>--Steerable (or --DoG);
//   otherwise                          named form: "-name value ..." pairs scanned by CParamsIO
//                                      (parameter files named by "-params" first).
// Set-up: the input search (indir/*.png, else indir/*.jpg, or indir/<infile>, matched by the
// shell's wildcard rules and taken in name order), the output directory and its "text"
// subdirectory, the angles table when outFlags bit 4 asks for bitangents, the model file.
// Batch: every image found is loaded as 8-bit RGB, its region file (<base>.txt beside it) is
// read when there is one (its values stay in force for later images that have none), and the
// image goes through ProcessImage; a negative result ends the batch.
// With a non-empty "testStats" the synthetic edgel tests (synthetic.h) run instead of the batch
// and need no input images; when they end on a failure its code is reported on `err`.
//
// Console messages go to `out` as UTF-8. Every formatted path is limited to 255 characters and
// a longer one is reported, never cut: an image path skips that image, the search pattern or a
// directory ends the run, and the angles table or model file is left out as if it could not be
// opened. Exit status: 0, also when the run ends early; 2 when a parameter file cannot be read
// or the parameters fail validation (the message goes to `err`).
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
void PrintUsage(std::FILE* out);

// The input files, a snapshot taken at set-up in name order, so that files the run writes into
// the input directory are never taken as inputs.
struct InputSearch {
  std::vector<std::wstring> names;  // file names without directory
};

// Lists the names in the directory part of `pattern` (up to its last "/"; the current directory
// when there is none) that match its last component, sorted by their bytes. False when none.
bool FindFiles(const std::wstring& pattern, std::vector<std::wstring>* names);

// Fills rp and tp from the command line (args[0] is the program name) and does the set-up.
// 1: the batch can start; -1: the run ends (usage shown, no input, directory failure).
// Throws CParamsIOException from the parameter scanner.
int32_t ParseRunParams(RunParams& rp, InputSearch& search, const std::vector<std::wstring>& args,
                       TestParams& tp, std::FILE* out);

// Reads <indir>/<base of currentFileName>.txt: "left top", "right bottom", "modelSelector".
// 1 when the file was read, -1 when it cannot be opened (nothing changes then).
int32_t ReadRegionFile(RunParams& rp);
// Reads up to 24 numbers of <indir>/<projPts> into modelPoints (nothing when ignoreROIorModel
// bit 1 is set) and sets modelName. 1, or -1 when the file cannot be opened.
int32_t ReadModelFile(RunParams& rp, std::FILE* out);

// Runs every found image through the pipeline; returns the number of files the loop went
// through (loaded or not).
// The largest image (in pixels) a run loads: -maxMegapixels, or what the machine's memory
// carries at about 46 bytes a pixel (at least 100 million) when it is 0 or less.
uint64_t MaxImagePixels(const RunParams& rp);

int32_t RunBatch(RunParams& rp, const InputSearch& search, CRGBByteImg& img, std::FILE* out);
// Writes the median line under the angles table and closes it.
void FinishAnglesTable(RunParams& rp, int32_t fileCount);

// The whole program on decoded arguments; returns the exit status.
int RunOrlix(const std::vector<std::wstring>& args, std::FILE* out, std::FILE* err);
// Entry point: decodes argv as UTF-8 and runs on standard output and standard error.
int OrlixMain(int argc, char** argv);

}  // namespace kx
