// A progress bar on standard error for long commands (sweeps): drawn only when standard
// error is a terminal, at most ten times a second, and wiped when the work is done, so
// that scripts and redirected output never see it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace peisim {

class ProgressBar {
 public:
  explicit ProgressBar(std::string unit);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // What the work calls as it goes; empty when standard error is not a terminal.
  std::function<void(size_t done, size_t total)> Callback();
  // Wipes the bar (also done by the destructor).
  void Finish();

 private:
  void Draw(size_t done, size_t total);

  std::string unit_;
  bool terminal_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace peisim
