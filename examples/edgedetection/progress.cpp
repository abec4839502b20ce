/*
 * Decides whether the batch progress line is shown and draws it on the error stream. Line builds
 * the text "[k/N] name, elapsed, estimate" and shortens the name so the whole fits kMaxColumns.
 * Show takes the elapsed time from the moment of construction, rewrites the line after a carriage
 * return, and records its width in shown_. When a shorter line follows a longer one, Show pads the
 * rest with spaces. Clear uses that recorded width to blank the line out.
 */
#include "examples/edgedetection/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "examples/edgedetection/text_util.h"

namespace kx {

bool ProgressWanted(int32_t setting, std::FILE* err) {
  // An explicit 1 or 0 decides the matter; any negative setting falls back to the terminal check.
  if (setting >= 0) return setting != 0;
  return err != nullptr && isatty(fileno(err)) == 1;
}

Progress::Progress(std::FILE* err, size_t total) : err_(err), total_(total), start_(std::chrono::steady_clock::now()) {}

std::string Progress::Duration(double seconds) {
  // Negative times count as 0 and the value is rounded first, so 59.6 s becomes 60 and prints
  // "1:00", and 3727 s prints "1:02:07".
  const long s = std::lround(std::max(0.0, seconds));
  char text[32];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%ld s", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  }
  return text;
}

std::string Progress::Line(size_t index, size_t total, const std::wstring& name, double elapsed, size_t done) {
  char head[48];
  std::snprintf(head, sizeof head, "[%zu/%zu] ", index + 1, total);
  std::string tail = ", ";
  tail += Duration(elapsed);
  tail += " elapsed, ";
  if (done == 0) {
    tail += "estimating";
  } else {
    tail += "about ";
    // The mean time per finished image times the images left: 30 s elapsed with 3 of 10 done gives
    // 10 × 7 = 70 s, shown as "1:10".
    tail += Duration(elapsed / static_cast<double>(done) * static_cast<double>(total - done));
    tail += " left";
  }
  // The name gives way when the line would be too long: its start is kept, "..." marks the cut.
  const size_t fixed = std::strlen(head) + tail.size();
  const size_t room = kMaxColumns > fixed ? kMaxColumns - fixed : 0;
  std::wstring shown = name;
  if (shown.size() > room) {
    // With room 10 and a 15-character name, 7 characters plus "..." remain; when room is 3 or less
    // the name disappears entirely.
    shown.resize(room > 3 ? room - 3 : 0);
    if (room > 3) shown.append(L"...");
  }
  // Control characters of a file name would move the cursor.
  for (wchar_t& c : shown) {
    if (c < 0x20 || c == 0x7F) c = L'?';
  }
  std::string line = head;
  line += ToUtf8(shown);
  line += tail;
  return line;
}

void Progress::Show(size_t index, const std::wstring& name, size_t done) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::string line = Line(index, total_, name, elapsed, done);
  // Characters, not bytes, cover the old line on screen.
  const size_t columns = FromUtf8(line).size();
  std::fputc('\r', err_);
  std::fputs(line.c_str(), err_);
  // Padding with spaces leaves the cursor past the old text, so the line is written a second time
  // to put the cursor back at its end.
  if (columns < shown_) {
    for (size_t i = columns; i < shown_; ++i) std::fputc(' ', err_);
    std::fputc('\r', err_);
    std::fputs(line.c_str(), err_);
  }
  std::fflush(err_);
  shown_ = columns;
}

void Progress::Clear() {
  if (shown_ == 0) return;
  std::fputc('\r', err_);
  for (size_t i = 0; i < shown_; ++i) std::fputc(' ', err_);
  std::fputc('\r', err_);
  std::fflush(err_);
  shown_ = 0;
}

}  // namespace kx
