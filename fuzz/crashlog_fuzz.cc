// Both crash-log collections over arbitrary device contents: the mailbox discovery
// value, the extended configuration space of 0:10.0 (its capability chain) and the
// record memory both devices show at the window (record table, record descriptors,
// region table, region offsets and sizes) come from the input. The collections must
// end, read nothing outside 0:10.0's 4 KiB configuration space, write nothing outside
// the memory they were given, describe only copies that lie inside pages the module
// allocated, and leave both windows closed.
//
// Input: bytes 0-7 the discovery value; byte 8 the busy polls of each mailbox command
// (bits 0-2) and the capability's BAR selector (bits 3-5); then up to 0xF00 bytes of
// configuration space from 0x100 (half of the rest), and the record memory (the other
// half), placed at window offset 0 for 0:20.2 and at 0x6000 for 0:10.0, so that it
// covers the control dword and the region table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "module/crashlog/crash_log.h"
#include "sim/crashlog.h"
#include "sim/platform.h"
#include "sim/scenario.h"

namespace {

bool InsidePages(const std::vector<sim::AllocationView>& allocations, uint64_t address,
                 uint32_t size) {
  for (const sim::AllocationView& a : allocations) {
    if (a.kind != sim::AllocationView::Kind::kPages) continue;
    if (address >= a.address && address + size <= uint64_t{a.address} + a.size) return true;
  }
  return false;
}

// A copy runs one loop of 32-bit reads whatever its length, and each read costs a log
// entry, so the sizes in `memory` are kept short: the format-1 record descriptors of
// the mailbox (at the table offset in bits 16-31 of `discovery`'s upper dword) state at
// most 0x3FF dwords, and the capability's region sizes (in the region table at window
// offset 0x6040, at 0x40 in `memory`) that pages could hold at most 0xFFF dwords.
// Region sizes a 32-bit byte count cannot hold stay as they are.
void KeepCopiesShort(uint64_t discovery, std::vector<uint8_t>& memory) {
  auto get = [&](size_t at) {
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= uint32_t{memory[at + b]} << (8 * b);
    return v;
  };
  auto put = [&](size_t at, uint32_t v) {
    for (int b = 0; b < 4; ++b) memory[at + b] = static_cast<uint8_t>(v >> (8 * b));
  };
  if (((discovery >> 2) & 3) == 1) {
    for (size_t at = (discovery >> 48) + 4; at + 4 <= memory.size(); at += 4) {
      const uint32_t descriptor = get(at);
      if ((descriptor >> 16) > 0x3FF) put(at, (descriptor & 0x03FFFFFF));
    }
  }
  for (size_t at = 0x44; at + 4 <= 0x58 && at + 4 <= memory.size(); at += 8) {
    const uint32_t dwords = get(at);
    if (dwords > 0xFFF && dwords < 0x40000000) put(at, dwords & 0xFFF);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9 || size > 0x2000) return 0;
  uint64_t discovery = 0;
  for (int i = 0; i < 8; ++i) discovery |= uint64_t{data[i]} << (8 * i);
  const size_t rest = size - 9;
  size_t config_bytes = rest / 2;
  if (config_bytes > 0xF00) config_bytes = 0xF00;
  const std::vector<uint8_t> config(data + 9, data + 9 + config_bytes);
  std::vector<uint8_t> memory(data + 9 + config_bytes, data + size);
  KeepCopiesShort(discovery, memory);

  sim::Scenario sc;
  sc.file = "fuzz";
  sim::Scenario::Mailbox mailbox;
  mailbox.discovery = discovery;
  mailbox.busy_polls = data[8] & 7;
  if (!memory.empty()) mailbox.memory.push_back({0, memory, {}, {}});
  sc.mailbox = mailbox;
  sim::Scenario::CrashLog crashlog;
  crashlog.bar = (data[8] >> 3) & 7;
  if (!memory.empty()) crashlog.memory.push_back({0x6000, memory, {}, {}});
  sc.crashlog = crashlog;

  sim::Platform p;
  sim::InstallCrashLog(sc, p);
  const sim::CrashLogModels models = sim::FindCrashLog(p);
  if (!config.empty()) models.capability_device->config().PokeBytes(0x100, config);
  // Invalid records each cost a list node: a bounded pool keeps a long table short.
  p.SetPoolFault(sim::CallFaultRule{0, 512});
  // At most eight record copies (each at most 64 KiB, as its 16-bit size allows).
  p.SetPagesFault(sim::CallFaultRule{0, 9});
  p.Boot();
  pei::CollectMailboxCrashLog(p.machine());
  pei::CollectCapabilityCrashLog(p.machine());

  for (const sim::LogEntry& e : p.log().entries()) {
    const std::string type = e.type;
    if (type == "unmapped_write") __builtin_trap();
    if (type == "pci_read" || type == "pci_write") {
      const std::string function = e.Text("function");
      if (function != "0:10.0" && function != "0:20.2") {
        fprintf(stderr, "%s %llx\n", function.c_str(), (unsigned long long)e.Number("offset"));
        __builtin_trap();
      }
      const uint64_t width = e.Text("width") == "8" ? 1 : e.Text("width") == "16" ? 2 : 4;
      if (e.Number("offset") + width > 0x1000) __builtin_trap();
    }
  }
  const std::vector<sim::AllocationView> allocations = p.Allocations();
  for (const sim::HobView& h : p.Hobs()) {
    if (!h.guid) continue;
    const bool mailbox_hob = *h.guid == pei::kMailboxCrashLogHobGuid;
    const bool capability_hob = *h.guid == pei::kCapabilityCrashLogHobGuid;
    if (!mailbox_hob && !capability_hob) continue;
    if (h.data.size() % 16 != 0) __builtin_trap();
    if (capability_hob && h.data.size() != 48) __builtin_trap();
    for (size_t i = 0; i < h.data.size(); i += 16) {
      uint64_t address = 0;
      uint32_t bytes = 0;
      for (int b = 0; b < 8; ++b) address |= uint64_t{h.data[i + b]} << (8 * b);
      for (int b = 0; b < 4; ++b) bytes |= uint32_t{h.data[i + 8 + b]} << (8 * b);
      if (bytes == 0 ? address != 0 : !InsidePages(allocations, address, bytes)) __builtin_trap();
    }
  }
  for (sim::CrashLogFunction* f : {models.mailbox_device, models.capability_device}) {
    if (f->config().Peek(0x10, pei::Width::k32) != 0) __builtin_trap();
    if (f->config().Peek(0x14, pei::Width::k32) != 0) __builtin_trap();
    if ((f->config().Peek(0x04, pei::Width::k16) & 3) != 0) __builtin_trap();
  }
  return 0;
}
