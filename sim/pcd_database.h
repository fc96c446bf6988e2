// The PCD database: the platform's configuration values, by token number and by token
// space and number, as the two PCD PPIs serve them (the PPI faces are in the PEI core).
//
// A value may be given by set-up and read or written by the module at any of the
// widths the PPIs offer: a read sees the stored value cut to its width (a boolean
// read: 1 for any nonzero value); a write stores the value cut to its width and takes
// the width as the PCD's own. Tokens never set read 0. Entries are kept sorted, so
// inspection lists them by token (and space).
#pragma once

#include <cstdint>
#include <vector>

#include "module/platform/efi_types.h"

namespace sim {

struct PcdView {
  uint32_t token = 0;
  uint64_t value = 0;
  bool is_bool = false;
  bool given = false;  // set up before the run
  bool set = false;    // written by the module
};
struct PcdExView {
  pei::Guid space{};
  uint32_t token = 0;
  uint64_t value = 0;
  bool is_bool = false;
  bool given = false;
  bool set = false;
};

class PcdDatabase {
 public:
  // Set-up: a value present before the run (a boolean as 0 or 1).
  void Give(uint32_t token, uint64_t value, bool is_bool);
  void GiveEx(const pei::Guid& space, uint32_t token, uint64_t value, bool is_bool);

  // The module's accesses; `bytes` is 1, 2, 4 or 8. Set returns the value stored.
  uint64_t Get(uint32_t token, unsigned bytes, bool is_bool) const;
  uint64_t Set(uint32_t token, unsigned bytes, bool is_bool, uint64_t value);
  uint64_t GetEx(const pei::Guid& space, uint32_t token, unsigned bytes, bool is_bool) const;
  uint64_t SetEx(const pei::Guid& space, uint32_t token, unsigned bytes, bool is_bool,
                 uint64_t value);

  std::vector<PcdView> Pcds() const;
  std::vector<PcdExView> PcdExs() const;

 private:
  struct Value {
    uint64_t value = 0;
    bool is_bool = false;
    bool given = false;
    bool set = false;
  };
  struct Entry {
    uint32_t token;
    Value v;
  };
  struct ExEntry {
    pei::Guid space;
    uint32_t token;
    Value v;
  };
  Value* Find(uint32_t token, bool insert);
  const Value* Find(uint32_t token) const;
  Value* FindEx(const pei::Guid& space, uint32_t token, bool insert);
  const Value* FindEx(const pei::Guid& space, uint32_t token) const;

  std::vector<Entry> pcds_;      // sorted by token
  std::vector<ExEntry> pcd_ex_;  // sorted by space (byte order), then token
};

}  // namespace sim
