// The trace hub's software-trace channel window at 0xFE1E0000 and a decoder that
// reassembles the SyS-T messages the module writes into it.
//
// The window holds 64 bytes of channel registers per channel, 128 channels per master:
// data at 0x00 (8, 16 or 32 bits), timestamped data at 0x10, marked timestamped data at
// 0x18 and the flag at 0x30. A message is: a timestamped 32-bit header; the 16-byte
// origin GUID as four 32-bit data writes when header bits 16-23 are all ones; a 32-bit
// counter when header bit 7 is set; a 16-bit length when bit 9 is set; the payload;
// the flag. With a length the payload must come as 32-bit writes while four or more
// bytes remain, then one 16-bit write for two or three, then one 8-bit write for one,
// and exactly `length` bytes; without one, whatever data arrives up to the flag is
// the payload.
//
// The four channel registers are one register layout, shared by every decoder and
// repeated for every channel: each has a hook (header, data, flag), and a write that
// covers none of them is a stray. `TraceDecoder` keeps one open message per channel.
// Anything that breaks the sequence (data before a header, a header before the flag, a
// field of the wrong width, a payload longer or shorter than its length, a write to an
// offset without a register) is noted in the message's `errors`; nothing is refused.
// Each message ends with its flag (or with the next header, as incomplete) and is then
// kept in order. The window model logs every ended message as a "trace_message"
// event-log entry, from which the report builds its `trace` section; the gate
// registers at 0xFE100000 and 0xFE1000E8 are plain `mmio` words, not part of this
// model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "module/platform/efi_types.h"
#include "sim/device.h"

namespace sim {

inline constexpr uint32_t kTraceWindowBase = 0xFE1E0000;
// 256 masters of 128 channels, and the channels 128-255 that the address formula
// reaches past the last master's block.
inline constexpr uint32_t kTraceWindowSize = (256 * 128 + 128) * 64;
inline constexpr uint32_t kTraceChannelBytes = 64;
inline constexpr uint32_t kTraceMaxPayload = 0x10000;

struct TraceMessage {
  uint32_t channel_address = 0;  // absolute address of the channel's registers
  uint32_t master = 0;
  uint32_t channel = 0;
  bool has_header = false;  // false for data that arrived without a header
  uint32_t header = 0;
  bool marked = false;     // header through the marked timestamped register
  uint64_t timestamp = 0;  // virtual time of the header write
  std::optional<pei::Guid> guid;
  std::optional<uint32_t> counter;
  std::optional<uint16_t> length;
  std::vector<uint8_t> payload;
  bool complete = false;  // ended by its flag
  std::vector<std::string> errors;

  // The payload as text: up to the first NUL when the message has no length; bytes
  // outside printable ASCII other than \n, \r and \t are shown as \xNN.
  std::string Text() const;
};

class TraceDecoder {
 public:
  TraceDecoder();
  TraceDecoder(const TraceDecoder&) = delete;
  TraceDecoder& operator=(const TraceDecoder&) = delete;

  // One channel-window write; `offset` from the window base.
  void Write(uint32_t offset, pei::Width width, uint64_t value, uint64_t timestamp);
  // Ended messages in the order they ended.
  const std::vector<TraceMessage>& messages() const { return messages_; }
  // Messages begun and not yet ended, by channel address.
  std::vector<TraceMessage> Open() const;
  // Called for each message as it ends (the window model logs it).
  void set_on_message(void (*fn)(void* context, const TraceMessage&), void* context) {
    on_message_ = fn;
    on_message_context_ = context;
  }
  // Snapshots: the messages begun and the number ended (later ones are dropped on
  // restore), and the channel registers.
  std::unique_ptr<DeviceState> SaveState();
  void RestoreState(const DeviceState& state);

 private:
  enum class Phase { kGuid, kCounter, kLength, kPayload };
  struct OpenMessage {
    TraceMessage message;
    Phase phase = Phase::kPayload;
    uint32_t guid_words = 0;
    uint8_t guid_bytes[16] = {};
  };

  void Header(uint32_t index, uint32_t channel_offset, pei::Width width, uint64_t value,
              uint64_t timestamp);
  void Data(uint32_t index, pei::Width width, uint64_t value);
  void Flag(uint32_t index);
  void Stray(uint32_t index, const std::string& error);
  void AfterField(OpenMessage& open);
  void End(uint32_t index, bool complete);
  TraceMessage Fresh(uint32_t index) const;
  struct Saved;

  // One channel's registers; the channel and time of the write being decoded.
  RegisterBank channel_registers_;
  uint32_t index_ = 0;
  uint64_t timestamp_ = 0;
  std::map<uint32_t, OpenMessage> open_;  // by channel index
  std::vector<TraceMessage> messages_;
  void (*on_message_)(void*, const TraceMessage&) = nullptr;
  void* on_message_context_ = nullptr;
};

class Platform;

// The channel window as a device: writes feed the decoder; reads return 0.
class TraceHubWindow : public Device {
 public:
  TraceHubWindow();
  std::string name() const override { return "trace_hub"; }
  std::vector<MmioRange> MmioRanges() const override {
    return {{kTraceWindowBase, kTraceWindowSize}};
  }
  uint64_t MmioRead(uint32_t address, pei::Width w) override { return 0; }
  void MmioWrite(uint32_t address, pei::Width w, uint64_t value) override;
  void Attach(Platform& platform) override { platform_ = &platform; }
  std::unique_ptr<DeviceState> SaveState() override { return decoder_.SaveState(); }
  void RestoreState(const DeviceState& state) override { decoder_.RestoreState(state); }

  const TraceDecoder& decoder() const { return decoder_; }

 private:
  static void Log(void* self, const TraceMessage& message);
  Platform* platform_ = nullptr;
  TraceDecoder decoder_;
};

}  // namespace sim
