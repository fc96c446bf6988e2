// The variable store behind the read-only variable PPI (the PPI face is in the PEI
// core): variables by UTF-16 name and vendor GUID, each a block of bytes. Names are
// kept in their ASCII form; set-up refuses names that are not printable ASCII, so a
// name the module asks for with other characters is never found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/platform/efi_types.h"

namespace sim {

inline constexpr uint32_t kMaxVariableName = 1024;  // UTF-16 units, terminator included

class VariableStore {
 public:
  // Adds or replaces a variable. Throws PlatformError for an empty, overlong or
  // non-printable name.
  void Set(const std::string& name, const pei::Guid& vendor, std::vector<uint8_t> data);
  // The data of the variable, or null when there is none of that name and vendor.
  const std::vector<uint8_t>* Find(const std::string& name, const pei::Guid& vendor) const;

 private:
  struct Variable {
    std::string name;
    pei::Guid vendor;
    std::vector<uint8_t> data;
  };
  std::vector<Variable> variables_;  // in the order first set
};

}  // namespace sim
