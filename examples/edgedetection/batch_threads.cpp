#include "examples/edgedetection/batch_threads.h"

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "examples/edgedetection/driver.h"
#include "examples/edgedetection/pipeline.h"
#include "examples/edgedetection/progress.h"
#include "examples/edgedetection/run_report.h"
#include "examples/edgedetection/text_util.h"
#include "fileio/imagefile.h"

namespace kx {

int32_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

int32_t ResolveThreadCount(int32_t requested) { return requested > 0 ? requested : UsableCores(); }

int32_t ThreadsFromEnvironment() {
  const char* text = std::getenv("ORLIX_THREADS");
  if (text == nullptr) return 0;
  const int32_t value = LeadingInt(FromUtf8(text));
  return value > 0 ? value : 0;
}

WorkPool::WorkPool(int32_t threads) {
  for (int32_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkPool::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || head_ < queue_.size(); });
      if (head_ == queue_.size()) return;  // stopping, nothing left
      task = std::move(queue_[head_]);
      if (++head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
      }
    }
    task();
  }
}

TurnGate::TurnGate(const RunParams& rp) : vp_(rp.vp), prior_(rp.priorBitangent) {}

void TurnGate::StoreInto(RunParams& rp) const {
  rp.vp = vp_;
  rp.priorBitangent = prior_;
}

int32_t AppendAnglesRows(std::FILE* table, std::string_view rows, int32_t rowsBefore) {
  // A row ends in "=ABS(J<row>/TAN(RADIANS(D<row>)))" when it has the formula; no other field
  // of a row ends in ")))", and a row without the formula ends in a tab.
  static constexpr std::string_view kHead = "=ABS(J", kMiddle = "/TAN(RADIANS(D", kTail = ")))";
  int32_t count = 0;
  while (!rows.empty()) {
    const size_t end = rows.find('\n');
    const std::string_view line = rows.substr(0, end);
    rows = end == std::string_view::npos ? std::string_view() : rows.substr(end + 1);
    ++count;
    const size_t head = line.rfind(kHead);
    if (line.ends_with(kTail) && head != std::string_view::npos && line.find(kMiddle, head) != std::string_view::npos) {
      const int32_t row = rowsBefore + count + 1;
      std::fwrite(line.data(), 1, head, table);
      std::fprintf(table, "=ABS(J%d/TAN(RADIANS(D%d)))\n", row, row);
    } else {
      std::fwrite(line.data(), 1, line.size(), table);
      std::fputc('\n', table);
    }
  }
  return count;
}

void ImageTurn::Enter(RunParams& rp) {
  if (held_ || passed_) return;
  std::unique_lock<std::mutex> guard(gate_.lock_);
  gate_.passed_.wait(guard, [this] { return gate_.next_ == index_; });
  held_ = true;
  rp.vp = gate_.vp_;
  rp.priorBitangent = gate_.prior_;
}

bool ImageTurn::CameraSettled(RunParams& rp) {
  if (held_ || passed_) return true;  // rp holds the current block already
  std::lock_guard<std::mutex> guard(gate_.lock_);
  // The vanishing-point stage fills in the principal point (and a missing focal length) only
  // while both coordinates are 0; after that the block stays as it is for the rest of the run.
  if (gate_.vp_.cx == 0.0f && gate_.vp_.cy == 0.0f) return false;
  rp.vp = gate_.vp_;
  return true;
}

void ImageTurn::Leave(RunParams& rp) {
  if (passed_) return;
  Enter(rp);
  {
    std::lock_guard<std::mutex> guard(gate_.lock_);
    gate_.vp_ = rp.vp;
    gate_.prior_ = rp.priorBitangent;
    ++gate_.next_;
    held_ = false;
    passed_ = true;
  }
  gate_.passed_.notify_all();
}

