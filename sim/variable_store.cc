#include "sim/variable_store.h"

#include "sim/platform_error.h"

namespace sim {

void VariableStore::Set(const std::string& name, const pei::Guid& vendor,
                        std::vector<uint8_t> data) {
  if (name.empty() || name.size() >= kMaxVariableName)
    throw PlatformError("variable name of " + std::to_string(name.size()) + " characters");
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) {
      throw PlatformError("variable " + name + ": the name is not printable ASCII");
    }
  }
  for (Variable& v : variables_) {
    if (v.name == name && v.vendor == vendor) {
      v.data = std::move(data);
      return;
    }
  }
  variables_.push_back({name, vendor, std::move(data)});
}

const std::vector<uint8_t>* VariableStore::Find(const std::string& name,
                                                const pei::Guid& vendor) const {
  for (const Variable& v : variables_) {
    if (v.name == name && v.vendor == vendor) return &v.data;
  }
  return nullptr;
}

}  // namespace sim
