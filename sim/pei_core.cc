// The PEI core of the simulated platform: the services table behind the services
// pointer, the PPI database and notifications, the HOB list, pool and pages, reset,
// and the PPIs the platform installs for the module: both PCD PPIs, the read-only
// variable PPI, the firmware-volume PPI and the policy tables of the silicon code.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "module/platform/pei_access.h"
#include "sim/firmware_volume.h"
#include "sim/platform_impl.h"
#include "sim/policy_catalog.h"

namespace sim {
namespace {

constexpr uint32_t kServiceSlots = 34;
constexpr uint32_t kMaxDescriptors = 64;       // longest descriptor list the core walks
constexpr uint32_t kMaxVariableName = 1024;    // UTF-16 units, terminator included
constexpr uint32_t kVariableAttributes = 0x7;  // non-volatile, boot and runtime access
constexpr uint16_t kHobTypeHandoff = 0x0001;
constexpr uint32_t kPhitLength = 56;
constexpr uint32_t kPhitEndOfHobListOffset = 0x30;
constexpr uint32_t kPagesCount = kPagesSize / pei::kPageSize;

// Names of the EFI_PEI_SERVICES slots (0-5: the table header).
const char* const kServiceNames[kServiceSlots] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "InstallPpi",
    "ReInstallPpi",
    "LocatePpi",
    "NotifyPpi",
    "GetBootMode",
    "SetBootMode",
    "GetHobList",
    "CreateHob",
    "FfsFindNextVolume",
    "FfsFindNextFile",
    "FfsFindSectionData",
    "InstallPeiMemory",
    "AllocatePages",
    "AllocatePool",
    "CopyMem",
    "SetMem",
    "ReportStatusCode",
    "ResetSystem",
    nullptr,
    nullptr,
    "FfsFindFileByName",
    "FfsGetFileInfo",
    "FfsGetVolumeInfo",
    "RegisterForShadow",
    "FindSectionData3",
    "FfsGetFileInfo2",
    "ResetSystem2",
    "FreePages",
};

const char* kPcdNames[31] = {
    "SetSku",
    "Get8",
    "Get16",
    "Get32",
    "Get64",
    "GetPtr",
    "GetBool",
    "GetSize",
    "Get8Ex",
    "Get16Ex",
    "Get32Ex",
    "Get64Ex",
    "GetPtrEx",
    "GetBoolEx",
    "GetSizeEx",
    "Set8",
    "Set16",
    "Set32",
    "Set64",
    "SetPtr",
    "SetBool",
    "Set8Ex",
    "Set16Ex",
    "Set32Ex",
    "Set64Ex",
    "SetPtrEx",
    "SetBoolEx",
    "CallbackOnSet",
    "CancelCallback",
    "GetNextToken",
    "GetNextTokenSpace",
};

const char* kPcdExNames[18] = {
    "SetSku",  "Get8",    "Get16",         "Get32",          "Get64",        "GetPtr",
    "GetBool", "GetSize", "Set8",          "Set16",          "Set32",        "Set64",
    "SetPtr",  "SetBool", "CallbackOnSet", "CancelCallback", "GetNextToken", "GetNextTokenSpace",
};

// How a PCD PPI slot is served.
enum class PcdCall : uint8_t { kGet, kGetEx, kSet, kSetEx, kPointer };

struct PcdSlot {
  uint32_t slot;
  PcdCall call;
  uint8_t bytes;
  bool is_bool;
};

// The token-number PCD PPI; slots not listed are refused.
constexpr PcdSlot kPcdSlots[] = {
    {1, PcdCall::kGet, 1, false},     {2, PcdCall::kGet, 2, false},
    {3, PcdCall::kGet, 4, false},     {4, PcdCall::kGet, 8, false},
    {5, PcdCall::kPointer, 0, false}, {6, PcdCall::kGet, 1, true},
    {7, PcdCall::kPointer, 0, false}, {8, PcdCall::kGetEx, 1, false},
    {9, PcdCall::kGetEx, 2, false},   {10, PcdCall::kGetEx, 4, false},
    {11, PcdCall::kGetEx, 8, false},  {12, PcdCall::kPointer, 0, false},
    {13, PcdCall::kGetEx, 1, true},   {14, PcdCall::kPointer, 0, false},
    {15, PcdCall::kSet, 1, false},    {16, PcdCall::kSet, 2, false},
    {17, PcdCall::kSet, 4, false},    {18, PcdCall::kSet, 8, false},
    {20, PcdCall::kSet, 1, true},     {21, PcdCall::kSetEx, 1, false},
    {22, PcdCall::kSetEx, 2, false},  {23, PcdCall::kSetEx, 4, false},
    {24, PcdCall::kSetEx, 8, false},  {26, PcdCall::kSetEx, 1, true},
};

// The token-space PCD PPI; slots not listed are refused.
constexpr PcdSlot kPcdExSlots[] = {
    {1, PcdCall::kGetEx, 1, false},   {2, PcdCall::kGetEx, 2, false},
    {3, PcdCall::kGetEx, 4, false},   {4, PcdCall::kGetEx, 8, false},
    {5, PcdCall::kPointer, 0, false}, {6, PcdCall::kGetEx, 1, true},
    {7, PcdCall::kPointer, 0, false}, {8, PcdCall::kSetEx, 1, false},
    {9, PcdCall::kSetEx, 2, false},   {10, PcdCall::kSetEx, 4, false},
    {11, PcdCall::kSetEx, 8, false},  {13, PcdCall::kSetEx, 1, true},
};

// A PCD value argument at word k: two words (low first) for a 64-bit value, else one.
uint64_t PcdValueArg(const uint32_t* a, uint32_t n, uint32_t k, unsigned bytes) {
  return bytes == 8 ? (uint64_t{pei::ArgWord(a, n, k + 1)} << 32 | pei::ArgWord(a, n, k))
                    : pei::ArgWord(a, n, k);
}

const char* kFvNames[8] = {"ProcessVolume", "FindFileByType",    "FindFileByName",
                           "GetFileInfo",   "GetVolumeInfo",     "FindSectionByType",
                           "GetFileInfo2",  "FindSectionByType2"};

const char* WidthName(unsigned bytes, bool is_bool) {
  if (is_bool) return "bool";
  switch (bytes) {
    case 1:
      return "8";
    case 2:
      return "16";
    case 4:
      return "32";
    default:
      return "64";
  }
}

uint64_t WidthMask(unsigned bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

pei::Guid GuidFromBytes(const uint8_t* b) {
  pei::Guid g{};
  g.data1 = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  g.data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
  g.data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
  for (unsigned i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

void PutLe(std::vector<uint8_t>& v, size_t at, uint64_t value, unsigned n) {
  for (unsigned i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutGuid(std::vector<uint8_t>& v, size_t at, const pei::Guid& g) {
  for (unsigned i = 0; i < 16; ++i) v[at + i] = g.Byte(i);
}

}  // namespace

// --- Helpers --------------------------------------------------------------------------

uint32_t Platform::Impl::CoreAlloc(uint32_t size, uint32_t align) {
  if (align == 0 || (align & (align - 1)) != 0) throw PlatformError("core data: bad alignment");
  const uint64_t at = (uint64_t{core_next_} + align - 1) & ~uint64_t{align - 1};
  if (at + size > uint64_t{kCoreDataBase} + kCoreDataSize) {
    throw PlatformError("PEI core data region full (" + std::to_string(size) + " bytes asked)");
  }
  core_next_ = static_cast<uint32_t>(at + size);
  return static_cast<uint32_t>(at);
}

uint32_t Platform::Impl::PlaceGuid(const pei::Guid& g) {
  const uint32_t at = CoreAlloc(16, 8);
  uint8_t b[16];
  for (unsigned i = 0; i < 16; ++i) b[i] = g.Byte(i);
  PokeBytes(at, b, 16);
  return at;
}

namespace {

// Writes a service's out-parameter into plain memory; false (and a fault) elsewhere.
bool StoreOut(Platform::Impl& p, uint32_t address, const uint8_t* bytes, uint32_t n) {
  if (p.pei_ram_.Contains(address, n)) {
    p.pei_ram_.Write(address, bytes, n);
    return true;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!p.PlainSetByte(address + i, bytes[i])) {
      p.Fault("service output outside memory", address + i);
      return false;
    }
  }
  return true;
}

bool StoreWord(Platform::Impl& p, uint32_t address, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return StoreOut(p, address, b, 4);
}

pei::Guid ReadGuid(const Platform::Impl& p, uint32_t address) {
  uint8_t b[16];
  p.PeekBytes(address, b, 16);
  return GuidFromBytes(b);
}

}  // namespace

uint64_t Platform::Impl::Unsupported(const char* name) {
  log_.Add("unsupported_service").Text("service", name);
  return pei::StatusWord(pei::EFI_UNSUPPORTED);
}

// --- Platform functions -----------------------------------------------------------------

void Platform::Impl::RegisterServices() {
  for (uint32_t slot = 0; slot < kServiceSlots; ++slot) {
    const char* name = kServiceNames[slot];
    if (name == nullptr) continue;
    PlatformFn fn;
    switch (slot) {
      case 6:
        fn = [this](const uint32_t* a, uint32_t n) { return InstallPpi(a, n); };
        break;
      case 8:
        fn = [this](const uint32_t* a, uint32_t n) { return LocatePpi(a, n); };
        break;
      case 9:
        fn = [this](const uint32_t* a, uint32_t n) { return NotifyPpi(a, n); };
        break;
      case 10:
        fn = [this](const uint32_t* a, uint32_t n) { return GetBootMode(a, n); };
        break;
      case 12:
        fn = [this](const uint32_t* a, uint32_t n) { return GetHobList(a, n); };
        break;
      case 13:
        fn = [this](const uint32_t* a, uint32_t n) { return CreateHob(a, n); };
        break;
      case 18:
        fn = [this](const uint32_t* a, uint32_t n) { return AllocatePages(a, n); };
        break;
      case 19:
        fn = [this](const uint32_t* a, uint32_t n) { return AllocatePool(a, n); };
        break;
      case 32:
        fn = [this](const uint32_t* a, uint32_t n) { return ResetSystem2(a, n); };
        break;
      case 33:
        fn = [this](const uint32_t* a, uint32_t n) { return FreePages(a, n); };
        break;
      default:
        fn = [this, name](const uint32_t*, uint32_t) { return Unsupported(name); };
        break;
    }
    fn_services_[slot] = AddPlatformFunction(name, std::move(fn));
  }

  // Both PCD PPIs: a listed slot gets or sets a value, by token number or by token space
  // and number; a pointer slot answers null (size 0); every other slot is refused.
  const auto pcd_function = [this](const PcdSlot* slots, size_t count, uint32_t i,
                                   const char* name) -> PlatformFn {
    const PcdSlot* s =
        std::find_if(slots, slots + count, [i](const PcdSlot& e) { return e.slot == i; });
    if (s == slots + count)
      return [this, name](const uint32_t*, uint32_t) { return Unsupported(name); };
    const unsigned bytes = s->bytes;
    const bool is_bool = s->is_bool;
    switch (s->call) {
      case PcdCall::kGet:
        return [=](const uint32_t* a, uint32_t n) {
          return PcdGet(pei::ArgWord(a, n, 0), bytes, is_bool);
        };
      case PcdCall::kGetEx:
        return [=](const uint32_t* a, uint32_t n) {
          return PcdExGet(pei::ArgWord(a, n, 0), pei::ArgWord(a, n, 1), bytes, is_bool);
        };
      case PcdCall::kSet:
        return [=](const uint32_t* a, uint32_t n) {
          return PcdSet(pei::ArgWord(a, n, 0), bytes, is_bool, PcdValueArg(a, n, 1, bytes));
        };
      case PcdCall::kSetEx:
        return [=](const uint32_t* a, uint32_t n) {
          return PcdExSet(pei::ArgWord(a, n, 0), pei::ArgWord(a, n, 1), bytes, is_bool,
                          PcdValueArg(a, n, 2, bytes));
        };
      case PcdCall::kPointer:
        break;
    }
    return [this, name](const uint32_t*, uint32_t) -> uint64_t {
      Unsupported(name);
      return 0;
    };
  };
  for (uint32_t i = 0; i < 31; ++i) {
    pcd_interface_fns_[i] = AddPlatformFunction(
        kPcdNames[i], pcd_function(kPcdSlots, std::size(kPcdSlots), i, kPcdNames[i]));
  }
  for (uint32_t i = 0; i < 18; ++i) {
    pcd_ex_interface_fns_[i] = AddPlatformFunction(
        kPcdExNames[i], pcd_function(kPcdExSlots, std::size(kPcdExSlots), i, kPcdExNames[i]));
  }

  fn_get_variable_ = AddPlatformFunction(
      "GetVariable", [this](const uint32_t* a, uint32_t n) { return GetVariable(a, n); });
  fn_next_variable_ = AddPlatformFunction("NextVariableName", [this](const uint32_t*, uint32_t) {
    return Unsupported("NextVariableName");
  });

  for (uint32_t i = 0; i < 8; ++i) {
    PlatformFn fn;
    const char* name = kFvNames[i];
    switch (i) {
      case 2:
        fn = [this](const uint32_t* a, uint32_t n) { return FvFindFileByName(a, n); };
        break;
      case 3:
        fn = [this](const uint32_t* a, uint32_t n) { return FvGetFileInfo(a, n); };
        break;
      case 5:
        fn = [this](const uint32_t* a, uint32_t n) { return FvFindSectionByType(a, n); };
        break;
      default:
        fn = [this, name](const uint32_t*, uint32_t) { return Unsupported(name); };
        break;
    }
    fv_fns_[i] = AddPlatformFunction(name, std::move(fn));
  }

  fn_policy_service_ = AddPlatformFunction("PolicyService", [this](const uint32_t*, uint32_t) {
    log_.Add("policy_service").Hex("status", policy_service_status_);
    return uint64_t{policy_service_status_};
  });
  fn_patch_service_ = AddPlatformFunction("PatchTargetService", [this](const uint32_t*, uint32_t) {
    log_.Add("patch_target_service").Hex("status", 0);
    return uint64_t{pei::StatusWord(pei::EFI_SUCCESS)};
  });
}

// --- Boot ---------------------------------------------------------------------------------

void Platform::Impl::Boot() {
  if (booted_) return;
  // Private data behind the services pointer: word 0 the table, +0x38 the volume
  // records, +0x50 the index of the volume being dispatched.
  services_pointer_ = CoreAlloc(0x100, 16);
  services_table_ = CoreAlloc(24 + 4 * kServiceSlots, 16);
  std::vector<uint8_t> table(24 + 4 * kServiceSlots, 0);
  PutLe(table, 0, 0x5652455320494550ull, 8);  // "PEI SERV"
  PutLe(table, 8, (1u << 16) | 70u, 4);
  PutLe(table, 12, 24, 4);
  for (uint32_t slot = 6; slot < kServiceSlots; ++slot)
    PutLe(table, 4 * slot, fn_services_[slot], 4);
  PokeBytes(services_table_, table.data(), static_cast<uint32_t>(table.size()));
  PokeWord(services_pointer_, services_table_);

  volume_records_ = CoreAlloc(32, 16);
  PokeWord(volume_records_ + 8, firmware_volume_);
  PokeWord(services_pointer_ + 0x38, volume_records_);
  PokeWord(services_pointer_ + 0x50, 0);

  // The IDT, with the services pointer in the word below it.
  const uint32_t idt_block = CoreAlloc(16 + 256 * 8, 16);
  PokeWord(idt_block + 12, services_pointer_);
  idt_base_ = idt_block + 16;

  file_handle_ = CoreAlloc(32, 8);

  BuildHobList();

  // Platform PPIs.
  auto table_of = [this](const uint32_t* fns, uint32_t count) {
    const uint32_t at = CoreAlloc(4 * count + 8, 8);
    for (uint32_t i = 0; i < count; ++i) PokeWord(at + 4 * i, fns[i]);
    return at;
  };
  InstallPpiRecord(pei::kPcdPpiGuid, table_of(pcd_interface_fns_, 31), 0, false);
  InstallPpiRecord(pei::kEfiPeiPcdPpiGuid, table_of(pcd_ex_interface_fns_, 18), 0, false);
  const uint32_t variable_fns[2] = {fn_get_variable_, fn_next_variable_};
  InstallPpiRecord(pei::kReadOnlyVariable2PpiGuid, table_of(variable_fns, 2), 0, false);
  const uint32_t fv = table_of(fv_fns_, 8);
  PokeWord(fv + 32, 0x50564650);  // signature "PFVP"
  PokeWord(fv + 36, 0x00010030);  // revision
  InstallPpiRecord(kFirmwareFileSystem2Guid, fv, 0, false);
  for (PolicyKind kind : {PolicyKind::kPreMemoryPolicy, PolicyKind::kSiliconPolicy}) {
    const uint32_t t = BuildPolicyTable(kind);
    if (t != 0) {
      InstallPpiRecord(
          kind == PolicyKind::kSiliconPolicy ? kSiliconPolicyGuid : kPreMemoryPolicyGuid, t, 0,
          false);
    }
  }
  booted_ = true;
  log_.Add("boot")
      .Hex("services", services_pointer_)
      .Hex("idt_base", idt_base_)
      .Hex("hob_list", kHobBase)
      .Hex("boot_mode", boot_mode_);
}

void Platform::Impl::ReservePresetHob(uint32_t length) {
  const uint64_t room = kHobSize - kPhitLength - 8;  // less the PHIT and the end of the list
  if (length > room - preset_hob_bytes_) throw PlatformError("HOB list region full");
  preset_hob_bytes_ += length;
}

void Platform::Impl::BuildHobList() {
  std::vector<uint8_t> phit(kPhitLength, 0);
  PutLe(phit, 0, kHobTypeHandoff, 2);
  PutLe(phit, 2, kPhitLength, 2);
  PutLe(phit, 8, 9, 4);  // EFI_HOB_HANDOFF_TABLE_VERSION
  PutLe(phit, 12, boot_mode_, 4);
  PutLe(phit, 16, uint64_t{kPagesBase} + kPagesSize, 8);  // EfiMemoryTop
  PutLe(phit, 24, kStackBottom, 8);                       // EfiMemoryBottom
  PutLe(phit, 32, uint64_t{kPagesBase} + kPagesSize, 8);  // EfiFreeMemoryTop
  PutLe(phit, 40, kPoolBase, 8);                          // EfiFreeMemoryBottom
  PokeBytes(kHobBase, phit.data(), kPhitLength);
  uint32_t at = kHobBase + kPhitLength;
  for (const PresetHob& h : preset_hobs_) {
    const uint32_t length = 8 + static_cast<uint32_t>(h.body.size());
    std::vector<uint8_t> hob(length, 0);
    PutLe(hob, 0, h.type, 2);
    PutLe(hob, 2, length, 2);
    std::copy(h.body.begin(), h.body.end(), hob.begin() + 8);
    if (uint64_t{at} + length + 8 > uint64_t{kHobBase} + kHobSize) {
      throw PlatformError("HOB list region full");
    }
    PokeBytes(at, hob.data(), length);
    at += length;
  }
  hob_end_ = at;
  const uint8_t end[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  PokeBytes(hob_end_, end, 8);
  const uint8_t end_addr[8] = {static_cast<uint8_t>(hob_end_),
                               static_cast<uint8_t>(hob_end_ >> 8),
                               static_cast<uint8_t>(hob_end_ >> 16),
                               static_cast<uint8_t>(hob_end_ >> 24),
                               0,
                               0,
                               0,
                               0};
  PokeBytes(kHobBase + kPhitEndOfHobListOffset, end_addr, 8);
}

uint32_t Platform::Impl::BuildPolicyTable(PolicyKind kind) {
  PolicySetUp& p = policies_[static_cast<int>(kind)];
  if (p.source == PolicySetUp::Source::kNotInstalled) return 0;
  std::vector<ConfigBlockInit> blocks;
  if (p.source == PolicySetUp::Source::kGiven) {
    blocks = p.blocks;
  } else {
    for (const CatalogBlock& b : PolicyCatalog(kind)) blocks.push_back({b.guid, b.size, {}});
  }
  uint64_t total = 36;
  for (const ConfigBlockInit& b : blocks) total += b.size;
  if (total > 0xFFFF) {
    throw PlatformError(std::string(PolicyName(kind)) + ": the blocks take " +
                        std::to_string(total) + " bytes; a table holds at most 65535");
  }
  std::vector<uint8_t> t(total, 0);
  PutLe(t, 0, pei::kHobTypeGuidExtension, 2);
  PutLe(t, 2, total, 2);
  PutGuid(t, 8, kind == PolicyKind::kSiliconPolicy ? kSiliconPolicyGuid : kPreMemoryPolicyGuid);
  PutLe(t, 0x1E, blocks.size(), 2);
  const uint32_t table = CoreAlloc(static_cast<uint32_t>(total), 16);
  p.laid.clear();
  size_t at = 36;
  for (const ConfigBlockInit& b : blocks) {
    std::copy(b.data.begin(), b.data.end(), t.begin() + at);
    PutLe(t, at + 2, b.size, 2);
    PutGuid(t, at + 8, b.guid);
    p.laid.emplace_back(table + static_cast<uint32_t>(at), b.size);
    at += b.size;
  }
  PokeBytes(table, t.data(), static_cast<uint32_t>(total));
  p.table = table;
  return table;
}

// --- PPI database -------------------------------------------------------------------------

uint32_t Platform::Impl::InstallPpiRecord(const pei::Guid& guid, uint32_t interface,
                                          uint32_t descriptor, bool by_module) {
  if (descriptor == 0) {
    // The platform's own PPIs get a descriptor in core data, as another module's would.
    descriptor = CoreAlloc(pei::kDescriptorSize, 8);
    PokeWord(descriptor,
             pei::EFI_PEI_PPI_DESCRIPTOR_PPI | pei::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
    PokeWord(descriptor + 4, PlaceGuid(guid));
    PokeWord(descriptor + 8, interface);
  }
  ppis_.push_back(PpiRecord{guid, interface, descriptor, by_module});
  log_.Add("ppi_install")
      .Guid("guid", guid)
      .Hex("interface", interface)
      .Hex("descriptor", descriptor)
      .Bool("by_module", by_module)
      .Hex("status", 0);
  return static_cast<uint32_t>(ppis_.size() - 1);
}

void Platform::Impl::InstallPlatformPpi(const pei::Guid& guid, uint32_t interface) {
  const uint32_t index = InstallPpiRecord(guid, interface, 0, false);
  RunCallbacksFor(index);
}

void Platform::Impl::RunCallbacksFor(size_t ppi_index) {
  const PpiRecord ppi = ppis_[ppi_index];
  const size_t count = callbacks_.size();
  for (size_t i = 0; i < count && !Halted(); ++i) {
    const NotifyRecord n = callbacks_[i];
    if (n.guid == ppi.guid)
      RunHandler(n.function, {services_pointer_, n.descriptor, ppi.interface});
  }
}

void Platform::Impl::DispatchPoint() {
  log_.Add("dispatch_point");
  // Dispatch notifications run for pairs not seen before: a new notification with any
  // installed PPI, an older one with a PPI installed since the last dispatch point.
  // Handlers may install more; the loop ends when a round adds nothing.
  constexpr int kMaxRounds = 64;
  for (int round = 0; round < kMaxRounds && !Halted(); ++round) {
    const size_t notifies = dispatch_notifies_.size();
    const size_t ppis = ppis_.size();
    if (notifies == dispatch_seen_notifies_ && ppis == dispatch_seen_ppis_) return;
    const size_t seen_notifies = dispatch_seen_notifies_;
    const size_t seen_ppis = dispatch_seen_ppis_;
    dispatch_seen_notifies_ = notifies;
    dispatch_seen_ppis_ = ppis;
    for (size_t i = 0; i < notifies && !Halted(); ++i) {
      const NotifyRecord n = dispatch_notifies_[i];
      for (size_t j = 0; j < ppis && !Halted(); ++j) {
        if (i < seen_notifies && j < seen_ppis) continue;
        const PpiRecord ppi = ppis_[j];
        if (n.guid == ppi.guid) {
          RunHandler(n.function, {services_pointer_, n.descriptor, ppi.interface});
        }
      }
    }
  }
  if (!Halted()) Fault("dispatch notifications did not settle", 0);
}

namespace {

struct Descriptor {
  uint32_t address;
  uint32_t flags;
  pei::Guid guid;
  uint32_t pointer;
};

// Reads a descriptor list up to its terminating entry. False when the list has no
// terminator within kMaxDescriptors entries or an entry fails `valid`.
template <typename Valid>
bool ReadDescriptorList(const Platform::Impl& p, uint32_t list, Valid valid,
                        std::vector<Descriptor>* out) {
  for (uint32_t i = 0; i < kMaxDescriptors; ++i) {
    const uint32_t d = list + pei::kDescriptorSize * i;
    Descriptor desc{d, p.PeekWord(d), {}, p.PeekWord(d + 8)};
    desc.guid = ReadGuid(p, p.PeekWord(d + 4));
    if (!valid(desc.flags)) return false;
    out->push_back(desc);
    if ((desc.flags & pei::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) return true;
  }
  return false;
}

}  // namespace

uint64_t Platform::Impl::InstallPpi(const uint32_t* a, uint32_t n) {
  const uint32_t list = pei::ArgWord(a, n, 1);
  std::vector<Descriptor> entries;
  const bool ok =
      list != 0 &&
      ReadDescriptorList(
          *this, list,
          [](uint32_t flags) { return (flags & pei::EFI_PEI_PPI_DESCRIPTOR_PPI) != 0; }, &entries);
  if (!ok) {
    log_.Add("ppi_install")
        .Hex("descriptor", list)
        .Bool("by_module", true)
        .Hex("status", pei::StatusWord(pei::EFI_INVALID_PARAMETER));
    return pei::StatusWord(pei::EFI_INVALID_PARAMETER);
  }
  const size_t first = ppis_.size();
  for (const Descriptor& d : entries) InstallPpiRecord(d.guid, d.pointer, d.address, true);
  for (size_t i = first; i < first + entries.size() && !Halted(); ++i) RunCallbacksFor(i);
  return pei::StatusWord(pei::EFI_SUCCESS);
}

uint64_t Platform::Impl::LocatePpi(const uint32_t* a, uint32_t n) {
  const uint32_t guid_address = pei::ArgWord(a, n, 1);
  const uint32_t instance = pei::ArgWord(a, n, 2);
  const uint32_t descriptor_out = pei::ArgWord(a, n, 3);
  const uint32_t interface_out = pei::ArgWord(a, n, 4);
  const pei::Guid guid = ReadGuid(*this, guid_address);
  uint32_t seen = 0;
  for (const PpiRecord& r : ppis_) {
    if (r.guid != guid || seen++ != instance) continue;
    if (descriptor_out != 0) StoreWord(*this, descriptor_out, r.descriptor);
    if (interface_out != 0) StoreWord(*this, interface_out, r.interface);
    log_.AddFolding("ppi_locate")
        .Guid("guid", guid)
        .Dec("instance", instance)
        .Hex("interface", r.interface)
        .Hex("status", 0);
    return pei::StatusWord(pei::EFI_SUCCESS);
  }
  log_.AddFolding("ppi_locate")
      .Guid("guid", guid)
      .Dec("instance", instance)
      .Hex("interface", 0)
      .Hex("status", pei::StatusWord(pei::EFI_NOT_FOUND));
  return pei::StatusWord(pei::EFI_NOT_FOUND);
}

uint64_t Platform::Impl::NotifyPpi(const uint32_t* a, uint32_t n) {
  const uint32_t list = pei::ArgWord(a, n, 1);
  const uint32_t call = ++notify_calls_;
  if (notify_fault_.Fails(call)) {
    log_.Add("ppi_notify")
        .Hex("descriptor", list)
        .Bool("injected", true)
        .Dec("call", call)
        .Hex("status", pei::StatusWord(pei::EFI_OUT_OF_RESOURCES));
    return pei::StatusWord(pei::EFI_OUT_OF_RESOURCES);
  }
  constexpr uint32_t kKinds =
      pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
  std::vector<Descriptor> entries;
  const bool ok =
      list != 0 && ReadDescriptorList(
                       *this, list, [](uint32_t flags) { return (flags & kKinds) != 0; }, &entries);
  if (!ok) {
    log_.Add("ppi_notify")
        .Hex("descriptor", list)
        .Bool("injected", false)
        .Hex("status", pei::StatusWord(pei::EFI_INVALID_PARAMETER));
    return pei::StatusWord(pei::EFI_INVALID_PARAMETER);
  }
  std::vector<NotifyRecord> new_callbacks;
  for (const Descriptor& d : entries) {
    const NotifyRecord r{d.guid, d.flags, d.pointer, d.address};
    const bool callback = (d.flags & pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0;
    (callback ? callbacks_ : dispatch_notifies_).push_back(r);
    if (callback) new_callbacks.push_back(r);
    log_.Add("ppi_notify")
        .Guid("guid", d.guid)
        .Hex("flags", d.flags)
        .Hex("descriptor", d.address)
        .Text("handler", owner_.ModuleFunctionName(d.pointer))
        .Hex("status", 0);
  }
  // A callback for a PPI that is already installed runs at once, once per instance.
  for (const NotifyRecord& r : new_callbacks) {
    const size_t count = ppis_.size();
    for (size_t j = 0; j < count && !Halted(); ++j) {
      const PpiRecord ppi = ppis_[j];
      if (ppi.guid == r.guid)
        RunHandler(r.function, {services_pointer_, r.descriptor, ppi.interface});
    }
  }
  return pei::StatusWord(pei::EFI_SUCCESS);
}

// --- Boot mode and HOBs -----------------------------------------------------------------------

uint64_t Platform::Impl::GetBootMode(const uint32_t* a, uint32_t n) {
  const uint32_t out = pei::ArgWord(a, n, 1);
  if (out == 0) return pei::StatusWord(pei::EFI_INVALID_PARAMETER);
  StoreWord(*this, out, boot_mode_);
  log_.AddFolding("boot_mode_get").Hex("mode", boot_mode_);
  return pei::StatusWord(pei::EFI_SUCCESS);
}

uint64_t Platform::Impl::GetHobList(const uint32_t* a, uint32_t n) {
  const uint32_t out = pei::ArgWord(a, n, 1);
  if (out == 0) return pei::StatusWord(pei::EFI_INVALID_PARAMETER);
  StoreWord(*this, out, kHobBase);
  log_.AddFolding("hob_list_get").Hex("address", kHobBase);
  return pei::StatusWord(pei::EFI_SUCCESS);
}

uint64_t Platform::Impl::CreateHob(const uint32_t* a, uint32_t n) {
  const uint32_t type = pei::ArgWord(a, n, 1) & 0xFFFF;
  const uint32_t length = pei::ArgWord(a, n, 2);
  const uint32_t out = pei::ArgWord(a, n, 3);
  const uint32_t call = ++hob_calls_;
  auto done = [&](pei::EfiStatus result, uint32_t address, bool injected) {
    const uint32_t status = pei::StatusWord(result);
    LogEntry& entry = log_.Add("hob_create")
                          .Hex("type", type)
                          .Hex("length", length)
                          .Hex("address", address)
                          .Bool("injected", injected);
    if (injected) entry.Dec("call", call);
    entry.Hex("status", status);
    return uint64_t{status};
  };
  if (hob_fault_.Fails(call)) return done(pei::EFI_OUT_OF_RESOURCES, 0, true);
  // HOBs stay 8-byte multiples; a length below the header or one that rounds past
  // the 16-bit length field cannot be described.
  const uint64_t rounded = (uint64_t{length} + 7) & ~uint64_t{7};
  if (out == 0 || length < pei::kHobMinimumLength || rounded > 0xFFF8) {
    return done(pei::EFI_INVALID_PARAMETER, 0, false);
  }
  if (uint64_t{hob_end_} + rounded + 8 > uint64_t{kHobBase} + kHobSize) {
    return done(pei::EFI_OUT_OF_RESOURCES, 0, false);
  }
  const uint32_t hob = hob_end_;
  const uint8_t header[8] = {static_cast<uint8_t>(type),
                             static_cast<uint8_t>(type >> 8),
                             static_cast<uint8_t>(rounded),
                             static_cast<uint8_t>(rounded >> 8),
                             0,
                             0,
                             0,
                             0};
  PokeBytes(hob, header, 8);
  hob_end_ = hob + static_cast<uint32_t>(rounded);
  const uint8_t end[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  PokeBytes(hob_end_, end, 8);
  PokeWord(kHobBase + kPhitEndOfHobListOffset, hob_end_);
  StoreWord(*this, out, hob);
  return done(pei::EFI_SUCCESS, hob, false);
}

// --- Pool and pages ---------------------------------------------------------------------------

uint64_t Platform::Impl::AllocatePool(const uint32_t* a, uint32_t n) {
  const uint32_t size = pei::ArgWord(a, n, 1);
  const uint32_t out = pei::ArgWord(a, n, 2);
  const uint32_t call = ++pool_calls_;
  auto done = [&](pei::EfiStatus result, uint32_t address, bool injected) {
    const uint32_t status = pei::StatusWord(result);
    LogEntry& entry = log_.Add("pool_allocate")
                          .Hex("size", size)
                          .Hex("address", address)
                          .Bool("injected", injected);
    if (injected) entry.Dec("call", call);
    entry.Hex("status", status);
    return uint64_t{status};
  };
  if (pool_fault_.Fails(call)) return done(pei::EFI_OUT_OF_RESOURCES, 0, true);
  if (out == 0) return done(pei::EFI_INVALID_PARAMETER, 0, false);
  const uint64_t reserved = (uint64_t{size == 0 ? 1u : size} + 7) & ~uint64_t{7};
  if (uint64_t{pool_next_} + reserved > uint64_t{kPoolBase} + kPoolSize) {
    return done(pei::EFI_OUT_OF_RESOURCES, 0, false);
  }
  const uint32_t address = pool_next_;
  pool_next_ += static_cast<uint32_t>(reserved);
  if (fill_allocations_ && size != 0) pei_ram_.Fill(address, kAllocationFill, size);
  pools_.push_back(Allocation{AllocationView::Kind::kPool, address, size, 0});
  StoreWord(*this, out, address);
  return done(pei::EFI_SUCCESS, address, false);
}

uint64_t Platform::Impl::AllocatePages(const uint32_t* a, uint32_t n) {
  const uint32_t type = pei::ArgWord(a, n, 1);
  const uint32_t pages = pei::ArgWord(a, n, 2);
  const uint32_t out = pei::ArgWord(a, n, 3);
  const uint32_t call = ++pages_calls_;
  auto done = [&](pei::EfiStatus result, uint32_t address, bool injected) {
    const uint32_t status = pei::StatusWord(result);
    LogEntry& entry = log_.Add("pages_allocate")
                          .Hex("memory_type", type)
                          .Dec("pages", pages)
                          .Hex("address", address)
                          .Bool("injected", injected);
    if (injected) entry.Dec("call", call);
    entry.Hex("status", status);
    return uint64_t{status};
  };
  if (pages_fault_.Fails(call)) return done(pei::EFI_OUT_OF_RESOURCES, 0, true);
  if (out == 0 || pages == 0) return done(pei::EFI_INVALID_PARAMETER, 0, false);
  if (pages > kPagesCount) return done(pei::EFI_OUT_OF_RESOURCES, 0, false);
  // Highest run of free pages first.
  uint32_t run = 0;
  int64_t start = -1;
  for (int64_t i = kPagesCount - 1; i >= 0; --i) {
    run = page_owner_[i] == 0 ? run + 1 : 0;
    if (run == pages) {
      start = i;
      break;
    }
  }
  if (start < 0) return done(pei::EFI_OUT_OF_RESOURCES, 0, false);
  page_allocs_.push_back(Allocation{AllocationView::Kind::kPages,
                                    kPagesBase + static_cast<uint32_t>(start) * pei::kPageSize,
                                    pages * pei::kPageSize, type});
  const uint32_t id = static_cast<uint32_t>(page_allocs_.size());
  for (uint32_t i = 0; i < pages; ++i) page_owner_[start + i] = id;
  const uint32_t address = page_allocs_.back().address;
  if (fill_allocations_) pei_ram_.Fill(address, kAllocationFill, pages * pei::kPageSize);
  const uint8_t out_bytes[8] = {static_cast<uint8_t>(address),
                                static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address >> 16),
                                static_cast<uint8_t>(address >> 24),
                                0,
                                0,
                                0,
                                0};
  StoreOut(*this, out, out_bytes, 8);
  return done(pei::EFI_SUCCESS, address, false);
}

uint64_t Platform::Impl::FreePages(const uint32_t* a, uint32_t n) {
  const uint32_t lo = pei::ArgWord(a, n, 1);
  const uint32_t hi = pei::ArgWord(a, n, 2);
  const uint32_t pages = pei::ArgWord(a, n, 3);
  auto done = [&](pei::EfiStatus result) {
    const uint32_t status = pei::StatusWord(result);
    log_.Add("pages_free")
        .Hex("address", uint64_t{hi} << 32 | lo)
        .Dec("pages", pages)
        .Hex("status", status);
    return uint64_t{status};
  };
  if (hi != 0 || lo % pei::kPageSize != 0 || pages == 0) return done(pei::EFI_INVALID_PARAMETER);
  if (lo < kPagesBase || (lo - kPagesBase) / pei::kPageSize + uint64_t{pages} > kPagesCount) {
    return done(pei::EFI_NOT_FOUND);
  }
  const uint32_t first = (lo - kPagesBase) / pei::kPageSize;
  for (uint32_t i = 0; i < pages; ++i) {
    if (page_owner_[first + i] == 0) return done(pei::EFI_NOT_FOUND);
  }
  for (uint32_t i = 0; i < pages; ++i) page_owner_[first + i] = 0;
  return done(pei::EFI_SUCCESS);
}

// --- Reset ---------------------------------------------------------------------------------

uint64_t Platform::Impl::ResetSystem2(const uint32_t* a, uint32_t n) {
  ResetCall r;
  r.type = pei::ArgWord(a, n, 0);
  r.status = pei::ArgWord(a, n, 1);
  r.data_size = pei::ArgWord(a, n, 2);
  r.data_address = pei::ArgWord(a, n, 3);
  if (r.data_address != 0)
    r.data = PeekVector(r.data_address, std::min<uint32_t>(r.data_size, 4096));
  log_.Add("reset")
      .Dec("type", r.type)
      .Hex("status", r.status)
      .Dec("data_size", r.data_size)
      .Hex("data", r.data_address);
  reset_ = std::move(r);
  ended_ = true;
  return pei::StatusWord(pei::EFI_SUCCESS);
}

// --- PCDs ------------------------------------------------------------------------------------

uint64_t Platform::Impl::PcdGet(uint32_t token, unsigned bytes, bool is_bool) {
  auto it = pcds_.find(token);
  uint64_t v = it == pcds_.end() ? 0 : it->second.value;
  v = is_bool ? (v != 0 ? 1 : 0) : v & WidthMask(bytes);
  log_.Add("pcd_get").Hex("token", token).Text("width", WidthName(bytes, is_bool)).Hex("value", v);
  return v;
}

uint64_t Platform::Impl::PcdSet(uint32_t token, unsigned bytes, bool is_bool, uint64_t value) {
  value = is_bool ? ((value & 0xFF) != 0 ? 1 : 0) : value & WidthMask(bytes);
  Pcd& p = pcds_[token];
  p.value = value;
  p.is_bool = is_bool;
  p.set = true;
  log_.Add("pcd_set")
      .Hex("token", token)
      .Text("width", WidthName(bytes, is_bool))
      .Hex("value", value);
  return pei::StatusWord(pei::EFI_SUCCESS);
}

uint64_t Platform::Impl::PcdExGet(uint32_t guid_address, uint32_t token, unsigned bytes,
                                  bool is_bool) {
  const pei::Guid space = ReadGuid(*this, guid_address);
  auto it = pcd_ex_.find({space, token});
  uint64_t v = it == pcd_ex_.end() ? 0 : it->second.value;
  v = is_bool ? (v != 0 ? 1 : 0) : v & WidthMask(bytes);
  log_.Add("pcd_ex_get")
      .Guid("space", space)
      .Hex("token", token)
      .Text("width", WidthName(bytes, is_bool))
      .Hex("value", v);
  return v;
}

uint64_t Platform::Impl::PcdExSet(uint32_t guid_address, uint32_t token, unsigned bytes,
                                  bool is_bool, uint64_t value) {
  const pei::Guid space = ReadGuid(*this, guid_address);
  value = is_bool ? ((value & 0xFF) != 0 ? 1 : 0) : value & WidthMask(bytes);
  Pcd& p = pcd_ex_[{space, token}];
  p.value = value;
  p.is_bool = is_bool;
  p.set = true;
  log_.Add("pcd_ex_set")
      .Guid("space", space)
      .Hex("token", token)
      .Text("width", WidthName(bytes, is_bool))
      .Hex("value", value);
  return pei::StatusWord(pei::EFI_SUCCESS);
}

// --- Variables ----------------------------------------------------------------------------------

uint64_t Platform::Impl::GetVariable(const uint32_t* a, uint32_t n) {
  const uint32_t name_address = pei::ArgWord(a, n, 1);
  const uint32_t guid_address = pei::ArgWord(a, n, 2);
  const uint32_t attributes_out = pei::ArgWord(a, n, 3);
  const uint32_t size_address = pei::ArgWord(a, n, 4);
  const uint32_t data_address = pei::ArgWord(a, n, 5);
  std::string name;
  bool terminated = false;
  bool non_ascii = false;  // no stored name has such characters
  if (name_address != 0) {
    for (uint32_t i = 0; i < kMaxVariableName; ++i) {
      uint8_t c[2];
      PeekBytes(name_address + 2 * i, c, 2);
      const uint16_t ch = static_cast<uint16_t>(c[0] | c[1] << 8);
      if (ch == 0) {
        terminated = true;
        break;
      }
      if (ch >= 0x80) non_ascii = true;
      name.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    }
  }
  const uint32_t size_in = size_address != 0 ? PeekWord(size_address) : 0;
  const pei::Guid vendor = guid_address != 0 ? ReadGuid(*this, guid_address) : pei::Guid{};
  uint32_t fault_read = 0;  // the read's number, counted for the variable's fault rule
  auto done = [&](pei::EfiStatus result, uint32_t size_out, bool injected) {
    const uint32_t status = pei::StatusWord(result);
    LogEntry& entry = log_.Add("variable_get")
                          .Text("name", name)
                          .Guid("guid", vendor)
                          .Hex("size_in", size_in)
                          .Hex("size_out", size_out)
                          .Bool("injected", injected);
    if (injected) entry.Dec("call", fault_read);
    entry.Hex("status", status);
    return uint64_t{status};
  };
  if (!terminated || guid_address == 0 || size_address == 0) {
    return done(pei::EFI_INVALID_PARAMETER, size_in, false);
  }
  auto fault = non_ascii ? variable_faults_.end() : variable_faults_.find(name);
  if (fault != variable_faults_.end()) {
    fault_read = ++fault->second.reads;
    if (fault->second.rule.nth == 0 || fault->second.rule.nth == fault_read) {
      return done(pei::StatusFromWord(fault->second.rule.status), size_in, true);
    }
  }
  const Variable* var = nullptr;
  for (const Variable& v : variables_) {
    if (!non_ascii && v.name == name && v.vendor == vendor) var = &v;
  }
  if (var == nullptr) return done(pei::EFI_NOT_FOUND, size_in, false);
  const uint32_t size = static_cast<uint32_t>(var->data.size());
  if (size_in < size) {
    StoreWord(*this, size_address, size);
    return done(pei::EFI_BUFFER_TOO_SMALL, size, false);
  }
  if (data_address == 0 && size != 0) return done(pei::EFI_INVALID_PARAMETER, size_in, false);
  if (size != 0 && !StoreOut(*this, data_address, var->data.data(), size)) {
    return done(pei::EFI_INVALID_PARAMETER, size_in, false);
  }
  StoreWord(*this, size_address, size);
  if (attributes_out != 0) StoreWord(*this, attributes_out, kVariableAttributes);
  return done(pei::EFI_SUCCESS, size, false);
}

// --- Firmware volume ------------------------------------------------------------------------

namespace {
ByteReader ReaderOf(const Platform::Impl& p) {
  return [&p](uint32_t address, uint8_t* out, uint32_t n) { p.PeekBytes(address, out, n); };
}
}  // namespace

// FindFileByName(this, file name*, volume handle* (in/out), file handle* out).
uint64_t Platform::Impl::FvFindFileByName(const uint32_t* a, uint32_t n) {
  const uint32_t name_address = pei::ArgWord(a, n, 1);
  const uint32_t volume_address = pei::ArgWord(a, n, 2);
  const uint32_t file_out = pei::ArgWord(a, n, 3);
  const pei::Guid name = ReadGuid(*this, name_address);
  const uint32_t volume = volume_address != 0 ? PeekWord(volume_address) : 0;
  auto done = [&](pei::EfiStatus result, uint32_t file) {
    const uint32_t status = pei::StatusWord(result);
    log_.Add("fv_find_file")
        .Guid("name", name)
        .Hex("volume", volume)
        .Hex("file", file)
        .Hex("status", status);
    return uint64_t{status};
  };
  if (name_address == 0 || volume_address == 0 || file_out == 0) {
    return done(pei::EFI_INVALID_PARAMETER, 0);
  }
  const uint32_t searched = volume != 0 ? volume : firmware_volume_;
  if (searched == 0 || searched != firmware_volume_) return done(pei::EFI_NOT_FOUND, 0);
  const std::optional<FfsFile> file = sim::FindFileByName(ReaderOf(*this), searched, name);
  if (!file) return done(pei::EFI_NOT_FOUND, 0);
  StoreWord(*this, file_out, file->address);
  StoreWord(*this, volume_address, searched);
  return done(pei::EFI_SUCCESS, file->address);
}

// FindSectionByType(this, section type, file handle, section data** out).
uint64_t Platform::Impl::FvFindSectionByType(const uint32_t* a, uint32_t n) {
  const uint8_t type = static_cast<uint8_t>(pei::ArgWord(a, n, 1));
  const uint32_t handle = pei::ArgWord(a, n, 2);
  const uint32_t out = pei::ArgWord(a, n, 3);
  auto done = [&](pei::EfiStatus result, uint32_t data) {
    const uint32_t status = pei::StatusWord(result);
    log_.Add("fv_find_section")
        .Hex("type", type)
        .Hex("file", handle)
        .Hex("data", data)
        .Hex("status", status);
    return uint64_t{status};
  };
  if (out == 0) return done(pei::EFI_INVALID_PARAMETER, 0);
  const ByteReader read = ReaderOf(*this);
  const std::optional<FfsFile> file =
      firmware_volume_ != 0 ? FileAt(read, firmware_volume_, handle) : std::nullopt;
  if (!file) return done(pei::EFI_NOT_FOUND, 0);
  const std::optional<FfsSection> section = FindSection(read, *file, type);
  if (!section) return done(pei::EFI_NOT_FOUND, 0);
  const uint32_t data = section->address + section->header_size;
  StoreWord(*this, out, data);
  return done(pei::EFI_SUCCESS, data);
}

// GetFileInfo(this, file handle, EFI_FV_FILE_INFO* out): name, type, attributes,
// buffer (the data after the file header) and its size.
uint64_t Platform::Impl::FvGetFileInfo(const uint32_t* a, uint32_t n) {
  const uint32_t handle = pei::ArgWord(a, n, 1);
  const uint32_t out = pei::ArgWord(a, n, 2);
  auto done = [&](pei::EfiStatus result) {
    const uint32_t status = pei::StatusWord(result);
    log_.Add("fv_file_info").Hex("file", handle).Hex("status", status);
    return uint64_t{status};
  };
  if (out == 0) return done(pei::EFI_INVALID_PARAMETER);
  const std::optional<FfsFile> file =
      firmware_volume_ != 0 ? FileAt(ReaderOf(*this), firmware_volume_, handle) : std::nullopt;
  if (!file) return done(pei::EFI_INVALID_PARAMETER);
  std::vector<uint8_t> info(28, 0);
  PutGuid(info, 0, file->name);
  info[16] = file->type;
  info[17] = file->attributes;
  PutLe(info, 20, file->data(), 4);
  PutLe(info, 24, file->size - file->header_size, 4);
  StoreOut(*this, out, info.data(), 28);
  return done(pei::EFI_SUCCESS);
}

}  // namespace sim
