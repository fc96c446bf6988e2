#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sim/lineage.h"
#include "sim/sweep.h"
#include "sim/sweep_file.h"
#include "tools/commands.h"

namespace peisim {

int RunCommand(const Command& command) {
  try {
    return command.run();
  } catch (const sim::ScenarioError& e) {
    std::cerr << e.what() << "\n";
  } catch (const UnreadableInput& e) {
    std::cerr << e.what() << "\n";
  } catch (const sim::SweepFileError& e) {
    std::cerr << e.what() << "\n";
  } catch (const sim::SweepError& e) {
    std::cerr << "peisim " << command.app->get_name() << ": " << e.what() << "\n";
  } catch (const sim::LineageError& e) {
    std::cerr << "peisim " << command.app->get_name() << ": " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "peisim: " << e.what() << "\n";
    return kExitFailure;
  }
  return kExitBadInput;
}

std::string ReadInputFile(const std::string& path, const char* what) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw UnreadableInput(path + ": cannot read the " + what + " (it is a directory)");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw UnreadableInput(path + ": cannot read the " + what + " (" + std::strerror(errno) + ")");
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw UnreadableInput(path + ": cannot read the " + what);
  return text.str();
}

sim::Scenario LoadScenario(const std::string& path) {
  if (path.empty()) {
    return sim::ParseScenario(sim::ReferenceScenarioText(), sim::kReferenceScenarioName);
  }
  return sim::ParseScenario(ReadInputFile(path, "scenario file"), path);
}

bool WriteOutput(const std::string& path, const std::string& text, const char* what) {
  errno = 0;
  if (path.empty()) {
    std::cout << text;
    std::cout.flush();
    if (std::cout) return true;
    std::cerr << "peisim: cannot write the " << what << " to standard output ("
              << (errno != 0 ? std::strerror(errno) : "write failed") << ")\n";
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  out.close();
  if (out) return true;
  std::cerr << "peisim: cannot write the " << what << " to " << path << " ("
            << (errno != 0 ? std::strerror(errno) : "write failed") << ")\n";
  return false;
}

}  // namespace peisim
