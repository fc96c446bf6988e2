// The per-port block 9749A5FB of `SiliconPolicy`: block-wide flags, a table of 20 byte
// pairs and one 48-byte entry per CPU-attached port, the number of ports being
// `GetCpuPolicyEntryCount` (4 on CPU signature 0x806D0, 1 otherwise). The system-agent
// device update fills it from `SaSetup` (`UpdateSaPerPortBlock`, sa_per_port.cc); the
// full update adds further fields of the same entries.
//
// Every per-port setting in `SaSetup` is an array of four bytes (port k at +k), or of
// four 16-bit words (+2k).
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"
#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"

namespace pei {

inline constexpr Guid kPerPortBlockGuid = {
    0x9749A5FB, 0x9130, 0x44F0, {0x8F, 0x61, 0xDB, 0xFF, 0x8E, 0xF2, 0xCA, 0xC7}};

// Port k's entry starts at kPerPortEntryOffset + kPerPortEntryStride·k.
inline constexpr uint32_t kPerPortEntryOffset = 0x1C;
inline constexpr uint32_t kPerPortEntryStride = 0x30;
// No more entries than `SaSetup`'s per-port arrays describe.
inline constexpr uint32_t kPerPortMaxEntries = 4;

// Block-wide bits, the zero table's address, the GetCpuPolicyEntryCount entries and
// the 20 pairs, in that order; nothing when the block is missing.
void UpdateSaPerPortBlock(Machine& m, const ConfigBlock& block,
                          const VariableBuffer<kSaSetupSize>& sa);

}  // namespace pei
