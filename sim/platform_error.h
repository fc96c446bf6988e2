// The error of a set-up conflict or a misuse of the platform API, shared by the parts
// of the platform. The message says what is wrong (configure.cc adds the scenario
// location).
#pragma once

#include <stdexcept>
#include <string>

namespace sim {

class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sim
