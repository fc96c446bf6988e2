/*
 * Decodes channel writes into messages. TraceDecoder::Write splits the window offset into a
 * channel index and a register offset, keeps the index and time in members, and passes the write
 * to a register bank whose hooks call Header, Data, Flag or Stray for that channel. Header and
 * Data step an open message through its phases, and End moves it to the finished list and calls
 * the listener. TraceHubWindow feeds the decoder from MMIO and, as that listener, turns each ended
 * message into a log entry.
 */
#include "sim/trace_hub.h"

#include <iterator>

#include "sim/format.h"
#include "sim/platform.h"

namespace sim {
namespace {

constexpr uint32_t kRegData = 0x00;
constexpr uint32_t kRegTimestamped = 0x10;
constexpr uint32_t kRegMarkedTimestamped = 0x18;
constexpr uint32_t kRegFlag = 0x30;
constexpr uint32_t kOriginBits = 0x00FF0000;
constexpr uint32_t kCounterBit = 1u << 7;
constexpr uint32_t kLengthBit = 1u << 9;
constexpr size_t kMaxErrors = 16;

uint32_t Bits(pei::Width w) { return 8 * static_cast<uint32_t>(w); }

enum : uint16_t { kHeaderHook = 1, kDataHook, kFlagHook };

// One channel's registers, all write-only: what a write does is the message.
const RegisterLayout& ChannelLayout() {
  static const RegisterLayout layout = [] {
    RegisterLayout l(kTraceChannelBytes, 0, RegisterLayout::Unclaimed::kIgnored);
    l.Add(Register::At(kRegData, pei::Width::k32).ReadOnly().Hook(kDataHook));
    l.Add(Register::At(kRegTimestamped, pei::Width::k32).ReadOnly().Hook(kHeaderHook));
    l.Add(Register::At(kRegMarkedTimestamped, pei::Width::k32).ReadOnly().Hook(kHeaderHook));
    l.Add(Register::At(kRegFlag, pei::Width::k32).ReadOnly().Hook(kFlagHook));
    return l;
  }();
  return layout;
}

// Keeps at most 17 entries: 16 errors and one closing notice. Later errors are dropped, so a long
// run of bad writes cannot grow the list.
void AddError(TraceMessage& m, const std::string& error) {
  if (m.errors.size() < kMaxErrors) {
    m.errors.push_back(error);
  } else if (m.errors.size() == kMaxErrors) {
    m.errors.push_back("further errors not shown");
  }
}

}  // namespace

std::string TraceMessage::Text() const {
  std::string out;
  for (uint8_t c : payload) {
    // Tests whether a length is present, not its value. Bytes 41 00 42 give "A" without a length
    // and "A\x00B" with one.
    if (c == 0 && !length) break;
    if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t') {
      out += static_cast<char>(c);
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", c);
    }
  }
  return out;
}

// Index 130, for example, is master 1, channel 2, at 0xFE1E2080. The 128 channels past the last
// master's block come out as master 256.
TraceMessage TraceDecoder::Fresh(uint32_t index) const {
  TraceMessage m;
  m.channel_address = kTraceWindowBase + index * kTraceChannelBytes;
  m.master = index / 128;
  m.channel = index % 128;
  return m;
}

// Open messages are copied whole because they can still change. Ended ones are only appended, so
// their count is enough to cut the list back.
struct TraceDecoder::Saved : DeviceState {
  std::map<uint32_t, OpenMessage> open;
  size_t ended = 0;
};

std::unique_ptr<DeviceState> TraceDecoder::SaveState() {
  auto s = std::make_unique<Saved>();
  s->open = open_;
  s->ended = messages_.size();
  channel_registers_.Save();
  return s;
}

void TraceDecoder::RestoreState(const DeviceState& state) {
  // The state must come from this class's SaveState, as the cast is unchecked. Restoring can drop
  // ended messages but not bring any back, so it suits a decoder that has moved on since the
  // snapshot.
  const auto& s = static_cast<const Saved&>(state);
  if (!open_.empty() || !s.open.empty()) open_ = s.open;
  if (messages_.size() > s.ended) {
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(s.ended), messages_.end());
  }
  channel_registers_.Restore();
}

std::vector<TraceMessage> TraceDecoder::Open() const {
  std::vector<TraceMessage> out;
  for (const auto& entry : open_) out.push_back(entry.second.message);
  return out;
}

