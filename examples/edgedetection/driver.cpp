#include "examples/edgedetection/driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/parallel.h"
#include "core/registry.h"
#include "examples/edgedetection/batch_threads.h"
#include "examples/edgedetection/output_files.h"
#include "examples/edgedetection/param_limits.h"
#include "examples/edgedetection/pipeline.h"
#include "examples/edgedetection/progress.h"
#include "examples/edgedetection/run_report.h"
#include "examples/edgedetection/shard.h"
#include "examples/edgedetection/synthetic.h"
#include "examples/edgedetection/text_util.h"
#include "fileio/imagefile.h"

namespace kx {

const wchar_t kUsageHelp[] =
    L" -params\t\tadditional parameters in parameter-name value pairs\n"
    L" -input\t\tinput image file\n"
    L" -indir\t\tinput image file directory (looks for *.png first, *.jpg if none exist)\n"
    L"    Note:  if input image file has rooted name, e.g., C:\\dir\\img.png, split it into "
    L"indir + img.png\n"
    L" -outdir\t\toutput directory\n"
    L" -genTests   generate synthetic curved line tests\n"
    L"\n"
    L" -useDoG\t\tuse Different of Gaussian instead of 2nd order steerable filters\n"
    L" -silhouette    extract the silhoutte instead of local edges\n"
    L" -outFlags      which features to extract (edges, curves, lines, ellipses, bitangents, "
    L"VPs)\n"
    L" -breakCurvesFirst  break curves at high curvature points\n"
    L" ";

const wchar_t kUsageLegacy[] =
    L"Legacy: Orlix.exe <input images directory> <output directory>                      "
    L"<0=UseDoG or 1=UseSteerableFilter> <0=ExtractEdges or 1=ExtractSilhouettes> "
    L"<output_flags> <break_curves_first>\n";

static_assert(sizeof(kUsageHelp) / sizeof(wchar_t) == 634 + 1);

const wchar_t kUsageNotes[] =
    L"\n"
    L"More: orlix --help (this text), --version, --params or -listParams 1 (every parameter with\n"
    L"its type and default).\n"
    L"Inputs: -indir is searched for *.png, else *.jpg and *.jpeg, in any letter case; -infile\n"
    L"gives a pattern of your own (matched as written). When the output directory is the input\n"
    L"directory, files this program writes for another image there (pic1-edgels.png beside\n"
    L"pic1.png, ...) are left out of the search; give a picture of yours named like that with\n"
    L"-infile.\n"
    L"Exit status: 0 every image found was processed, 1 an image could not be loaded or a stage\n"
    L"failed on it, or no image was found, or an output directory could not be made; 2 bad\n"
    L"parameters (unknown values refused, a parameter file that cannot be read).\n";

void ReportLongPath(std::FILE* out, const std::wstring& path) {
  PrintText(out, L"Error: path longer than the system allows (" + std::to_wstring(kMaxPathBytes) + L" bytes): " + path +
                     L"\n");
}

namespace {

template <typename T>
std::wstring ToWide(T value) {
  return std::to_wstring(value);
}

bool MakeOneDirectory(const std::string& bytes) {
  if (mkdir(bytes.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return stat(bytes.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the directory and any missing folders above it (as mkdir -p does); existing
// directories are accepted, anything else in their place is not.
bool MakeDirectory(const std::wstring& path) {
  const std::string bytes = ToUtf8(path);
  for (size_t slash = bytes.find('/', 1); slash != std::string::npos; slash = bytes.find('/', slash + 1)) {
    // "a//b" and a trailing "/" name no folder of their own.
    if (bytes[slash - 1] == '/') continue;
    if (!MakeOneDirectory(bytes.substr(0, slash))) return false;
  }
  return MakeOneDirectory(bytes);
}

std::wstring InIndir(const RunParams& rp, const std::wstring& name) {
  return rp.indir.empty() ? name : JoinPath(rp.indir, name);
}

// The names this program writes into the output directory for an input whose base name is
// `base` (overlays, silhouette masks, model overlays "model-<name>-<n>.png").
bool IsOutputNameFor(std::wstring_view name, std::wstring_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != L'-') {
    return false;
  }
  const std::wstring_view rest = name.substr(base.size() + 1);
  static const wchar_t* const kOverlays[] = {L"edgels.png",   L"curves.png",    L"brokencurves.png",    L"lines.png",
                                             L"ellipses.png", L"Wellipses.png", L"vanishingpoints.png", L"outlines.png",
                                             L"edges.png",    L"binary.png",    L"boutput.png"};
  for (const wchar_t* overlay : kOverlays) {
    if (rest == overlay) return true;
  }
  // model-<model name>-<index>.png
  if (rest.size() < 13 || rest.substr(0, 6) != L"model-" || rest.substr(rest.size() - 4) != L".png") {
    return false;
  }
  const std::wstring_view head = rest.substr(0, rest.size() - 4);
  const size_t dash = head.rfind(L'-');
  if (dash <= 5 || dash + 1 == head.size()) return false;
  for (const wchar_t c : head.substr(dash + 1)) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

bool SameDirectory(const std::wstring& a, const std::wstring& b) {
  struct stat sa {
  }, sb{};
  return stat(ToUtf8(a.empty() ? L"." : a).c_str(), &sa) == 0 && stat(ToUtf8(b.empty() ? L"." : b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Leaves out of `names` the files this program writes for another image of the folder, which
// `all` lists (pic1-edgels.png when pic1.png or pic1.jpg is there). Returns how many went.
size_t DropOwnOutputs(std::vector<std::wstring>& names, const std::vector<std::wstring>& all,
                      std::wstring* firstDropped) {
  // A name is never an output for itself: its own base name is followed by "." in it, not "-".
  std::unordered_set<std::wstring> bases;
  for (const std::wstring& n : all) bases.insert(StripExtension(n));
  const size_t before = names.size();
  std::erase_if(names, [&](const std::wstring& name) {
    for (size_t dash = name.find(L'-'); dash != std::wstring::npos; dash = name.find(L'-', dash + 1)) {
      const std::wstring base = name.substr(0, dash);
      if (bases.count(base) != 0 && IsOutputNameFor(name, base)) {
        if (firstDropped->empty()) *firstDropped = name;
        return true;
      }
    }
    return false;
  });
  return before - names.size();
}

// Starts the input search: <indir>/<infile> or <indir>/*.png, then <indir>/*.jpg. -1 when a
// pattern is too long (reported), 0 when nothing matched, 1 when files were found. When the
// built-in search looks into the output directory, the overlays of an earlier run are left out
// (reported on `err`).
int32_t SearchInputs(const RunParams& rp, InputSearch& search, std::FILE* out, std::FILE* err,
                     const std::wstring* outputDir) {
  // The built-in searches take camera names (IMG_0001.JPG, .jpeg) too; a pattern the user
  // gives keeps its own case.
  const bool builtIn = rp.infile.empty();
  const std::wstring first = InIndir(rp, builtIn ? std::wstring(L"*.png") : rp.infile);
  if (!PathFits(first)) {
    ReportLongPath(out, first);
    return -1;
  }
  const std::wstring jpg = InIndir(rp, L"*.jpg");
  if (!PathFits(jpg)) {
    ReportLongPath(out, jpg);
    return -1;
  }
  std::vector<std::wstring> jpgs;
  FindFiles(jpg + L"|*.jpeg", &jpgs, true);
  FindFiles(first, &search.names, builtIn);
  if (builtIn && outputDir != nullptr && !search.names.empty() && SameDirectory(rp.indir, *outputDir)) {
    std::vector<std::wstring> all = search.names;
    all.insert(all.end(), jpgs.begin(), jpgs.end());
    std::wstring firstDropped;
    if (const size_t dropped = DropOwnOutputs(search.names, all, &firstDropped)) {
      PrintText(err, L"Note: left out " + ToWide(dropped) +
                         L" files that this program writes for other images of the folder (" + firstDropped +
                         (dropped > 1 ? L", ..." : L"") + L")\n");
    }
  }
  if (!search.names.empty()) return 1;
  search.names = std::move(jpgs);
  return search.names.empty() ? 0 : 1;
}

void ParsePositional(RunParams& rp, const std::vector<std::wstring>& args) {
  const auto present = [&](size_t i) { return args.size() > i; };
  rp.indir = args[1];
  rp.useDoG = present(3) && LeadingInt(args[3]) < 1 ? 1 : 0;
  rp.silhouette = present(4) && LeadingInt(args[4]) > 0 ? 1 : 0;
  rp.outFlags = present(5) ? LeadingInt(args[5]) : -1;
  rp.breakCurves = present(6) && LeadingInt(args[6]) > 0 ? 1 : 0;
  rp.threads = ThreadsFromEnvironment();
}

void ParseNamed(RunParams& rp, TestParams& tp, const std::vector<std::wstring>& args) {
  RegisterParameters(rp, tp);
  // The environment gives the thread count when the command line does not.
  rp.threads = ThreadsFromEnvironment();
  rp.paramsIO.ParseArgs(args.data() + 1, args.data() + args.size());
  rp.paramsIO.Validate();
  const std::vector<std::wstring> refused = CheckParameterLimits(rp, tp);
  if (!refused.empty()) {
    std::wstring message;
    for (const std::wstring& line : refused) message += (message.empty() ? L"" : L"\n") + line;
    throw CParamsIOException(message);
  }
  rp.imagePrefix.clear();
  // Polarity tests need the filter type that records the sign of the edge response.
  if (rp.ellipse.min_polarity != 0.0f) rp.edge.filterType = kOddFilters;
}

// An advisory lock on the output folder itself (a directory takes flock like a file, and no
// lock file is left among the outputs), held while the run writes there. Every file is whole
// and from one run anyway; a second run into the same folder is told, since the set of files
// it leaves may mix both runs.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  // False when another run holds the folder.
  bool Take(const std::wstring& dir) {
    fd_ = open(ToUtf8(dir.empty() ? std::wstring(L".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
  }

 private:
  int fd_ = -1;
};

void OpenAnglesTable(RunParams& rp, std::FILE* out) {
  rp.anglesPath = JoinPath(rp.textDir, rp.imagePrefix + L"angles.txt");
  if (!PathFits(rp.anglesPath)) {
    ReportLongPath(out, rp.anglesPath);
    return;
  }
  if (!CheckOutput(rp, rp.anglesPath, rp.anglesFile.Create(rp.anglesPath))) return;
  { std::fputs("Image name\twidth\theight\tangle\tvx\tvy\tvz\troll\ttilt\tu\tv\tf\tf-formula\n", rp.anglesFile.get()); }
}

}  // namespace

const char kOrlixVersion[] = ORLIX_VERSION;

void PrintUsage(std::FILE* out, bool withNotes) {
  PrintText(out, std::wstring(L"Usage: Orlix.exe ") + kUsageHelp + L"\n");
  PrintText(out, kUsageLegacy);
  if (withNotes) PrintText(out, kUsageNotes);
}

void PrintParameterList(std::FILE* out) {
  // The defaults are those of a named-form run: registration sets them.
  RunParams rp;
  TestParams tp;
  RegisterParameters(rp, tp);
  for (const ParamEntry& e : rp.paramsIO.Entries()) {
    const wchar_t* type = e.format == L"%d" ? L"int" : e.format == L"%f" ? L"float" : L"string";
    PrintText(out, e.name + L"\t" + type + L"\t" + ParamValueText(e) + L"\n");
  }
  // Added by the scanner itself, not by the registration above.
  PrintText(out, L"params\tfiles\t\"\"\n");
}

bool FindFiles(const std::wstring& pattern, std::vector<std::wstring>* names, bool ignoreCase) {
  names->clear();
  const size_t slash = pattern.rfind(L'/');
  std::string dir = ".";
  std::string namePatterns = ToUtf8(pattern);
  if (slash != std::wstring::npos) {
    dir = slash == 0 ? "/" : ToUtf8(pattern.substr(0, slash));
    namePatterns = ToUtf8(pattern.substr(slash + 1));
  }
  // Alternatives of the built-in searches are separated by "|", which no wildcard uses.
  std::vector<std::string> alternatives;
  if (ignoreCase) {
    for (size_t at = 0;;) {
      const size_t bar = namePatterns.find('|', at);
      alternatives.push_back(namePatterns.substr(at, bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
  } else {
    alternatives.push_back(namePatterns);
  }
  const int flags = FNM_PERIOD | (ignoreCase ? FNM_CASEFOLD : 0);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> found;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    for (const std::string& p : alternatives) {
      if (fnmatch(p.c_str(), entry->d_name, flags) == 0) {
        found.emplace_back(name);
        break;
      }
    }
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  for (const std::string& name : found) names->push_back(FromUtf8(name));
  return !names->empty();
}

int32_t ParseRunParams(RunParams& rp, InputSearch& search, const std::vector<std::wstring>& args, TestParams& tp,
                       std::FILE* out, std::FILE* err) {
  rp.paramsIO.SetOutput(out);
  // Whatever ends the run from here on is a failure of the run unless said otherwise.
  rp.exitStatus = 1;
  if (args.size() < 3) {
    PrintUsage(out);
    rp.exitStatus = 2;
    return -1;
  }
  const bool positional = args[1].empty() || args[1][0] != L'-';
  if (positional) {
    ParsePositional(rp, args);
  } else {
    ParseNamed(rp, tp, args);
    if (rp.listParams != 0) {
      PrintParameterList(out);
      rp.exitStatus = 0;
      return -1;
    }
  }

  const int32_t found = SearchInputs(rp, search, out, err == nullptr ? stderr : err, positional ? nullptr : &rp.outdir);
  if (found < 0) return -1;
  // Only the named form can ask for the synthetic tests, which need no input images.
  if (found == 0 && (positional || tp.testStats.empty())) {
    PrintText(out, L"Could not find any .png or .jpg images\n");
    return -1;
  }
  // A slice of a batch split over several runs; an empty slice of a non-empty batch is no
  // failure (the other runs take its images).
  ShardSpec shard;
  std::wstring why;
  if (!rp.shard.empty() && ParseShard(rp.shard, &shard, &why)) {
    const size_t total = search.names.size();
    size_t last = 0;
    ShardRange(shard, total, &search.offset, &last);
    TakeShard(shard, &search.names);
    if (search.names.empty() && total > 0) {
      PrintText(err == nullptr ? stderr : err,
                L"Note: shard " + rp.shard + L" takes none of the " + ToWide(total) + L" images found\n");
    }
  }

  if (positional) {
    rp.imagePrefix = StripExtension(search.names.front()) + L"-";
    rp.outputDir = JoinPath(args[2], rp.imagePrefix + (rp.useDoG ? L"-DoG" : L"-Steerable"));
  } else {
    rp.outputDir = rp.outdir;
  }
  rp.textDir = JoinPath(rp.outputDir, L"text");
  // Every path is checked before any folder is made, so a refused run leaves nothing behind.
  // The report's thumbnails have a folder of their own, so the overlays' names stay free.
  const std::wstring thumbDir = rp.report != 0 ? JoinPath(rp.outputDir, kThumbDir) : std::wstring();
  for (const std::wstring* dir : std::initializer_list<const std::wstring*>{&rp.outputDir, &rp.textDir, &thumbDir}) {
    if (!PathFits(*dir)) {
      ReportLongPath(out, *dir);
      return -1;
    }
  }
  for (const std::wstring* dir : std::initializer_list<const std::wstring*>{&rp.outputDir, &rp.textDir, &thumbDir}) {
    if (dir->empty()) continue;
    if (!MakeDirectory(*dir)) {
      PrintText(out, L"Error in creating directory " + *dir + L"\n");
      return -1;
    }
  }
  PrintText(out, L"Processing " + rp.indir + L" => " + rp.outputDir + L", UseSteerableFilter=" +
                     ToWide(rp.useDoG == 0 ? 1 : 0) + L", ExtractSilhouettes=" + ToWide(rp.silhouette) + L"\n");

  if (rp.outFlags & kOutBitangents) OpenAnglesTable(rp, out);
  rp.modelPoints.fill(0.0f);
  if (!rp.projPts.empty()) ReadModelFile(rp, out);
  return 1;
}

int32_t ReadRegionFile(RunParams& rp) {
  const std::wstring path = InIndir(rp, StripExtension(rp.currentFileName) + L".txt");
  UniqueFile file;
  if (Failed(OpenForRead(path, file))) return -1;  // missing, or not a regular file
  std::FILE* f = file.get();
  ImgRect& roi = rp.roi;
  // Each read stops at the first text that is not a number; what it did not reach keeps the
  // value it had.
  if (std::fscanf(f, "%d %d\n", &roi.left, &roi.top) == 2 && std::fscanf(f, "%d %d\n", &roi.right, &roi.bottom) == 2) {
    (void)std::fscanf(f, "%d", &rp.modelSelector);
  }
  return 1;
}

int32_t ReadModelFile(RunParams& rp, std::FILE* out) {
  const size_t dash = rp.projPts.rfind(L'-');
  rp.modelName = dash == std::wstring::npos ? rp.projPts : rp.projPts.substr(0, dash);
  const std::wstring path = InIndir(rp, rp.projPts);
  if (!PathFits(path)) {
    ReportLongPath(out, path);
    return -1;
  }
  UniqueFile file;
  if (Failed(OpenForRead(path, file))) return -1;
  if (rp.ignoreROIorModel & kIgnoreModel) return 1;
  for (float& value : rp.modelPoints) {
    if (std::fscanf(file.get(), "%f", &value) != 1) break;
  }
  return 1;
}

uint64_t MaxImagePixels(const RunParams& rp) {
  if (rp.maxMegapixels > 0.0f) {
    // Above 2^63 pixels nothing is refused.
    const double pixels = static_cast<double>(rp.maxMegapixels) * 1e6;
    return pixels >= 9.2e18 ? UINT64_MAX : static_cast<uint64_t>(pixels);
  }
  // The pipeline takes about 46 bytes a pixel; never below 100 million pixels.
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  const uint64_t memory = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
  return std::max<uint64_t>(memory / 46, 100000000);
}

std::wstring StageFailureLine(const wchar_t* stage, const std::wstring& imagePath, HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(result));
  return L"Error: " + std::wstring(stage != nullptr ? stage : L"processing") + L" failed on " + imagePath + L": " +
         FromUtf8(code) + L"\n";
}

void ReportTooLarge(const RunParams& rp, const std::wstring& imagePath, std::FILE* err) {
  PrintText(err, L"Error: " + imagePath + L" has more pixels than maxMegapixels allows (" +
                     ToWide(static_cast<int32_t>(std::min<uint64_t>(MaxImagePixels(rp) / 1000000, INT32_MAX))) +
                     L" million)\n");
}

std::wstring FailureText(const std::wstring& errorLine) {
  std::wstring text = errorLine;
  if (text.compare(0, 7, L"Error: ") == 0) text.erase(0, 7);
  while (!text.empty() && text.back() == L'\n') text.pop_back();
  return text;
}

void ReportLoadFailure(const RunParams& rp, const std::wstring& imagePath, HRESULT result, std::FILE* err) {
  if (result == E_IMG_TOO_LARGE) {
    ReportTooLarge(rp, imagePath, err);
    return;
  }
  const wchar_t* reason = L"load failed";
  switch (result) {
    case E_FILE_NOT_FOUND:
    case E_PATH_NOT_FOUND:
      reason = L"no such file";
      break;
    case E_ACCESSDENIED:
      reason = L"not a readable regular file";
      break;
    case E_IMG_FILE_UNKNOWN_FORMAT:
      reason = L"not an image format this program reads";
      break;
    case E_IMG_FILE_BAD_HEADER:
      reason = L"corrupt image header";
      break;
    case E_IMG_FILE_BAD_IMAGE:
      reason = L"corrupt or cut short image data";
      break;
    case E_UNEXPECTED:
      reason = L"malformed image file";
      break;
    case E_NOTIMPL:
      reason = L"an image layout this program does not read";
      break;
    case E_OUTOFMEMORY:
      reason = L"out of memory";
      break;
    default:
      break;
  }
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(result));
  PrintText(err, L"Error: could not load " + imagePath + L": " + reason + L" (" + FromUtf8(code) + L")\n");
}

int32_t RunBatch(RunParams& rp, const InputSearch& search, CRGBByteImg& img, std::FILE* out, std::FILE* err,
                 int32_t* failures) {
  const int32_t first = static_cast<int32_t>(search.offset);
  if (const int32_t threads = ResolveThreadCount(rp.threads); threads > 1 && search.names.size() > 1) {
    return RunBatchInFlight(rp, search.names, first, threads, out, err, failures);
  }
  std::FILE* const errStream = err == nullptr ? stderr : err;
  std::FILE* const console = rp.console;
  std::FILE* const errors = rp.errors;
  Progress* const progress = rp.progressLine;
  int32_t n = first, failed = 0;
  size_t index = 0;
  for (const std::wstring& name : search.names) {
    // Under the progress line the image's text is held back and written, below the blanked
    // line, once the image is done: the line is never broken into by other text.
    std::optional<TextBuffer> heldOut, heldConsole, heldErr;
    std::FILE* said = out;
    std::FILE* complaints = errStream;
    if (progress != nullptr) {
      progress->Show(index, name, index);
      said = heldOut.emplace(out).File();
      complaints = heldErr.emplace(errStream).File();
      rp.console = console == out ? said : heldConsole.emplace(console).File();
      rp.errors = complaints;
    }
    ImageReport report;
    if (rp.runReport != nullptr) rp.imageReport = &report;
    report.name = name;
    report.number = n;
    const int32_t failedWrites = rp.outputFailures;
    const auto started = std::chrono::steady_clock::now();

    PrintText(said, L"Processing image = " + ToWide(n) + L", " + name + L"\n");
    ++n;
    rp.currentFileName = name;
    const std::wstring base = StripExtension(name);
    rp.imagePrefix = base + L"-";
    const std::wstring imagePath = InIndir(rp, name);
    const std::wstring regionPath = InIndir(rp, base + L".txt");
    const std::wstring& prefix = rp.imagePrefix;
    // Runs the image; the text of its failure, or empty.
    const auto runImage = [&]() -> std::wstring {
      for (const std::wstring* path : {&imagePath, &regionPath, &prefix}) {
        if (!PathFits(*path)) {
          ReportLongPath(said, *path);
          return L"path longer than the system allows";
        }
      }
      const HRESULT loaded = LoadImage(imagePath, img, MaxImagePixels(rp));
      if (Failed(loaded)) {
        PrintText(said, L"Error in loading image " + imagePath);
        std::fflush(said);
        ReportLoadFailure(rp, imagePath, loaded, complaints);
        if (loaded == E_IMG_TOO_LARGE) return L"more pixels than maxMegapixels allows";
        return L"could not load the image";
      }
      report.width = img.Width();
      report.height = img.Height();
      ReadRegionFile(rp);
      rp.failedStage = nullptr;
      const int32_t result = ProcessImage(rp, img, report.number + 1);
      if (result >= 0) return std::wstring();
      // The image's files written so far stay; the batch goes on with the next image.
      const std::wstring line = StageFailureLine(rp.failedStage, imagePath, result);
      std::fflush(stdout);
      std::fflush(said);
      PrintText(complaints, line);
      return FailureText(line);
    };
    report.failure = runImage();
    report.failed = !report.failure.empty();
    failed += report.failed ? 1 : 0;
    report.filesNotWritten = rp.outputFailures - failedWrites;
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    if (progress != nullptr) {
      progress->Clear();
      heldOut->WriteTo(out);
      if (heldConsole) heldConsole->WriteTo(console);
      std::fflush(console);
      std::fflush(out);
      heldErr->WriteTo(errStream);
      rp.console = console;
      rp.errors = errors;
    }
    if (rp.runReport != nullptr) rp.runReport->Add(std::move(report));
    rp.imageReport = nullptr;
    ++index;
  }
  if (failures != nullptr) *failures = failed;
  return n - first;
}

void FinishAnglesTable(RunParams& rp) {
  if (!(rp.outFlags & kOutBitangents) || !rp.anglesFile) return;
  WriteAnglesMedians(rp.anglesFile.get(), rp.anglesRows);
  CheckOutput(rp, rp.anglesPath, rp.anglesFile.Commit());
}

int RunOrlix(const std::vector<std::wstring>& args, std::FILE* out, std::FILE* err) {
  return RunOrlix(args, out, err, stdout);
}

int RunOrlix(const std::vector<std::wstring>& args, std::FILE* out, std::FILE* err, std::FILE* console) {
  const auto started = std::chrono::steady_clock::now();
  // Requests that need no run at all; any word of the command line may ask.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::wstring& word = args[i];
    if (word == L"--help" || word == L"-h" || word == L"-help") {
      PrintUsage(out, true);
      std::fflush(out);
      return 0;
    }
    if (word == L"--version") {
      PrintText(out, L"orlix " + FromUtf8(kOrlixVersion) + L"\n");
      std::fflush(out);
      return 0;
    }
    if (word == L"--params") {
      PrintParameterList(out);
      std::fflush(out);
      return 0;
    }
  }
  try {
    TestParams tp;
    RunParams rp;
    rp.errors = err;
    rp.console = console;
    InputSearch search;
    if (ParseRunParams(rp, search, args, tp, out, err) < 0) {
      std::fflush(out);
      return rp.exitStatus;
    }
    // One thread count for the run: images in flight and the row bands of one image's stages
    // share the same cores (1 keeps everything on this thread).
    SetParallelThreads(ResolveThreadCount(rp.threads));
    FolderLock folderLock;
    if (!folderLock.Take(rp.outputDir)) {
      std::fflush(out);
      PrintText(err, L"Warning: another orlix run is writing " + rp.outputDir + L"\n");
    }
    if (!tp.testStats.empty()) {
      HRESULT hr = BuildTestGrid(tp);
      if (Succeeded(hr)) hr = RunSyntheticTests(tp, rp, out);
      std::fflush(out);
      if (Failed(hr)) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
        PrintText(err, L"orlix: the synthetic tests ended with code " + FromUtf8(code) + L"\n");
        return 1;
      }
      return rp.outputFailures == 0 ? 0 : 1;
    }
    CRGBByteImg img;
    int32_t failures = 0;
    std::optional<RunReport> report;
    if (rp.report != 0) {
      rp.runReport = &report.emplace();
      report->Begin(rp, args, search.names.size());
    }
    std::optional<Progress> progress;
    if (!search.names.empty() && ProgressWanted(rp.progress, err)) {
      std::fflush(out);
      rp.progressLine = &progress.emplace(err, search.names.size());
    }
    RunBatch(rp, search, img, out, err, &failures);
    if (progress) progress->Clear();
    rp.progressLine = nullptr;
    FinishAnglesTable(rp);
    if (report) {
      report->Write(rp, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    std::fflush(out);
    return failures == 0 && rp.outputFailures == 0 ? 0 : 1;
  } catch (const CParamsIOException& e) {
    std::fflush(out);
    PrintText(err, e.Message() + L"\n");
    return 2;
  }
}

int OrlixMain(int argc, char** argv) {
  // First of all, so that every image of the run is listed for an outside viewer.
  RegistryInit();
  std::vector<std::wstring> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(FromUtf8(argv[i]));
  return RunOrlix(args, stdout, stderr);
}

}  // namespace kx
