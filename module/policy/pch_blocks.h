// The PCH block update: `UpdatePchBlocks` reads `Setup`, `SaSetup` and `PchSetup`
// once and fills the PCH config blocks of `SiliconPolicy` in a fixed order, some
// itself (single-field blocks, pch_blocks.cc) and the others through the sub-updates
// declared here:
//
//   pch_sata.cc        SATA block and SATA root-port assignment block
//   pch_root_port.cc   PCH root port block (also the values of the full update)
//   pch_usb.cc         USB block and USB2 port parameter block
//   pch_interfaces.cc  controller and auxiliary interface blocks, their conflict rule,
//                      block E53EBEF7
//   pch_misc.cc        the further single-purpose PCH blocks
//
// The order matters: the interface conflict rule reads what the controller interface
// update stored and clears bits that the auxiliary interface update set.
//
// Every sub-update takes the `SiliconPolicy` table and the variable buffers it needs,
// looks up its own block and does nothing when the block is missing. Loops over
// ports are bounded by the per-series counts of module/hw/regs.h, and every write by
// the block's size (ConfigBlock).
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"
#include "module/platform/setup_vars.h"

namespace pei {

using SetupBuffer = VariableBuffer<kSetupSize>;
using SaSetupBuffer = VariableBuffer<kSaSetupSize>;
using PchSetupBuffer = VariableBuffer<kPchSetupSize>;

namespace pch {

// Pre-memory policy.
inline constexpr Guid kGateBlockGuid = {
    0x0FD5C346, 0x8260, 0x4067, {0x94, 0x69, 0xCF, 0x91, 0x68, 0xA3, 0x42, 0x90}};
inline constexpr Guid kValueListGateBlockGuid = {
    0xD38F1E2B, 0x21B3, 0x43D1, {0x9F, 0xA8, 0xA5, 0xE1, 0x78, 0x73, 0x1E, 0x88}};

// Silicon policy: single-field blocks.
inline constexpr Guid kBlock6ED94C8CGuid = {
    0x6ED94C8C, 0x25F7, 0x4686, {0xB2, 0x46, 0xCA, 0x4D, 0xE2, 0x95, 0x4B, 0x5D}};
inline constexpr Guid kBlock1B318AD1Guid = {
    0x1B318AD1, 0xAA0D, 0x4764, {0x99, 0xFD, 0xBB, 0x2B, 0xF4, 0x7F, 0x7E, 0xD6}};
inline constexpr Guid kBlockB3A61210Guid = {
    0xB3A61210, 0x1CD3, 0x4797, {0x8E, 0xE6, 0xD3, 0x42, 0x9C, 0x4F, 0x17, 0xBD}};
inline constexpr Guid kBlock0E9259B8Guid = {
    0x0E9259B8, 0x3DDE, 0x40C7, {0xAA, 0x5F, 0x94, 0x82, 0x9A, 0x86, 0x8F, 0xAF}};
inline constexpr Guid kBlock42C4D7F3Guid = {
    0x42C4D7F3, 0x981D, 0x4475, {0xA2, 0xAE, 0xAD, 0xCD, 0xD5, 0xCE, 0x87, 0x1E}};
inline constexpr Guid kBlock09A2B815Guid = {
    0x09A2B815, 0xBE29, 0x45EF, {0xBF, 0xBF, 0x58, 0xEA, 0xAC, 0x5E, 0x29, 0x78}};
inline constexpr Guid kBlock60FBF3B8Guid = {
    0x60FBF3B8, 0x96D4, 0x4187, {0x84, 0x9E, 0xAA, 0xF7, 0x5C, 0x4B, 0xE1, 0xE3}};
inline constexpr Guid kBlock265CE069Guid = {
    0x265CE069, 0xD8CF, 0x48BE, {0xAE, 0x12, 0x02, 0x4C, 0x25, 0x12, 0xFA, 0xF8}};
inline constexpr Guid kBlockD61A6A07Guid = {
    0xD61A6A07, 0xAD25, 0xBFC2, {0x8C, 0x60, 0xD0, 0xD1, 0xF4, 0x13, 0x14, 0xBC}};

// Silicon policy: blocks of the sub-updates.
inline constexpr Guid kSataBlockGuid = {
    0xF5F87B4F, 0xCC3C, 0x408D, {0x89, 0xE3, 0x61, 0xC5, 0x9C, 0x54, 0x07, 0xC4}};
inline constexpr Guid kSataRootPortAssignmentBlockGuid = {
    0x43B6F112, 0x3851, 0x4DDC, {0x81, 0xB9, 0xE4, 0x5A, 0x2B, 0x0E, 0xB3, 0x25}};
inline constexpr Guid kRootPortBlockGuid = {
    0x0A53B507, 0x988B, 0x475C, {0xBF, 0x76, 0x33, 0xDE, 0x10, 0x6D, 0x94, 0x84}};
inline constexpr Guid kUsbBlockGuid = {
    0xB2DA9CCD, 0x6A8C, 0x4BB6, {0xB3, 0xE6, 0xCD, 0xFB, 0xB7, 0x66, 0x8B, 0xDE}};
inline constexpr Guid kUsb2PortParameterBlockGuid = {
    0x576C1134, 0x2E0C, 0xCB7D, {0xCD, 0x3F, 0xAC, 0x68, 0x2D, 0xAE, 0xD3, 0xF2}};
inline constexpr Guid kControllerInterfaceBlockGuid = {
    0x6CC06EBF, 0x0D34, 0x4340, {0xBC, 0x16, 0xDA, 0x09, 0xE5, 0x78, 0x3A, 0xDB}};
inline constexpr Guid kAuxiliaryInterfaceBlockGuid = {
    0x433AE2AA, 0xC5A6, 0x46ED, {0x94, 0x19, 0x1E, 0x5D, 0xB8, 0x1C, 0x57, 0x40}};
inline constexpr Guid kBlockE53EBEF7Guid = {
    0xE53EBEF7, 0x103D, 0x4A70, {0x9B, 0x6A, 0x73, 0xEE, 0x5F, 0x4C, 0x8D, 0xF5}};
inline constexpr Guid kBlock4B2DE99EGuid = {
    0x4B2DE99E, 0x7517, 0x4D04, {0x8C, 0x02, 0xF1, 0x1A, 0x59, 0x2B, 0x14, 0x2F}};
inline constexpr Guid kBlock7EB3CE7EGuid = {
    0x7EB3CE7E, 0x82E0, 0x4CD7, {0xBD, 0xE5, 0xB2, 0xBF, 0x4E, 0x91, 0xC3, 0x4C}};
inline constexpr Guid kBlock8A838E0AGuid = {
    0x8A838E0A, 0xA639, 0x46F0, {0xA9, 0xCE, 0x70, 0xC4, 0x85, 0xFB, 0xA8, 0x0D}};
inline constexpr Guid kBlock68EE8BD4Guid = {
    0x68EE8BD4, 0x05F2, 0x4656, {0xAE, 0xE4, 0xAD, 0x10, 0xC7, 0x22, 0xC3, 0x4F}};
inline constexpr Guid kBlock2873D0F1Guid = {
    0x2873D0F1, 0x00F6, 0x40AB, {0xAC, 0x36, 0x9A, 0x68, 0xBA, 0x87, 0x3E, 0x6C}};
inline constexpr Guid kBlock93826157Guid = {
    0x93826157, 0xDC85, 0x4E34, {0xAE, 0xD9, 0x6E, 0xA1, 0x0D, 0xF9, 0xE3, 0xA7}};
inline constexpr Guid kBlock4416506DGuid = {
    0x4416506D, 0x1197, 0x4722, {0xA5, 0xB4, 0x46, 0x11, 0xF9, 0x23, 0x9E, 0xAE}};

}  // namespace pch

// Returns the error of the lookup of config block 0FD5C346 (or of locating
// `PreMemoryPolicy`) when the pre-memory gate cannot be read, the error of locating
// `SiliconPolicy` when that policy is missing (nothing is read or written in either
// case), else EFI_SUCCESS. Declared in module/policy/updates.h as well.
EfiStatus UpdatePchBlocks(Machine& m);

// --- Sub-updates; `policy` is the `SiliconPolicy` table -------------------------
void UpdateSataBlock(Machine& m, PhysAddr policy, const PchSetupBuffer& pch);
// Called only when the `SaSetup` byte at 0x101 is 0.
void UpdateSataRootPortAssignment(Machine& m, PhysAddr policy, const PchSetupBuffer& pch);

void UpdatePchRootPorts(Machine& m, PhysAddr policy, const PchSetupBuffer& pch);
// The per-port values of the full update (`PolicyUpdateMode` 2).
void UpdatePchRootPortValues(Machine& m, PhysAddr policy, const PchSetupBuffer& pch);

void UpdateUsbBlock(Machine& m, PhysAddr policy, const PchSetupBuffer& pch);
void UpdateUsb2PortParameters(Machine& m, PhysAddr policy);

void UpdateControllerInterfaces(Machine& m, PhysAddr policy, const PchSetupBuffer& pch,
                                const SetupBuffer& setup);
void UpdateAuxiliaryInterfaces(Machine& m, PhysAddr policy, const PchSetupBuffer& pch);
void ResolveInterfaceConflicts(Machine& m, PhysAddr policy);
void UpdateInterfaceBlockE53EBEF7(Machine& m, PhysAddr policy, const PchSetupBuffer& pch);

void UpdatePchBlock4B2DE99E(Machine& m, PhysAddr policy, const PchSetupBuffer& pch);
// `pre_memory` is the `PreMemoryPolicy` table.
void UpdatePchBlock7EB3CE7E(Machine& m, PhysAddr policy, const PchSetupBuffer& pch,
                            PhysAddr pre_memory);
void UpdatePchBlock8A838E0A(Machine& m, PhysAddr policy, const PchSetupBuffer& pch, bool gate);
void UpdatePchBlock68EE8BD4(Machine& m, PhysAddr policy, const PchSetupBuffer& pch);
void UpdatePchBlock2873D0F1(Machine& m, PhysAddr policy, const PchSetupBuffer& pch);
void UpdatePchBlock93826157(Machine& m, PhysAddr policy, const PchSetupBuffer& pch,
                            const SetupBuffer& setup);
void UpdatePchBlock4416506D(Machine& m, PhysAddr policy, const PchSetupBuffer& pch,
                            const SaSetupBuffer& sa);
// The fields of block 93826157 that only the full update writes.
void UpdatePchBlock93826157Full(Machine& m, PhysAddr policy, const PchSetupBuffer& pch);

}  // namespace pei