namespace {

// Hands the region of interest on from image to image in input order: an image that loads
// reads its region file over what the images before it left; one that does not leaves it.
class RegionChain {
 public:
  explicit RegionChain(const RunParams& rp) : roi_(rp.roi), modelSelector_(rp.modelSelector) {}
  void Apply(RunParams& rp, int64_t index, bool loaded) {
    std::unique_lock<std::mutex> guard(lock_);
    passed_.wait(guard, [&] { return next_ == index; });
    if (loaded) {
      rp.roi = roi_;
      rp.modelSelector = modelSelector_;
      ReadRegionFile(rp);
      roi_ = rp.roi;
      modelSelector_ = rp.modelSelector;
    }
    ++next_;
    guard.unlock();
    passed_.notify_all();
  }
  void StoreInto(RunParams& rp) const {
    rp.roi = roi_;
    rp.modelSelector = modelSelector_;
  }

 private:
  std::mutex lock_;
  std::condition_variable passed_;
  int64_t next_ = 0;
  ImgRect roi_;
  int32_t modelSelector_;
};

struct ImageJob {
  ImageJob(std::FILE* out, std::FILE* console, std::FILE* err)
      : outText(out), consoleText(console), anglesText(nullptr), errText(err) {}

  TextBuffer outText;      // what the driver says about the image
  TextBuffer consoleText;  // the pipeline's lines, when they go to another stream than `out`
  TextBuffer anglesText;   // the image's rows of the angles table
  TextBuffer errText;      // failed writes and refused sizes, reported after the image's lines
  ImageReport report;      // what the run report shows of the image
  RunParams rp;
  std::unique_ptr<ImageTurn> turn;
  std::wstring imagePath;
  std::wstring prefix;  // the image's output prefix, read by the driver (rp's is the worker's)
  int32_t number = 0;
  int64_t index = -1;  // place in the turn order; -1 for an image that never runs
  bool failed = false;
  std::wstring errorLine;
  bool done = false;
};

}  // namespace