// The hooks capture `this`, so the decoder has to stay at one address.
TraceDecoder::TraceDecoder() : channel_registers_(ChannelLayout()) {
  // A channel register takes the whole access, whatever its width.
  channel_registers_.Bind(kHeaderHook, [this](const RegisterWrite& w) {
    Header(index_, w.reg->offset, w.access_width, w.access_value, timestamp_);
    return w.value;
  });
  channel_registers_.Bind(kDataHook, [this](const RegisterWrite& w) {
    Data(index_, w.access_width, w.access_value);
    return w.value;
  });
  channel_registers_.Bind(kFlagHook, [this](const RegisterWrite& w) {
    Flag(index_);
    return w.value;
  });
  channel_registers_.OnUnclaimedWrite([this](uint32_t reg, pei::Width, uint64_t) {
    Stray(index_, "write to channel offset " + HexText(reg) + ", which has no register");
  });
}

void TraceDecoder::Write(uint32_t offset, pei::Width width, uint64_t value, uint64_t timestamp) {
  if (offset >= kTraceWindowSize) return;
  // Both members must be set before the bank is written, since the hooks read them during that
  // call. Offset 0x2098 gives index 130 and register 0x18.
  index_ = offset / kTraceChannelBytes;
  timestamp_ = timestamp;
  channel_registers_.Write(offset % kTraceChannelBytes, width, value);
}

void TraceDecoder::Header(uint32_t index, uint32_t reg, pei::Width width, uint64_t value,
                          uint64_t timestamp) {
  auto it = open_.find(index);
  if (it != open_.end()) {
    // The error has to be added before End, which moves the message out of the map.
    AddError(it->second.message, "next header arrived before this message's flag");
    End(index, false);
  }
  OpenMessage& open = open_[index];
  open.message = Fresh(index);
  TraceMessage& m = open.message;
  m.has_header = true;
  m.header = static_cast<uint32_t>(value);
  m.marked = reg == kRegMarkedTimestamped;
  m.timestamp = timestamp;
  if (width != pei::Width::k32) {
    AddError(m, "header written as " + std::to_string(Bits(width)) + "-bit timestamped data");
  }
  // With a GUID announced, AfterField waits until Data has the fourth word. Header 0x00FF0200
  // expects a GUID, no counter, a length, then the payload.
  open.phase = (m.header & kOriginBits) == kOriginBits ? Phase::kGuid : Phase::kCounter;
  if (open.phase == Phase::kCounter) AfterField(open);
}

// Moves past the fields the header does not announce, starting at the current phase.
void TraceDecoder::AfterField(OpenMessage& open) {
  const uint32_t h = open.message.header;
  // The tests run in field order, so one call can skip both the counter and the length.
  if (open.phase == Phase::kCounter && (h & kCounterBit) == 0) open.phase = Phase::kLength;
  if (open.phase == Phase::kLength && (h & kLengthBit) == 0) open.phase = Phase::kPayload;
}

