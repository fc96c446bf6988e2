/*
 * Drives a SimMachine over a MemoryMap and checks which target each access reaches: plain bytes, a
 * device, an unmapped address, an I/O port, an MSR or a callable function. The fixture wires in a
 * fake device and fake platform code, and the tests then judge an access by its value, the event
 * log and the counters in stats(). Log, counters and device state build up within a test, so
 * expected counts and log.entries().back() depend on the order of the accesses before them.
 */
#include "sim/sim_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/platform_error.h"

namespace sim {
namespace {

using pei::PhysAddr;

struct Counter : Device {
  std::string name() const override { return "counter"; }
  std::vector<MmioRange> MmioRanges() const override { return {{0xFE000000, 0x100}}; }
  std::vector<IoRange> IoRanges() const override { return {{0x500, 4}}; }
  // The count rises on every read, also at 0xFE000000 where the answer is fixed. The fixed answer
  // gives identical repeats, and other addresses return the new count, so no two reads there
  // agree.
  uint64_t MmioRead(uint32_t address, pei::Width w) override {
    ++reads;
    return address == 0xFE000000 ? 0x5A : reads;
  }
  uint32_t reads = 0;
};

struct Code : PlatformCode {
  uint32_t platform_function_count() const override { return 2; }
  // Adds the function's index to the first argument, so the result shows both which function ran
  // and what it was given: index 1 with argument 40 gives 41.
  uint64_t CallPlatformFunction(uint32_t index, const uint32_t* args, uint32_t count) override {
    calls.push_back(index);
    return count > 0 ? args[0] + index : index;
  }
  std::vector<uint32_t> calls;
};

class SimMachineTest : public ::testing::Test {
 protected:
  SimMachineTest() {
    memory.AddDeviceRanges(counter);
    machine.AddDeviceIo(counter);
    machine.set_platform_code(&code);
    const PeiMemory& pei = memory.pei_memory();
    machine.SetStack(pei.stack_bottom(), pei.stack_top());
  }
  // Converts the type to std::string so that the comparison is by text and not by pointer.
  size_t Count(const char* type) const {
    size_t n = 0;
    for (const LogEntry& e : log.entries()) n += std::string(e.type) == type;
    return n;
  }
  uint32_t ram() const { return memory.pei_memory().base; }

  EventLog log;
  MemoryMap memory;
  Counter counter;
  Code code;
  // Declared after memory and log because its initializer uses both.
  SimMachine machine{memory, log};
};

TEST_F(SimMachineTest, PlainMemoryIsCopiedWithoutLoggingAtEveryWidthAndOffset) {
  // The offsets run across ram() + 0x1000: at 0xFF8 the eight bytes end just before it, at 0xFF9
  // to 0xFFF they straddle it, and from 0x1000 they lie beyond. Sixteen turns with one write and
  // three reads each give the 16 and 48 below.
  for (uint32_t off = 0xFF8; off < 0x1008; ++off) {
    machine.Write64(PhysAddr(ram() + off), 0x8877665544332211ull);
    EXPECT_EQ(machine.Read64(PhysAddr(ram() + off)), 0x8877665544332211ull) << off;
    EXPECT_EQ(machine.Read32(PhysAddr(ram() + off + 2)), 0x66554433u) << off;
    EXPECT_EQ(machine.Read16(PhysAddr(ram() + off + 6)), 0x8877) << off;
  }
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(machine.stats().ram_writes, 16u);
  EXPECT_EQ(machine.stats().ram_reads, 48u);
  EXPECT_EQ(machine.stats().unmapped_accesses, 0u);
}

TEST_F(SimMachineTest, AnAccessRunningOutOfPlacedBytesReadsAllOnesThereAndIsLogged) {
  memory.PlaceBytes(0xFFB00FFE, {0x11, 0x22});
  EXPECT_EQ(machine.Read32(PhysAddr(0xFFB00FFE)), 0xFFFF2211u);
  EXPECT_EQ(machine.Read16(PhysAddr(0xFFB00FFE)), 0x2211);  // inside: plain, not logged
  // Only the low two bytes, 0xDD and 0xCC, have a place to land; the byte after them still peeks
  // as 0xFF.
  machine.Write32(PhysAddr(0xFFB00FFE), 0xAABBCCDD);
  EXPECT_EQ(memory.PeekVector(0xFFB00FFE, 3), (std::vector<uint8_t>{0xDD, 0xCC, 0xFF}));
  EXPECT_EQ(Count("unmapped_read"), 1u);
  EXPECT_EQ(Count("unmapped_write"), 1u);
  EXPECT_EQ(machine.stats().unmapped_accesses, 2u);
  // Bulk copies go the same way: one entry per byte outside the bytes.
  uint8_t out[4];
  machine.ReadBytes(PhysAddr(0xFFB00FFE), out, 4);
  EXPECT_EQ(out[0], 0xDD);
  EXPECT_EQ(out[3], 0xFF);
  // The earlier Read32 logged one entry for the whole access; the bulk read adds one for each of
  // its two outside bytes, 1 + 2 = 3.
  EXPECT_EQ(Count("unmapped_read"), 3u);
}

TEST_F(SimMachineTest, DeviceReadsAreLoggedAndIdenticalRepeatsFold) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(machine.Read8(PhysAddr(0xFE000000)), 0x5A);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.entries()[0].Number("repeat"), 5u);
  // Folding affects the log only: all five earlier reads reached the device, so this one is its
  // sixth.
  EXPECT_EQ(machine.Read32(PhysAddr(0xFE000004)), 6u);
  EXPECT_EQ(machine.Read32(PhysAddr(0xFE000004)), 7u);  // a different value: not folded
  EXPECT_EQ(log.size(), 3u);
  // The offset 0xA2000 holds device 20 in the bits from 15 up (0xA0000) and function 2 in the bits
  // from 12 up (0x2000), hence "0:20.2".
  EXPECT_EQ(machine.Read32(PhysAddr(0xC00A2000)), 0xFFFFFFFFu);  // no function there
  EXPECT_EQ(log.entries().back().Text("function"), "0:20.2");
  EXPECT_EQ(log.entries().back().Number("present", 1), 0u);
}

