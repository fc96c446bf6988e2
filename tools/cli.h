// What the peisim commands share: exit codes, reading the files named on the command
// line ("-" for standard input), writing to standard output.
#pragma once

#include <cstdint>

#include <stdexcept>
#include <string>

namespace peisim {

// `run`: 0 the scenario ran, 2 a bad scenario, 1 anything else. `diff`: 0 equal,
// 1 different, 2 any trouble.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitTrouble = 2;

// The name standard input goes by in messages and in the report's `scenario`.
inline constexpr const char* kStandardInputName = "<stdin>";

// A file named on the command line that cannot be read; the message names it.
struct UnreadableInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct InputFile {
  std::string name;  // the path as given, or kStandardInputName for "-"
  std::string text;
};

// Reads `path` ("-": standard input to its end). `what` says what the file is for in
// the message ("scenario file"). Throws UnreadableInput.
// Reads at most `max_bytes` + 1 bytes: enough for a parser to tell an input that is too
// long, whatever its size (a device such as /dev/zero has none).
InputFile ReadInput(const std::string& path, const char* what,
                    uint64_t max_bytes = UINT64_MAX);

// Writes `text` to standard output and flushes it; false, with a message on standard
// error naming `what`, when it did not all get there (a full disk, a closed stream).
bool WriteToStandardOutput(const std::string& text, const char* what);

// Whether two paths name the same file (an existing file reached two ways, or the same
// path once made absolute).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace peisim
