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
// Enable-mask block from `Setup` and the platform-information HOB. Mode != 0.
EfiStatus UpdateEnableMaskBlock(Machine& m);
// The PCH blocks from `PchSetup`, `SaSetup` and `Setup`, with their sub-updates.
// Mode != 0.
EfiStatus UpdatePchBlocks(Machine& m);
// The `PchSetup` blocks of the full update. Mode == 2 only.
EfiStatus UpdatePchSetupBlocks(Machine& m);

}  // namespace pei