TEST_F(SimMachineTest, AfterAResetChangesAreDroppedAndCounted) {
  machine.Write32(PhysAddr(ram()), 1);
  machine.Reset(ResetCall{});
  machine.Write32(PhysAddr(ram()), 2);
  machine.IoWrite8(pei::IoPort{0x80}, 3);
  machine.WriteMsr(pei::MsrIndex{0x10}, 4);
  const uint8_t bytes[3] = {5, 6, 7};
  machine.WriteBytes(PhysAddr(ram()), bytes, 3);
  EXPECT_EQ(machine.CallWith(PhysAddr(kPlatformCodeBase)), pei::StatusWord(pei::EFI_DEVICE_ERROR));
  EXPECT_EQ(machine.Read32(PhysAddr(ram())), 1u);
  EXPECT_TRUE(machine.port80().empty());
  EXPECT_EQ(machine.msr(0x10), 0u);
  EXPECT_TRUE(code.calls.empty());
  // One each for Write32, IoWrite8, WriteMsr and the call, and one per byte for WriteBytes, 7 in
  // all. The reads above are not counted, and taking the count clears it.
  EXPECT_EQ(machine.TakeDropped(), 1u + 1 + 1 + 3 + 1);
  EXPECT_EQ(machine.TakeDropped(), 0u);
}

uint64_t Echo(pei::Machine&, const uint32_t* args, uint32_t count) {
  return pei::ArgWord(args, count, 1);
}

TEST_F(SimMachineTest, CallsReachPlatformCodeAndModuleFunctionsByAddress) {
  // One stride past the base selects index 1.
  EXPECT_EQ(machine.CallWith(PhysAddr(kPlatformCodeBase + kCodeStride), 40u), 41u);
  EXPECT_EQ(code.calls, std::vector<uint32_t>{1});
  // Index 2 is just past the two functions that Code offers, and base + 8 below is not the start
  // of an entry; each is answered with a status and counted as a fault.
  EXPECT_EQ(machine.CallWith(PhysAddr(kPlatformCodeBase + 2 * kCodeStride)),
            pei::StatusWord(pei::EFI_UNSUPPORTED));
  EXPECT_EQ(machine.CallWith(PhysAddr(kPlatformCodeBase + 8)),
            pei::StatusWord(pei::EFI_UNSUPPORTED));
  EXPECT_EQ(machine.stats().faults, 2u);
  const PhysAddr echo = machine.ImageFunction(&Echo, "Echo");
  EXPECT_EQ(machine.CallWith(echo, 1u, 2u), 2u);
  ASSERT_FALSE(log.entries().empty());
  EXPECT_EQ(std::string(log.entries().back().type), "module_call");
  EXPECT_EQ(log.entries().back().Text("handler"), "Echo");
  // As a handler of an event: recorded in the event's list, bracketed in the log.
  std::vector<HandlerRun> handlers;
  machine.set_handlers(&handlers);
  const uint32_t args[2] = {7, 9};
  EXPECT_EQ(machine.RunHandler(echo.value, args, 2), 9u);
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0].name, "Echo");
  EXPECT_EQ(handlers[0].status, 9u);
  EXPECT_EQ(Count("handler_start"), 1u);
  EXPECT_EQ(Count("handler_end"), 1u);
}

TEST_F(SimMachineTest, IoPortsReachCmosThePortDevicesAndNothingElse) {
  machine.SetCmos(0x4F, 0x12);
  machine.IoWrite8(pei::IoPort{0x72}, 0x4F);
  EXPECT_EQ(machine.IoRead8(pei::IoPort{0x73}), 0x12);
  // The low byte comes from port 0x72, the index 0x4F written above, and the high byte from port
  // 0x73, the cell's 0x12.
  EXPECT_EQ(machine.IoRead16(pei::IoPort{0x72}), 0x124F);  // index and data at once
  EXPECT_EQ(machine.IoRead8(pei::IoPort{0x501}), 0xFF);    // the device's default
  EXPECT_EQ(log.entries().back().Text("device"), "counter");
  EXPECT_EQ(machine.IoRead8(pei::IoPort{0x600}), 0xFF);
  EXPECT_EQ(log.entries().back().Text("device"), "none");
  // It claims the same ports, 0x500 to 0x503, as the fixture's counter, so registering it must
  // throw.
  Counter clash;
  EXPECT_THROW(machine.AddDeviceIo(clash), PlatformError);
}

}  // namespace
}  // namespace sim
