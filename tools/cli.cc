/*
 * Moves whole texts between the command line and files or standard streams, and tells whether two
 * paths mean the same file. Input failures are thrown as UnreadableInput, while output failures
 * are printed to standard error and returned as false.
 */
#include "tools/cli.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace peisim {

namespace {

// At most `max_bytes` + 1 bytes of `in`.
std::string ReadBounded(std::istream& in, uint64_t max_bytes) {
  std::string text;
  char buffer[1 << 16];
  while (text.size() <= max_bytes) {
    in.read(buffer, sizeof buffer);
    // A short final read sets failbit but still delivers bytes, so the loop tests the count, not
    // the stream state.
    if (in.gcount() <= 0) break;
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return text;
}

}  // namespace

InputFile ReadInput(const std::string& path, const char* what, uint64_t max_bytes) {
  InputFile input;
  if (path == "-") {
    input.name = kStandardInputName;
    input.text = ReadBounded(std::cin, max_bytes);
    if (std::cin.bad()) {
      throw UnreadableInput(input.name + ": cannot read the " + what + " from standard input");
    }
    return input;
  }
  input.name = path;
  std::error_code ec;
  // Checked before opening, because opening a directory can succeed on some platforms and fail
  // only on reading. A missing path gives false here and is reported by the open below.
  if (std::filesystem::is_directory(path, ec)) {
    throw UnreadableInput(path + ": cannot read the " + what + " (it is a directory)");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw UnreadableInput(path + ": cannot read the " + what + " (" + std::strerror(errno) + ")");
  }
  input.text = ReadBounded(in, max_bytes);
  if (in.bad()) throw UnreadableInput(path + ": cannot read the " + what);
  return input;
}

bool WriteToStandardOutput(const std::string& text, const char* what) {
  // Cleared so that a stale error is not blamed for this write.
  errno = 0;
  std::cout << text;
  std::cout.flush();
  if (std::cout) return true;
  std::cerr << "peisim: cannot write the " << what << " to standard output ("
            << (errno != 0 ? std::strerror(errno) : "write failed") << ")\n";
  return false;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  // equivalent() fails if a path does not exist, so compare normalized paths, which may name a
  // file not yet created.
  const std::filesystem::path pa = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const std::filesystem::path pb = std::filesystem::weakly_canonical(b, ec);
  return !ec && pa == pb;
}

}  // namespace peisim
