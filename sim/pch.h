// The PCH functions that `pch:` brings: the LPC/eSPI function 0:31.0 (its device id
// tells the series) and the sideband bridge 0:31.1.
//
// The bridge's configuration space is a register bank: identity (read-only), then the
// message registers (address 0xD0, data 0xD4, status/command 0xD8, routing 0xDA,
// extended address 0xDC). Setting the start bit (0xD8 bit 0) sends the message: it is
// logged, handed to the port model registered for its port id (if any), and the busy
// bit then reads set for `busy_polls` reads of 0xD8 before it clears with the response
// status in bits 1-2.
// A port without a model is logged as such and answered with the configured response.
// Port models (GPIO communities and the like) register with `RegisterPort`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "sim/device.h"

namespace sim {

inline constexpr uint16_t kPchDeviceIdSeriesA = 0x4380;
inline constexpr uint16_t kPchDeviceIdSeriesB = 0xA080;
inline constexpr uint16_t kPchDeviceIdNone = 0x0000;
inline constexpr uint16_t kPchVendorId = 0x8086;

struct SidebandMessage {
  uint8_t port = 0;
  uint64_t offset = 0;  // 48 bits: 0xD0 bits 0-15, 0xDC bits 16-47
  uint8_t opcode = 0;
  bool posted = false;  // 0xD8 bit 7
  uint16_t routing = 0;
  uint32_t data = 0;  // written data; a read's model stores its result here
};

struct SidebandConfig {
  uint32_t busy_polls = 0;              // reads of 0xD8 showing busy after each start
  uint32_t initial_busy_polls = 0;      // reads showing busy before the first message
  std::map<uint8_t, uint8_t> response;  // port id -> response status (0..3); wins over models
  uint8_t default_response = 0;         // ports neither listed nor modelled
};

class SidebandBridge : public PciFunction {
 public:
  // Handles one message for its port; returns the response status (0..3).
  using PortModel = std::function<uint8_t(SidebandMessage& message)>;

  SidebandBridge();

  void Configure(const SidebandConfig& config);
  const SidebandConfig& config() const { return config_; }
  void RegisterPort(uint8_t port, PortModel model) { ports_[port] = std::move(model); }
  uint32_t messages_sent() const { return messages_; }

  void Attach(Platform& platform) override { platform_ = &platform; }
  std::unique_ptr<DeviceState> SaveState() override;
  void RestoreState(const DeviceState& state) override;

 private:
  void Send();

  Platform* platform_ = nullptr;
  SidebandConfig config_;
  std::map<uint8_t, PortModel> ports_;
  uint32_t busy_left_ = 0;
  uint32_t messages_ = 0;
};

// 0:31.0 with the given device id.
class PchLpcFunction : public PciFunction {
 public:
  explicit PchLpcFunction(uint16_t device_id);
};

}  // namespace sim
