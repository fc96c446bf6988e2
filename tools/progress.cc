/*
 * Redraws by returning to the start of the line and printing over the previous bar. The callback
 * holds a bare pointer to this object, so the bar must outlive the work that calls it.
 */
#include "tools/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace peisim {

ProgressBar::ProgressBar(std::string unit)
    : unit_(std::move(unit)), terminal_(isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() { Finish(); }

std::function<void(size_t, size_t)> ProgressBar::Callback() {
  if (!terminal_) return {};
  return [this](size_t done, size_t total) { Draw(done, total); };
}

void ProgressBar::Draw(size_t done, size_t total) {
  const auto now = std::chrono::steady_clock::now();
  // The first draw and the final count skip the 100 ms limit, so the bar can end full.
  if (done != total && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  constexpr size_t kWidth = 40;
  // Rounds down: 5 of 200 gives 5 * 40 / 200 = 1 mark. A zero total shows a full bar instead of
  // dividing by zero.
  const size_t filled = total == 0 ? kWidth : done * kWidth / total;
  const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
  std::fprintf(stderr, "\r[%s] %zu/%zu %s", bar.c_str(), done, total, unit_.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Finish() {
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace peisim