void TraceDecoder::Data(uint32_t index, pei::Width width, uint64_t value) {
  auto it = open_.find(index);
  // Data without a header opens a message straight in the payload phase, and later data on the
  // channel joins it until a flag or header ends it.
  if (it == open_.end()) {
    OpenMessage& open = open_[index];
    open.message = Fresh(index);
    open.phase = Phase::kPayload;
    AddError(open.message, "data written before any header");
    it = open_.find(index);
  }
  OpenMessage& open = it->second;
  TraceMessage& m = open.message;
  const uint32_t bytes = static_cast<uint32_t>(width);
  switch (open.phase) {
    case Phase::kGuid:
      if (width != pei::Width::k32) {
        AddError(m, "origin GUID word " + std::to_string(open.guid_words) + " written as " +
                        std::to_string(Bits(width)) + "-bit data");
      }
      // Each write fills a whole four-byte slot, so a narrow one does not shift the words after
      // it: a 16-bit 0x1234 is stored as 34 12 00 00.
      for (uint32_t i = 0; i < 4; ++i) {
        open.guid_bytes[4 * open.guid_words + i] =
            i < bytes ? static_cast<uint8_t>(value >> (8 * i)) : 0;
      }
      if (++open.guid_words == 4) {
        const uint8_t* b = open.guid_bytes;
        pei::Guid g{};
        // The top byte is widened to unsigned before the shift, because 0x80 or more shifted by 24
        // would reach the sign bit of an int. Bytes 78 56 34 12 give 0x12345678.
        g.data1 = static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | uint32_t{b[3]} << 24;
        g.data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
        g.data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
        for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
        m.guid = g;
        open.phase = Phase::kCounter;
        AfterField(open);
      }
      return;
    case Phase::kCounter:
      if (width != pei::Width::k32) {
        AddError(m, "counter written as " + std::to_string(Bits(width)) + "-bit data");
      }
      // A counter or length of the wrong width is still taken, cut to its field's size, and the
      // phase moves on.
      m.counter = static_cast<uint32_t>(value);
      open.phase = Phase::kLength;
      AfterField(open);
      return;
    case Phase::kLength:
      if (width != pei::Width::k16) {
        AddError(m, "length written as " + std::to_string(Bits(width)) + "-bit data");
      }
      m.length = static_cast<uint16_t>(value);
      open.phase = Phase::kPayload;
      return;
    case Phase::kPayload:
      break;
  }
  if (m.length) {
    const uint32_t have = static_cast<uint32_t>(m.payload.size());
    // An oversized write can take the payload past its length, so the comparison keeps the
    // subtraction from wrapping. With length 7 and 4 bytes stored, 3 are left and a 2-byte write
    // is due.
    const uint32_t left = have < *m.length ? *m.length - have : 0;
    const uint32_t due = left >= 4 ? 4 : left >= 2 ? 2 : left;
    if (left == 0) {
      AddError(m, "payload longer than its length of " + std::to_string(*m.length) + " bytes");
    } else if (bytes != due) {
      AddError(m, "payload write of " + std::to_string(8 * bytes) + " bits where " +
                      std::to_string(8 * due) + " were due (" + std::to_string(left) +
                      " bytes left)");
    }
  }
  // Bytes are stored lowest first, even after a length error. At the size limit, the part of a
  // write that still fits is kept.
  for (uint32_t i = 0; i < bytes; ++i) {
    if (m.payload.size() >= kTraceMaxPayload) {
      AddError(m, "payload beyond " + std::to_string(kTraceMaxPayload) + " bytes dropped");
      return;
    }
    m.payload.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

void TraceDecoder::Flag(uint32_t index) {
  auto it = open_.find(index);
  if (it == open_.end()) {
    OpenMessage& open = open_[index];
    open.message = Fresh(index);
    AddError(open.message, "flag without a message");
    End(index, true);
    return;
  }
  OpenMessage& open = it->second;
  TraceMessage& m = open.message;
  // Indexed by the numeric value of Phase, so the order must match that enum. kPayload has no name
  // here and is excluded by the test below.
  static const char* const kFieldNames[] = {"origin GUID", "counter", "length"};
  if (open.phase != Phase::kPayload) {
    AddError(m,
             std::string("message ended before its ") + kFieldNames[static_cast<int>(open.phase)]);
  } else if (m.length && m.payload.size() < *m.length) {
    AddError(m, "message ended after " + std::to_string(m.payload.size()) + " of its " +
                    std::to_string(*m.length) + " payload bytes");
  }
  // Complete means that the flag arrived; the message may still carry errors.
  End(index, true);
}

void TraceDecoder::Stray(uint32_t index, const std::string& error) {
  auto it = open_.find(index);
  if (it != open_.end()) {
    AddError(it->second.message, error);
    return;
  }
  // With nothing open, the stray becomes a message of its own and ends at once, so later data on
  // the channel does not attach to it.
  OpenMessage& open = open_[index];
  open.message = Fresh(index);
  AddError(open.message, error);
  End(index, false);
}

// Erasing the entry invalidates references to the open message, so callers must not use them
// afterwards. The listener runs last and gets a reference into messages_, which may dangle once
// another message is appended.
void TraceDecoder::End(uint32_t index, bool complete) {
  auto it = open_.find(index);
  if (it == open_.end()) return;
  it->second.message.complete = complete;
  messages_.push_back(std::move(it->second.message));
  open_.erase(it);
  if (on_message_) on_message_(on_message_context_, messages_.back());
}

TraceHubWindow::TraceHubWindow() { decoder_.set_on_message(&TraceHubWindow::Log, this); }

void TraceHubWindow::MmioWrite(uint32_t address, pei::Width w, uint64_t value) {
  // Until a platform is attached, the time is 0 and Log writes nothing, but the decoder still
  // collects messages.
  decoder_.Write(address - kTraceWindowBase, w, value, platform_ ? platform_->pm_timer_ticks() : 0);
}

void TraceHubWindow::Log(void* self, const TraceMessage& m) {
  Platform* platform = static_cast<TraceHubWindow*>(self)->platform_;
  if (platform == nullptr) return;
  LogEntry& e = platform->log().Add("trace_message");
  e.Hex("channel_address", m.channel_address).Dec("master", m.master).Dec("channel", m.channel);
  if (m.has_header)
    e.Hex("header", m.header).Bool("marked", m.marked).Dec("timestamp", m.timestamp);
  // Optional fields are logged by presence, so a counter of 0 appears while a missing one does
  // not.
  if (m.guid) e.Guid("guid", *m.guid);
  if (m.counter) e.Hex("counter", *m.counter);
  if (m.length) e.Dec("length", *m.length);
  e.Text("text", m.Text()).Bool("complete", m.complete);
  std::string errors;
  for (const std::string& err : m.errors) errors += (errors.empty() ? "" : "; ") + err;
  if (!errors.empty()) e.Text("errors", errors);
}

}  // namespace sim
