// Several images of a batch in flight at once, with the results of a one-at-a-time run.
//
// The driver hands images to a small pool of workers in input order, at most a bounded number
// at a time, and writes what each image leaves behind (console text, rows of the angles table,
// its failure message) in input order as soon as every image before it is written: workers
// finish in any order, one writer keeps the order. Each image gets its own copy of the run
// configuration, taken when it is handed out, after its region file was read in input order,
// so regions persist from image to image exactly as before.
//
// What one image leaves for the next inside the pipeline (the process-wide generator drawn by
// the vanishing-point search, the camera block that the first vanishing-point search fills in,
// the prior bitangent of a run with a model) is handed from image to image by a turn: image k
// takes it once images 0 ... k-1 have given it up, and gives it up after its vanishing-point
// search or when its pipeline ends, whatever the outcome. Steps that need none of this run
// concurrently. Rows of the angles table are numbered per image and renumbered by the writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "examples/edgedetection/run_params.h"

namespace kx {

// Cores this process may run on (sched_getaffinity), at least 1.
int32_t UsableCores();
// The thread count of a run: `requested` when positive, else every usable core.
int32_t ResolveThreadCount(int32_t requested);
// The positional form's thread count from ORLIX_THREADS: its leading decimal number when it
// has one and it is not negative, else 0 (every core).
int32_t ThreadsFromEnvironment();

// A fixed set of threads running tasks in the order they were posted.
class WorkPool {
 public:
  explicit WorkPool(int32_t threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  void Post(std::function<void()> task);

 private:
  void Work();
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> queue_;
  size_t head_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The state images hand on to each other in input order, and whose turn it is.
class TurnGate {
 public:
  explicit TurnGate(const RunParams& rp);
  // Puts what the batch left into the run's configuration.
  void StoreInto(RunParams& rp) const;

 private:
  friend class ImageTurn;
  std::mutex lock_;
  std::condition_variable passed_;
  int64_t next_ = 0;
  VanishingParams vp_;
  Bitangent prior_;
};

// Rows of the angles table that one image wrote as if they were the table's first rows
// (spreadsheet rows 2, 3, ...), appended to `table` below `rowsBefore` earlier rows: the row
// references of the f-formula column are moved down by that many. Returns the rows appended.
int32_t AppendAnglesRows(std::FILE* table, std::string_view rows, int32_t rowsBefore);

// Text kept in memory until its image's turn to be written; falls back to writing straight to
// `fallback` when no memory stream can be had.
class TextBuffer {
 public:
  explicit TextBuffer(std::FILE* fallback) : file_(open_memstream(&data_, &size_)), fallback_(fallback) {}
  ~TextBuffer() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  std::FILE* File() const { return file_ != nullptr ? file_ : fallback_; }
  std::string_view Text() {
    if (file_ == nullptr) return {};
    std::fflush(file_);
    return std::string_view(data_, size_);
  }
  void WriteTo(std::FILE* dest) {
    if (file_ == nullptr) return;
    std::fflush(file_);
    if (size_ != 0) std::fwrite(data_, 1, size_, dest);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
  std::FILE* fallback_;
};

// One image's place in the turn order.
class ImageTurn {
 public:
  ImageTurn(TurnGate& gate, int64_t index) : gate_(gate), index_(index) {}
  // Waits until the images before this one have given up the turn, then loads the handed-on
  // state into rp. Nothing when the turn is already held.
  void Enter(RunParams& rp);
  // True (and rp's camera block brought up to date) when the camera block can no longer
  // change: a principal point is set, given or filled in by an earlier image.
  bool CameraSettled(RunParams& rp);
  // Gives up the turn, handing on rp's state; takes the turn first when it was never taken.
  // Once given up, the turn is not taken again: Enter and Leave do nothing.
  void Leave(RunParams& rp);

 private:
  TurnGate& gate_;
  int64_t index_;
  bool held_ = false;
  bool passed_ = false;
};

// The batch for `threads` cores: at most 2 * threads images handed out, each on a worker of its
// own (an image waiting for its turn needs no core), numbered from `first`. Same contract as
// RunBatch (driver.h).
int32_t RunBatchInFlight(RunParams& rp, const std::vector<std::wstring>& names, int32_t first, int32_t threads,
                         std::FILE* out, std::FILE* err, int32_t* failures);

}  // namespace kx
