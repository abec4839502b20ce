#include "examples/edgedetection/driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/registry.h"
#include "examples/edgedetection/output_files.h"
#include "examples/edgedetection/pipeline.h"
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

namespace {

std::wstring ToWide(int32_t value) { return std::to_wstring(value); }

void ReportLongPath(std::FILE* out, const std::wstring& path) {
  PrintText(out, L"Error: path longer than 255 characters: " + path + L"\n");
}

// Creates the directory; an existing directory is accepted, anything else in its place is not.
bool MakeDirectory(const std::wstring& path) {
  const std::string bytes = ToUtf8(path);
  if (mkdir(bytes.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return stat(bytes.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::wstring InIndir(const RunParams& rp, const std::wstring& name) {
  return rp.indir.empty() ? name : JoinPath(rp.indir, name);
}

// Starts the input search: <indir>/<infile> or <indir>/*.png, then <indir>/*.jpg. -1 when a
// pattern is too long (reported), 0 when nothing matched, 1 when files were found.
int32_t SearchInputs(const RunParams& rp, InputSearch& search, std::FILE* out) {
  const std::wstring first = InIndir(rp, rp.infile.empty() ? std::wstring(L"*.png") : rp.infile);
  if (!PathFits(first)) {
    ReportLongPath(out, first);
    return -1;
  }
  if (FindFiles(first, &search.names)) return 1;
  const std::wstring jpg = InIndir(rp, L"*.jpg");
  if (!PathFits(jpg)) {
    ReportLongPath(out, jpg);
    return -1;
  }
  return FindFiles(jpg, &search.names) ? 1 : 0;
}

void ParsePositional(RunParams& rp, const std::vector<std::wstring>& args) {
  const auto present = [&](size_t i) { return args.size() > i; };
  rp.indir = args[1];
  rp.useDoG = present(3) && LeadingInt(args[3]) < 1 ? 1 : 0;
  rp.silhouette = present(4) && LeadingInt(args[4]) > 0 ? 1 : 0;
  rp.outFlags = present(5) ? LeadingInt(args[5]) : -1;
  rp.breakCurves = present(6) && LeadingInt(args[6]) > 0 ? 1 : 0;
}

void ParseNamed(RunParams& rp, TestParams& tp, const std::vector<std::wstring>& args) {
  RegisterParameters(rp, tp);
  rp.paramsIO.ParseArgs(args.data() + 1, args.data() + args.size());
  rp.paramsIO.Validate();
  rp.imagePrefix.clear();
  // Polarity tests need the filter type that records the sign of the edge response.
  if (rp.ellipse.min_polarity != 0.0f) rp.edge.filterType = 1;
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
  {
    std::fputs("Image name\twidth\theight\tangle\tvx\tvy\tvz\troll\ttilt\tu\tv\tf\tf-formula\n",
               rp.anglesFile.get());
  }
}

}  // namespace

void PrintUsage(std::FILE* out) {
  PrintText(out, std::wstring(L"Usage: Orlix.exe ") + kUsageHelp + L"\n");
  PrintText(out, kUsageLegacy);
}

bool FindFiles(const std::wstring& pattern, std::vector<std::wstring>* names) {
  names->clear();
  const size_t slash = pattern.rfind(L'/');
  std::string dir = ".";
  std::string namePattern = ToUtf8(pattern);
  if (slash != std::wstring::npos) {
    dir = slash == 0 ? "/" : ToUtf8(pattern.substr(0, slash));
    namePattern = ToUtf8(pattern.substr(slash + 1));
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> found;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (fnmatch(namePattern.c_str(), entry->d_name, FNM_PERIOD) == 0) found.emplace_back(name);
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  for (const std::string& name : found) names->push_back(FromUtf8(name));
  return !names->empty();
}

int32_t ParseRunParams(RunParams& rp, InputSearch& search, const std::vector<std::wstring>& args,
                       TestParams& tp, std::FILE* out) {
  rp.paramsIO.SetOutput(out);
  if (args.size() < 3) {
    PrintUsage(out);
    return -1;
  }
  const bool positional = args[1].empty() || args[1][0] != L'-';
  if (positional) {
    ParsePositional(rp, args);
  } else {
    ParseNamed(rp, tp, args);
  }

  const int32_t found = SearchInputs(rp, search, out);
  if (found < 0) return -1;
  // Only the named form can ask for the synthetic tests, which need no input images.
  if (found == 0 && (positional || tp.testStats.empty())) {
    PrintText(out, L"Could not find any .png or .jpg images\n");
    return -1;
  }

  if (positional) {
    rp.imagePrefix = StripExtension(search.names.front()) + L"-";
    rp.outputDir = JoinPath(args[2], rp.imagePrefix + (rp.useDoG ? L"-DoG" : L"-Steerable"));
  } else {
    rp.outputDir = rp.outdir;
  }
  rp.textDir = JoinPath(rp.outputDir, L"text");
  for (const std::wstring* dir : {&rp.outputDir, &rp.textDir}) {
    if (!PathFits(*dir)) {
      ReportLongPath(out, *dir);
      return -1;
    }
    if (!MakeDirectory(*dir)) {
      PrintText(out, L"Error in creating directory " + *dir + L"\n");
      return -1;
    }
  }
  PrintText(out, L"Processing " + rp.indir + L" => " + rp.outputDir + L", UseSteerableFilter=" +
                     ToWide(rp.useDoG == 0 ? 1 : 0) + L", ExtractSilhouettes=" +
                     ToWide(rp.silhouette) + L"\n");

  if (rp.outFlags & 16) OpenAnglesTable(rp, out);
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
  if (std::fscanf(f, "%d %d\n", &roi.left, &roi.top) == 2 &&
      std::fscanf(f, "%d %d\n", &roi.right, &roi.bottom) == 2) {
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
  if (rp.ignoreROIorModel & 2) return 1;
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

int32_t RunBatch(RunParams& rp, const InputSearch& search, CRGBByteImg& img, std::FILE* out) {
  int32_t n = 0;
  for (const std::wstring& name : search.names) {
    PrintText(out, L"Processing image = " + ToWide(n) + L", " + name + L"\n");
    ++n;
    rp.currentFileName = name;
    const std::wstring base = StripExtension(name);
    rp.imagePrefix = base + L"-";
    const std::wstring imagePath = InIndir(rp, name);
    const std::wstring regionPath = InIndir(rp, base + L".txt");
    const std::wstring& prefix = rp.imagePrefix;
    bool fits = true;
    for (const std::wstring* path : {&imagePath, &regionPath, &prefix}) {
      if (fits && !PathFits(*path)) {
        ReportLongPath(out, *path);
        fits = false;
      }
    }
    if (!fits) continue;

    const HRESULT loaded = LoadImage(imagePath, img, MaxImagePixels(rp));
    if (Failed(loaded)) {
      PrintText(out, L"Error in loading image " + imagePath);
      if (loaded == E_IMG_TOO_LARGE) {
        std::fflush(out);
        PrintText(rp.errors != nullptr ? rp.errors : stderr,
                  L"Error: " + imagePath + L" has more pixels than maxMegapixels allows (" +
                      ToWide(static_cast<int32_t>(std::min<uint64_t>(MaxImagePixels(rp) / 1000000, INT32_MAX))) +
                      L" million)\n");
      }
      continue;
    }
    ReadRegionFile(rp);
    if (ProcessImage(rp, img, n) < 0) break;
  }
  return n;
}

void FinishAnglesTable(RunParams& rp, int32_t fileCount) {
  if (!(rp.outFlags & 16) || !rp.anglesFile) return;
  std::fprintf(rp.anglesFile.get(),
               "\t\t\t\t\t\t\t\t\t\t=MEDIAN(K2:K%d)\t=MEDIAN(L2:L%d)\t=MEDIAN(M2:M%d)\n", fileCount,
               fileCount, fileCount);
  CheckOutput(rp, rp.anglesPath, rp.anglesFile.Commit());
}

int RunOrlix(const std::vector<std::wstring>& args, std::FILE* out, std::FILE* err) {
  try {
    TestParams tp;
    RunParams rp;
    rp.errors = err;
    InputSearch search;
    if (ParseRunParams(rp, search, args, tp, out) < 0) {
      std::fflush(out);
      return 0;
    }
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
      }
      return rp.outputFailures == 0 ? 0 : 1;
    }
    CRGBByteImg img;
    const int32_t fileCount = RunBatch(rp, search, img, out);
    FinishAnglesTable(rp, fileCount);
    std::fflush(out);
    return rp.outputFailures == 0 ? 0 : 1;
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
