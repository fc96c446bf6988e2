// Device models of the simulated platform.
//
// A `Device` claims memory-mapped ranges and/or I/O port ranges and answers accesses
// to them; a `PciFunction` is one function's 4 KiB configuration space, reached
// through the configuration windows at 0xC0000000 (segment 0) and 0xD0000000
// (segment 1). Both are usually built on a `RegisterBank`: bytes with a reset value,
// a write mask per byte and, where the hardware does something, hooks on registers.
//
// Models are added with `Platform::AddDevice` / `Platform::AddPciFunction`; the
// platform calls `Attach` once, so a model can reach the event log, other devices or
// the sideband bridge (to receive sideband messages for its port). Ranges of two
// devices never overlap; the platform refuses a device that would overlap another
// claim, and a plain `mmio` word inside a claimed range.
//
// Snapshots (Platform::Snapshot / Restore): `SaveState` copies what a run can change in
// a model and `RestoreState` puts it back, so that one configured platform serves many
// runs. A PCI function's configuration space is saved by the base class; a model with
// state of its own extends both.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "module/platform/machine.h"

namespace sim {

class Platform;

inline constexpr uint64_t AllOnes(pei::Width w) {
  return w == pei::Width::k64 ? ~0ull : (1ull << (8 * static_cast<unsigned>(w))) - 1;
}

// Bytes with per-byte write masks; registers may add hooks. An access of any width
// at any offset works byte-wise; hooks run for every defined register the access
// overlaps. Offsets outside the bank read all ones and ignore writes.
class RegisterBank {
 public:
  // `current` is the register's stored value; the hook returns what the read sees.
  using ReadHook = std::function<uint32_t(uint32_t current)>;
  // `old_value` before the write, `merged` after applying the write mask; returns the
  // value to store.
  using WriteHook = std::function<uint32_t(uint32_t old_value, uint32_t merged)>;

  explicit RegisterBank(uint32_t size, uint8_t fill = 0);

  // Declares a register of 1, 2 or 4 bytes: its reset value (stored now), its write
  // mask (bits a write may change) and optional hooks.
  void Define(uint32_t offset, pei::Width width, uint32_t reset, uint32_t write_mask,
              WriteHook on_write = {}, ReadHook on_read = {});

  uint64_t Read(uint32_t offset, pei::Width w);
  void Write(uint32_t offset, pei::Width w, uint64_t value);

  // Direct access without masks or hooks (set-up, inspection, the model itself).
  uint32_t Peek(uint32_t offset, pei::Width w) const;
  void Poke(uint32_t offset, pei::Width w, uint32_t value);
  void PokeBytes(uint32_t offset, const std::vector<uint8_t>& bytes);
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Puts back bytes taken from bytes() (a snapshot); a vector of another size is ignored.
  void SetBytes(const std::vector<uint8_t>& bytes) {
    if (bytes.size() == bytes_.size()) bytes_ = bytes;
  }

 private:
  struct Register {
    pei::Width width;
    WriteHook on_write;
    ReadHook on_read;
  };
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> masks_;
  std::map<uint32_t, Register> registers_;  // by offset
};

// What a run changed in a model, as SaveState copied it.
class DeviceState {
 public:
  virtual ~DeviceState() = default;
};
template <typename T>
struct DeviceStateOf : DeviceState {
  explicit DeviceStateOf(T v) : value(std::move(v)) {}
  T value;
};

struct MmioRange {
  uint32_t base = 0;
  uint32_t size = 0;
  bool Contains(uint32_t a) const { return a - base < size; }
};

struct IoRange {
  uint16_t base = 0;
  uint16_t size = 0;
  bool Contains(uint16_t p) const { return static_cast<uint16_t>(p - base) < size; }
};

// A memory-mapped and/or port-mapped device. Addresses handed to the handlers are
// absolute. The default handlers read all ones and ignore writes.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  virtual std::vector<MmioRange> MmioRanges() const { return {}; }
  virtual std::vector<IoRange> IoRanges() const { return {}; }
  virtual uint64_t MmioRead(uint32_t address, pei::Width w) { return AllOnes(w); }
  virtual void MmioWrite(uint32_t address, pei::Width w, uint64_t value) {}
  virtual uint32_t IoRead(uint16_t port, pei::Width w) {
    return static_cast<uint32_t>(AllOnes(w));
  }
  virtual void IoWrite(uint16_t port, pei::Width w, uint32_t value) {}
  // Called once when the device joins the platform.
  virtual void Attach(Platform& platform) {}
  // A copy of what a run can change in the model (null: nothing), and back. The
  // defaults are for a model that no run changes.
  virtual std::unique_ptr<DeviceState> SaveState() { return nullptr; }
  virtual void RestoreState(const DeviceState& state) {}
};

// Segment, bus, device, function.
struct PciLocation {
  uint16_t segment = 0;
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;

  uint32_t Key() const {
    return static_cast<uint32_t>(segment) << 16 | bus << 8 | (device & 0x1F) << 3 |
           (function & 7);
  }
  std::string ToString() const;  // "0:31.1" (segment shown only when nonzero: "1:0:2.0")
  friend bool operator==(PciLocation a, PciLocation b) { return a.Key() == b.Key(); }
};

// One PCI function: a 4 KiB configuration space, all bytes writable unless the model
// says otherwise. Absent functions (no model) read all ones; that is the platform's
// job, not this class's.
class PciFunction {
 public:
  explicit PciFunction(PciLocation location) : location_(location), config_(0x1000) {}
  virtual ~PciFunction() = default;

  PciLocation location() const { return location_; }
  RegisterBank& config() { return config_; }
  const RegisterBank& config() const { return config_; }

  virtual uint64_t ConfigRead(uint32_t offset, pei::Width w) { return config_.Read(offset, w); }
  virtual void ConfigWrite(uint32_t offset, pei::Width w, uint64_t value) {
    config_.Write(offset, w, value);
  }
  virtual void Attach(Platform& platform) {}
  // The configuration bytes; a model with state of its own extends both.
  virtual std::unique_ptr<DeviceState> SaveState() {
    return std::make_unique<DeviceStateOf<std::vector<uint8_t>>>(config_.bytes());
  }
  virtual void RestoreState(const DeviceState& state) {
    config_.SetBytes(static_cast<const DeviceStateOf<std::vector<uint8_t>>&>(state).value);
  }

 private:
  PciLocation location_;
  RegisterBank config_;
};

}  // namespace sim
