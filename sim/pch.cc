/*
 * Models two PCI functions as register banks, one of which turns a write to its status register
 * into a sideband message. The write hook calls Send, which decodes the message from the
 * registers, picks a response and puts the result back into them. The read hook then counts down
 * the busy polls, and a new message can start only once that count is zero. The register layouts
 * are static and shared, while values belonging to one instance are poked in afterwards.
 */
#include "sim/pch.h"

#include "sim/platform.h"

namespace sim {
namespace {

constexpr uint32_t kSbAddress = 0xD0;
constexpr uint32_t kSbData = 0xD4;
constexpr uint32_t kSbStatusCommand = 0xD8;
constexpr uint32_t kSbRouting = 0xDA;
constexpr uint32_t kSbExtendedAddress = 0xDC;
constexpr uint16_t kBusy = 0x0001;
constexpr uint16_t kResponseBits = 0x0006;
constexpr uint16_t kPosted = 0x0080;
constexpr uint16_t kSidebandDeviceId = 0x438F;

// Opcodes whose successful answer from a port model is copied back into the data register.
bool IsReadOpcode(uint8_t op) { return op == 0x00 || op == 0x04 || op == 0x06; }

enum : uint16_t { kStatusHook = 1 };

// The bridge's configuration space: identity, and the message registers.
const RegisterLayout& BridgeLayout() {
  static const RegisterLayout layout = [] {
    RegisterLayout l(0x1000);
    l.Add(Register::At(0x00, pei::Width::k16).Reset(kPchVendorId).ReadOnly());
    l.Add(Register::At(0x02, pei::Width::k16).Reset(kSidebandDeviceId).ReadOnly());
    l.Add(Register::At(kSbAddress, pei::Width::k32));
    l.Add(Register::At(kSbData, pei::Width::k32));
    // Bit 0 busy (reads) and start (writes), bits 1-2 the response, which only the
    // bridge sets, bit 7 posted, bits 8-15 the opcode.
    l.Add(Register::At(kSbStatusCommand, pei::Width::k16)
              .WriteMask(0xFFFF & ~kResponseBits)
              .Hook(kStatusHook));
    l.Add(Register::At(kSbRouting, pei::Width::k16));
    l.Add(Register::At(kSbExtendedAddress, pei::Width::k32));
    return l;
  }();
  return layout;
}

// 0:31.0: identity only; the device id is the part's own.
const RegisterLayout& LpcLayout() {
  static const RegisterLayout layout = [] {
    RegisterLayout l(0x1000);
    l.Add(Register::At(0x00, pei::Width::k16).Reset(kPchVendorId).ReadOnly());
    // No reset value here, since the layout is shared; the constructor pokes in the id.
    l.Add(Register::At(0x02, pei::Width::k16).ReadOnly());
    l.Add(Register::At(0x0A, pei::Width::k16).Reset(0x0601).ReadOnly());  // ISA bridge
    l.Add(Register::At(0x0E, pei::Width::k8).Reset(0x80).ReadOnly());     // multi-function
    return l;
  }();
  return layout;
}

}  // namespace

SidebandBridge::SidebandBridge() : PciFunction(PciLocation{0, 0, 31, 1}, BridgeLayout()) {
  // The base class is named because this class's own config() returns the SidebandConfig instead.
  // Both hooks capture `this`, so the bridge must stay at its address while they are bound.
  PciFunction::config().Bind(
      kStatusHook,
      [this](const RegisterWrite& w) -> uint32_t {
        // The busy bit is kept in busy_left_, never stored; setting it starts a message
        // unless one is still under way.
        const bool start = (w.value & kBusy) != 0 && busy_left_ == 0;
        const uint32_t stored = w.value & ~uint32_t{kBusy};
        if (!start) return stored;
        // Send reads the command back from the register, so the new value has to be there first.
        PciFunction::config().Poke(kSbStatusCommand, pei::Width::k16, stored);
        Send();
        // Send has by now merged the response into the register; returning `stored` would lose it.
        return PciFunction::config().Peek(kSbStatusCommand, pei::Width::k16);
      },
      [this](const Register&, uint32_t current) -> uint32_t {
        // The count drops on each read: with 2 polls left, two reads show busy and the third does
        // not.
        if (busy_left_ == 0) return current;
        --busy_left_;
        return current | kBusy;
      });
}

void SidebandBridge::Configure(const SidebandConfig& config) {
  config_ = config;
  // The initial busy count applies only before the first message; configuring later clears any
  // busy polls still left.
  busy_left_ = messages_ == 0 ? config.initial_busy_polls : 0;
}

void SidebandBridge::Send() {
  // With 0xAB001234 here and 0x1 in the extended address, the port is 0xAB and the offset 0x11234.
  // Bits 16-23 are not used. The extended part is widened before the shift so that its upper bits
  // survive.
  const uint32_t address = PciFunction::config().Peek(kSbAddress, pei::Width::k32);
  const uint16_t command =
      static_cast<uint16_t>(PciFunction::config().Peek(kSbStatusCommand, pei::Width::k16));
  SidebandMessage m;
  m.port = static_cast<uint8_t>(address >> 24);
  m.offset = (address & 0xFFFF) |
             static_cast<uint64_t>(PciFunction::config().Peek(kSbExtendedAddress, pei::Width::k32))
                 << 16;
  m.opcode = static_cast<uint8_t>(command >> 8);
  m.posted = (command & kPosted) != 0;
  m.routing = static_cast<uint16_t>(PciFunction::config().Peek(kSbRouting, pei::Width::k16));
  m.data = PciFunction::config().Peek(kSbData, pei::Width::k32);
  ++messages_;

  uint8_t response = config_.default_response;
  const char* answered_by = "none";
  auto listed = config_.response.find(m.port);
  auto model = ports_.find(m.port);
  // A configured response is checked first, and the port's model is then not called at all, so it
  // neither sees the message nor supplies data.
  if (listed != config_.response.end()) {
    response = listed->second;
    answered_by = "configured";
  } else if (model != ports_.end()) {
    response = model->second(m);
    answered_by = "model";
  }
  // Keeps the response within its two-bit field, whatever the configuration or model returned.
  response &= 3;
  // Only a model can have produced read data; in other cases the data register keeps what was
  // written. The std::string makes this a comparison of text, not of pointers.
  if (response == 0 && IsReadOpcode(m.opcode) && answered_by == std::string("model")) {
    PciFunction::config().Poke(kSbData, pei::Width::k32, m.data);
  }
  // Opcode and posted bit are kept: command 0x0680 with response 2 becomes 0x0684.
  const uint16_t status =
      static_cast<uint16_t>((command & ~(kResponseBits | kBusy)) | response << 1);
  PciFunction::config().Poke(kSbStatusCommand, pei::Width::k16, status);
  busy_left_ = config_.busy_polls;
  // Without an attached platform the message is still handled, just not logged. The data logged is
  // the value after the model ran, so a read shows its result.
  if (platform_ != nullptr) {
    platform_->log()
        .Add("sideband")
        .Hex("port", m.port)
        .Hex("offset", m.offset)
        .Hex("opcode", m.opcode)
        .Bool("posted", m.posted)
        .Hex("routing", m.routing)
        .Hex("data", m.data)
        .Dec("response", response)
        .Text("answered_by", answered_by);
  }
}

namespace {
// Holds the registers and both counters; the configuration and the registered port models are not
// part of a snapshot.
struct BridgeState : DeviceState {
  std::unique_ptr<DeviceState> config;
  uint32_t busy_left = 0;
  uint32_t messages = 0;
};
}  // namespace

std::unique_ptr<DeviceState> SidebandBridge::SaveState() {
  auto s = std::make_unique<BridgeState>();
  s->config = PciFunction::SaveState();
  s->busy_left = busy_left_;
  s->messages = messages_;
  return s;
}

void SidebandBridge::RestoreState(const DeviceState& state) {
  // The cast is unchecked, so the state must come from this class's SaveState.
  const auto& s = static_cast<const BridgeState&>(state);
  PciFunction::RestoreState(*s.config);
  busy_left_ = s.busy_left;
  messages_ = s.messages;
}

PchLpcFunction::PchLpcFunction(uint16_t device_id)
    : PciFunction(PciLocation{0, 0, 31, 0}, LpcLayout()) {
  // Poked because the register is read-only in the layout.
  config().Poke(0x02, pei::Width::k16, device_id);
}

}  // namespace sim
