#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "sim/lineage.h"
#include "sim/sweep.h"
#include "sim/sweep_file.h"
#include "tools/commands.h"

namespace peisim {

int RunCommand(const Command& command) {
  const std::string name = "peisim " + command.app->get_name() + ": ";
  try {
    return command.run();
  } catch (const sim::ScenarioError& e) {
    std::cerr << e.what() << "\n";
  } catch (const UnreadableInput& e) {
    std::cerr << e.what() << "\n";
  } catch (const sim::SweepFileError& e) {
    std::cerr << e.what() << "\n";
  } catch (const sim::SweepError& e) {
    std::cerr << name << e.what() << "\n";
  } catch (const sim::LineageError& e) {
    std::cerr << name << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "peisim: " << e.what() << "\n";
    return kExitFailure;
  }
  return kExitTrouble;
}

sim::Scenario LoadScenario(const std::string& path) {
  if (path.empty()) {
    return sim::ParseScenario(sim::ReferenceScenarioText(), sim::kReferenceScenarioName);
  }
  const InputFile input = ReadInput(path, "scenario file");
  return sim::ParseScenario(input.text, input.name);
}

bool WriteFile(const std::string& path, const std::string& text, const char* what) {
  errno = 0;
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
