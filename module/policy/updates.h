// The block updates that the policy dispatcher runs, in the order of its step table
// (module/policy/dispatcher.cc). Each one locates the policies and reads the setup
// variables it needs by itself; the dispatcher passes nothing and drops the result
// (a block that fails is left as it was, and the others run).
//
// Each update is defined in its own source under module/policy/ and has one row in the
// step table.
#pragma once

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

// Board block from `Setup` and PCDs. Runs in every mode.
EfiStatus UpdateBoardBlock(Machine& m);
// Digest block (SHA-256 over the digest source HOB). Runs in every mode.
EfiStatus UpdateDigestBlock(Machine& m);
// Trace-hub memory: reserves (or, on S3 resume, recalls) the trace memory and writes
// its address into config block 4ED6D282. Mode != 0. Always EFI_SUCCESS.
EfiStatus UpdateTraceHubMemoryPolicy(Machine& m);
// Enable-mask block from `Setup` and the platform-information HOB. Mode != 0.
EfiStatus UpdateEnableMaskBlock(Machine& m);
// The PCH blocks from `PchSetup`, `SaSetup` and `Setup`, with their sub-updates.
// Mode != 0.
EfiStatus UpdatePchBlocks(Machine& m);
// The system-agent devices: graphics block with the boot logo and GraphicsTablePpi,
// option blocks, board-block fields, VMD block and per-port block. Mode != 0.
EfiStatus UpdateSaDevicePolicy(Machine& m);
// The CPU block with the microcode patch copy, then the CPU power-management blocks.
// Mode != 0. Always EFI_SUCCESS.
EfiStatus UpdateCpuPolicy(Machine& m);
// The ME feature block from `MeSetup` and `MeBiosExtensionSetup`, and the ME constant
// HOB. Mode != 0. EFI_SUCCESS when the variable service is missing,
// EFI_OUT_OF_RESOURCES when the pool for `MeBiosExtensionSetup` fails, else the status
// of its last read.
EfiStatus UpdateMeBiosExtensionPolicy(Machine& m);
// Block 9BAD5628 from `MeSetup`. Mode != 0. The error of the block lookup or of
// locating the variable service, else the status of the `MeSetup` read.
EfiStatus UpdateMeSetupPolicy(Machine& m);
// The `PchSetup` blocks of the full update. Mode == 2 only.
EfiStatus UpdatePchSetupBlocks(Machine& m);
// The `CpuSetup` blocks of the full update, with the per-processor region. Mode == 2
// only. Always EFI_SUCCESS.
EfiStatus UpdateCpuSetupBlocks(Machine& m);
// The `SaSetup` fields of the per-port block in the full update. Mode == 2 only. The
// status of the `SaSetup` read.
EfiStatus UpdateSaSetupBlocks(Machine& m);

}  // namespace pei
