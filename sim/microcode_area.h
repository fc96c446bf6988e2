// The flash microcode area and the simulator's own reading of it.
//
// `ConfigureMicrocodeArea` lays the area the `microcode` key describes: 0x90000 bytes of
// erased flash at 0xFFC8F000 (reading 0xFF), the volume's 16-bit header length H at
// offset 0x30 and the patches one after another from H + 0x18, as plain memory
// (`memory` blobs placed inside it patch its bytes). Without the key nothing is laid
// there.
//
// The rest examines a run, independently of the module:
//   - `ChooseMicrocodePatch` says which laid patch fits a processor (signature,
//     platform id, loaded revision), reading the patch format itself: the header's
//     signature and processor flags, the extended signature table, the revision rule;
//     or, when none fits, why not;
//   - `FindMicrocodeCopy` finds the copy the module published (the address PCD of the
//     CPU token space) and the patch in flash whose bytes it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/platform.h"
#include "sim/scenario.h"

namespace sim {

// Lays the area when the scenario has the `microcode` key. Throws ScenarioError naming
// the key when the platform refuses it (a `mmio` word inside it, say).
void ConfigureMicrocodeArea(const Scenario& scenario, Platform& platform);

// What identifies the running processor to a patch.
struct ProcessorIdentity {
  uint32_t signature = 0;    // CPUID leaf 1 EAX
  uint32_t platform_id = 0;  // MSR 0x17 bits 52:50
  uint32_t revision = 0;     // the loaded revision MSR 0x8B reports
};
// The processor of a run: the scenario's CPUID leaf 1 EAX, the platform's MSR 0x17 and
// loaded revision.
ProcessorIdentity ProcessorOf(const Scenario& scenario, const Platform& platform);

enum class MicrocodeVerdict {
  kChosen,
  kNoPatchForSignature,  // no laid patch names the signature (or none is laid)
  kPlatformIdMismatch,   // some do, none with the platform id's bit in its flags
  kRevisionTooOld,       // those that fit the platform are older than the loaded revision
  kPastAreaEnd,          // the one that would fit runs past the end of the area
};

struct MicrocodeChoice {
  MicrocodeVerdict verdict = MicrocodeVerdict::kNoPatchForSignature;
  // The patch chosen; otherwise the first one that came nearest (none for
  // kNoPatchForSignature).
  uint32_t address = 0;
  uint32_t revision = 0;
  uint32_t total_size = 0;
  uint32_t flags = 0;  // the processor flags that went with the signature
};

// The first of the laid patches, in flash order, that fits `cpu`. `area` is the area's
// bytes from kMicrocodeAreaBase (at most kMicrocodeAreaSize), `offsets` the laid
// patches' offsets in it.
MicrocodeChoice ChooseMicrocodePatch(const std::vector<uint8_t>& area,
                                     const std::vector<uint32_t>& offsets,
                                     const ProcessorIdentity& cpu);

// What the module published about its copy of a patch.
struct MicrocodeCopy {
  uint64_t address = 0;           // PCD 5 of the CPU token space; 0: no copy was made
  std::optional<uint32_t> patch;  // the flash address of the patch whose bytes it holds
  // From the copy's header (0 when there is no copy or it cannot be read).
  uint32_t revision = 0;
  uint32_t total_size = 0;
};
// nullopt when the module did not set the PCD (it did not look for a patch). The
// patch is looked for at the laid patches' places first, then anywhere in the area;
// it is unset when there is no copy, when the copy's header total size is below 48
// bytes or larger than the area, or when no place in the area holds the copy's bytes.
std::optional<MicrocodeCopy> FindMicrocodeCopy(const Scenario& scenario, const Platform& platform);

// The laid patches' flash addresses, in order (none without the key).
std::vector<uint32_t> LaidMicrocodePatches(const Scenario& scenario);
// The area's bytes in the platform's memory, from its base to the end of the last laid
// patch as its header's total size gives it (at most the whole area): all that
// ChooseMicrocodePatch reads of the laid patches.
std::vector<uint8_t> LaidMicrocodeBytes(const Scenario& scenario, const Platform& platform);

}  // namespace sim