int32_t RunBatchInFlight(RunParams& rp, const std::vector<std::wstring>& names, int32_t first, int32_t threads,
                         std::FILE* out, std::FILE* err, int32_t* failures) {
  std::FILE* const errStream = err == nullptr ? stderr : err;
  std::FILE* const console = rp.console;
  const bool oneStream = console == out;
  Progress* const progress = rp.progressLine;
  size_t written = 0;
  TurnGate gate(rp);
  RegionChain regions(rp);
  std::mutex doneLock;
  std::condition_variable doneSignal;
  std::deque<std::unique_ptr<ImageJob>> inFlight;
  const size_t window = 2 * static_cast<size_t>(threads);
  int32_t n = first, failed = 0;
  int64_t turns = 0;

  // The one place that writes: the oldest image, once it is done.
  const auto writeOldest = [&] {
    ImageJob& job = *inFlight.front();
    {
      std::unique_lock<std::mutex> guard(doneLock);
      doneSignal.wait(guard, [&] { return job.done; });
    }
    if (progress != nullptr) progress->Clear();
    job.outText.WriteTo(out);
    if (!oneStream) job.consoleText.WriteTo(console);
    if (rp.anglesFile) rp.anglesRows += AppendAnglesRows(rp.anglesFile.get(), job.anglesText.Text(), rp.anglesRows);
    if (!job.errorLine.empty()) {
      std::fflush(console);
      std::fflush(out);
      PrintText(errStream, job.errorLine);
    }
    std::fflush(console);
    std::fflush(out);
    job.errText.WriteTo(errStream);
    rp.outputFailures += job.rp.outputFailures;
    failed += job.failed ? 1 : 0;
    if (rp.runReport != nullptr) {
      job.report.failed = job.failed;
      if (job.failed && job.report.failure.empty()) job.report.failure = FailureText(job.errorLine);
      job.report.filesNotWritten = job.rp.outputFailures;
      rp.runReport->Add(std::move(job.report));
    }
    inFlight.pop_front();
    ++written;
    if (progress != nullptr && written < names.size()) progress->Show(written, names[written], written);
  };

  {
    // An image that waits for its turn holds a worker but no core: as many workers as images
    // handed out keep `threads` cores busy while later images wait for an earlier, slower one.
    WorkPool pool(static_cast<int32_t>(window));
    if (progress != nullptr) progress->Show(0, names.front(), 0);
    for (const std::wstring& name : names) {
      while (inFlight.size() >= window) writeOldest();
      auto owned = std::make_unique<ImageJob>(out, console, errStream);
      ImageJob* job = owned.get();
      std::FILE* said = job->outText.File();
      job->report.name = name;
      job->report.number = n;
      PrintText(said, L"Processing image = " + std::to_wstring(n) + L", " + name + L"\n");
      job->number = ++n;
      const std::wstring base = StripExtension(name);
      const std::wstring prefix = base + L"-";
      job->imagePath = rp.indir.empty() ? name : JoinPath(rp.indir, name);
      const std::wstring regionPath = rp.indir.empty() ? base + L".txt" : JoinPath(rp.indir, base + L".txt");
      bool fits = true;
      for (const std::wstring* path : {static_cast<const std::wstring*>(&job->imagePath), &regionPath, &prefix}) {
        if (fits && !PathFits(*path)) {
          ReportLongPath(said, *path);
          fits = false;
        }
      }
      if (!fits) {
        job->report.failure = L"path longer than the system allows";
        job->failed = true;
        job->done = true;
        inFlight.push_back(std::move(owned));
        continue;
      }
      // Two inputs with one base name (a.jpg, a.jpeg) write the same files: the later one waits.
      for (;;) {
        bool clash = false;
        for (const auto& other : inFlight) clash = clash || other->prefix == prefix;
        if (!clash) break;
        writeOldest();
      }
      rp.currentFileName = name;
      rp.imagePrefix = prefix;
      job->rp = rp;
      job->prefix = prefix;
      job->rp.console = oneStream ? said : job->consoleText.File();
      job->rp.anglesStream = nullptr;
      if (rp.anglesFile && job->anglesText.File() != nullptr) {
        // Numbered from the table's first row; the writer moves them below the earlier rows.
        job->rp.anglesStream = job->anglesText.File();
        job->rp.anglesRows = 0;
      }
      // Failed writes are counted and reported by the writer, in input order.
      job->rp.outputFailures = 0;
      job->rp.errors = job->errText.File();
      job->index = turns++;
      job->turn = std::make_unique<ImageTurn>(gate, job->index);
      job->rp.turn = job->turn.get();
      // The report and the progress line belong to the writer; the image fills its own record.
      job->rp.runReport = nullptr;
      job->rp.progressLine = nullptr;
      job->rp.imageReport = rp.runReport != nullptr ? &job->report : nullptr;
      inFlight.push_back(std::move(owned));
      pool.Post([job, &regions, &doneLock, &doneSignal] {
        RunParams& own = job->rp;
        bool regionDone = false;
        const auto started = std::chrono::steady_clock::now();
        try {
          CRGBByteImg img;
          const HRESULT loadResult = LoadImage(job->imagePath, img, MaxImagePixels(own));
          const bool loaded = Succeeded(loadResult);
          job->report.width = img.Width();
          job->report.height = img.Height();
          regionDone = true;
          regions.Apply(own, job->index, loaded);
          if (!loaded) {
            PrintText(job->outText.File(), L"Error in loading image " + job->imagePath);
            ReportLoadFailure(own, job->imagePath, loadResult, job->errText.File());
            job->report.failure =
                loadResult == E_IMG_TOO_LARGE ? L"more pixels than maxMegapixels allows" : L"could not load the image";
            job->failed = true;
          } else {
            own.failedStage = nullptr;
            const int32_t result = ProcessImage(own, img, job->number);
            if (result < 0) {
              job->errorLine = StageFailureLine(own.failedStage, job->imagePath, result);
              job->failed = true;
            }
          }
        } catch (const std::exception&) {
          // Out of memory for this image: the batch goes on with the others.
          job->errorLine = StageFailureLine(nullptr, job->imagePath, E_OUTOFMEMORY);
          job->failed = true;
          if (!regionDone) regions.Apply(own, job->index, false);
        }
        job->turn->Leave(own);
        job->report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        {
          std::lock_guard<std::mutex> guard(doneLock);
          job->done = true;
        }
        doneSignal.notify_all();
      });
    }
    while (!inFlight.empty()) writeOldest();
  }
  gate.StoreInto(rp);
  regions.StoreInto(rp);
  if (failures != nullptr) *failures = failed;
  return n - first;
}

}  // namespace kx
