// The progress line of a long batch (parameter "progress"): one line on standard error,
//   [k/N] <image name>, <elapsed> elapsed, about <time> left
// rewritten in place with a carriage return whenever an image starts (k counts from 1 in the
// images this run takes) and blanked out when the batch ends, and before any other text goes to
// the same stream. The estimate is the mean time of the images done so far times the number
// left. Standard output is never touched, so it stays the same with and without the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kx {

// Whether a run shows the line: the "progress" parameter when given (1 on, 0 off), else (-1)
// on exactly when `err` is a terminal.
bool ProgressWanted(int32_t setting, std::FILE* err);

class Progress {
 public:
  // The line is kept within this many characters, so that a terminal does not wrap it (a
  // wrapped line cannot be rewritten with a carriage return).
  static constexpr size_t kMaxColumns = 79;

  Progress(std::FILE* err, size_t total);
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Image `index` (0-based in the run's list) named `name` starts; `done` images are finished.
  void Show(size_t index, const std::wstring& name, size_t done);
  // Blanks the line out and leaves the cursor at its start; nothing when none is shown.
  void Clear();
  // The text of the line for these figures (exposed for the tests).
  static std::string Line(size_t index, size_t total, const std::wstring& name, double elapsed, size_t done);
  // "12 s", "3:07", "1:02:03".
  static std::string Duration(double seconds);

 private:
  std::FILE* err_;
  size_t total_;
  std::chrono::steady_clock::time_point start_;
  size_t shown_ = 0;  // characters of the line on screen
};

}  // namespace kx
