/*
 * Plays the PEI core for the simulated module: it lays out the services table, the PPIs and their
 * descriptors in simulated memory and serves the calls the module makes through them. One static
 * table gives each platform function an address; Boot writes those addresses into the tables, and
 * CallPlatformFunction turns a function index back into a handler that reads raw argument words.
 * Boot has to come first, since the handlers and notifications rely on the services pointer and
 * PPIs it sets up. PPIs and notifications are kept in append-only lists: callbacks run as soon as
 * a matching PPI and notification meet, dispatch notifications wait for DispatchPoint.
 */
#include "sim/pei_core.h"

#include <algorithm>
#include <iterator>

#include "module/platform/pei_access.h"
#include "sim/format.h"
#include "sim/platform.h"
#include "sim/platform_error.h"

namespace sim {
namespace {

// Slots are counted in 4-byte words from the start of the table, so the 24-byte header takes slots
// 0 to 5 and the first service, slot 6, sits at byte 24.
constexpr uint32_t kServiceSlots = 34;
constexpr uint32_t kMaxDescriptors = 64;  // longest descriptor list the core walks
// Bounds the rounds in DispatchPoint, so handlers that keep installing PPIs end in a fault instead
// of an endless loop.
constexpr int kMaxDispatchRounds = 64;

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

// The index is the slot in the PPI's function table, so the order is part of the interface: moving
// a name would put it on another slot's function.
const char* const kPcdNames[31] = {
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

// The slot numbers differ from the token-number PPI: Set8 is slot 8 here but slot 15 there, so
// each PPI needs its own slot list.
const char* const kPcdExNames[18] = {
    "SetSku",  "Get8",    "Get16",         "Get32",          "Get64",        "GetPtr",
    "GetBool", "GetSize", "Set8",          "Set16",          "Set32",        "Set64",
    "SetPtr",  "SetBool", "CallbackOnSet", "CancelCallback", "GetNextToken", "GetNextTokenSpace",
};

// Indexed by slot like the PCD names; the constructor of PlatformCodeTable serves slots 2, 3 and 5
// and refuses the rest.
const char* const kFvNames[8] = {"ProcessVolume", "FindFileByType",    "FindFileByName",
                                 "GetFileInfo",   "GetVolumeInfo",     "FindSectionByType",
                                 "GetFileInfo2",  "FindSectionByType2"};

// How a PCD PPI slot is served.
enum class PcdCall : uint8_t { kGet, kGetEx, kSet, kSetEx, kPointer };

// The width is 0 for pointer slots, which carry no value. Booleans are one byte wide like the
// 8-bit slots, so they need the separate flag.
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
  // For example, with bytes = 8, k = 1 and words {token, 0x11, 0x22} the value is 0x2200000011.
  // The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return bytes == 8 ? (uint64_t{pei::ArgWord(a, n, k + 1)} << 32 | pei::ArgWord(a, n, k))
                    : pei::ArgWord(a, n, k);
}

// One platform function: its name and how it is served.
struct PlatformFunction {
  using Call = uint64_t (*)(PeiCore& core, const PlatformFunction& f, const uint32_t* a,
                            uint32_t n);
  // Passed to Unsupported by the refusing handlers, so the log tells which service the module
  // asked for.
  const char* name;
  Call call;
  uint8_t bytes = 0;  // PCD slots: value width
  bool is_bool = false;
};

// Turns a PeiCore member into a plain function of type Call at compile time, so every service with
// the common signature fits the table without a wrapper of its own.
template <uint64_t (PeiCore::*Service)(const uint32_t*, uint32_t)>
uint64_t Serve(PeiCore& core, const PlatformFunction&, const uint32_t* a, uint32_t n) {
  return (core.*Service)(a, n);
}
// The default for functions that aren't modelled: the call is logged and the module gets
// EFI_UNSUPPORTED, so a run can go on.
uint64_t Refuse(PeiCore& core, const PlatformFunction& f, const uint32_t*, uint32_t) {
  return core.Unsupported(f.name);
}
// These slots return a pointer or a size rather than a status, so an error code would be taken for
// an address or a length. The call is still logged as unsupported.
uint64_t RefusePointer(PeiCore& core, const PlatformFunction& f, const uint32_t*, uint32_t) {
  core.Unsupported(f.name);
  return 0;  // no pointer, size 0
}
// PCD functions take no services pointer, so their arguments begin at word 0, unlike the PEI
// services, which begin at word 1.
uint64_t PcdGet(PeiCore& core, const PlatformFunction& f, const uint32_t* a, uint32_t n) {
  return core.PcdGet(pei::ArgWord(a, n, 0), f.bytes, f.is_bool);
}
// The token space comes first and moves the token number to word 1.
uint64_t PcdGetEx(PeiCore& core, const PlatformFunction& f, const uint32_t* a, uint32_t n) {
  return core.PcdExGet(pei::ArgWord(a, n, 0), pei::ArgWord(a, n, 1), f.bytes, f.is_bool);
}
uint64_t PcdSet(PeiCore& core, const PlatformFunction& f, const uint32_t* a, uint32_t n) {
  return core.PcdSet(pei::ArgWord(a, n, 0), f.bytes, f.is_bool, PcdValueArg(a, n, 1, f.bytes));
}
// The value starts at word 2, one later than in PcdSet, because the token space takes word 0. A
// 64-bit value then fills words 2 and 3.
uint64_t PcdSetEx(PeiCore& core, const PlatformFunction& f, const uint32_t* a, uint32_t n) {
  return core.PcdExSet(pei::ArgWord(a, n, 0), pei::ArgWord(a, n, 1), f.bytes, f.is_bool,
                       PcdValueArg(a, n, 2, f.bytes));
}
uint64_t PolicyService(PeiCore& core, const PlatformFunction&, const uint32_t*, uint32_t) {
  return core.PolicyService();
}
uint64_t PatchTargetService(PeiCore& core, const PlatformFunction&, const uint32_t*, uint32_t) {
  return core.PatchTargetService();
}

// The platform functions in address order, with the addresses of the groups; the same
// for every platform.
struct PlatformCodeTable {
  std::vector<PlatformFunction> functions;
  uint32_t services[kServiceSlots] = {};
  uint32_t pcd[31] = {};
  uint32_t pcd_ex[18] = {};
  uint32_t get_variable = 0, next_variable = 0;
  uint32_t fv[8] = {};
  uint32_t policy_service = 0, patch_service = 0;

  // The address encodes the index: the third function added gets kPlatformCodeBase + 2 *
  // kCodeStride. Entries must therefore stay where they were added, since CallPlatformFunction
  // looks them up by that index.
  uint32_t Add(PlatformFunction f) {
    functions.push_back(f);
    return kPlatformCodeBase + static_cast<uint32_t>(functions.size() - 1) * kCodeStride;
  }
  // Picks the handler for slot i from a slot list. For the token-number PPI, slot 1 becomes a
  // one-byte PcdGet, slot 5 answers a null pointer, and slot 19 (SetPtr) isn't listed and is
  // refused.
  PlatformFunction PcdFunction(const PcdSlot* slots, size_t count, uint32_t i, const char* name) {
    const PcdSlot* s =
        std::find_if(slots, slots + count, [i](const PcdSlot& e) { return e.slot == i; });
    if (s == slots + count) return {name, &Refuse};
    switch (s->call) {
      case PcdCall::kGet:
        return {name, &sim::PcdGet, s->bytes, s->is_bool};
      case PcdCall::kGetEx:
        return {name, &PcdGetEx, s->bytes, s->is_bool};
      case PcdCall::kSet:
        return {name, &sim::PcdSet, s->bytes, s->is_bool};
      case PcdCall::kSetEx:
        return {name, &PcdSetEx, s->bytes, s->is_bool};
      case PcdCall::kPointer:
        break;
    }
    return {name, &RefusePointer};
  }

  // The order of the Add calls fixes every address. The 26 named services come first, so the
  // token-number PCD functions start at index 26.
  PlatformCodeTable() {
    for (uint32_t slot = 0; slot < kServiceSlots; ++slot) {
      const char* name = kServiceNames[slot];
      // Header words and unnamed slots get no function, and their address stays 0 in the table
      // that Boot writes.
      if (name == nullptr) continue;
      // A named slot without a case below keeps this handler, so calling it leaves a log entry
      // instead of going nowhere.
      PlatformFunction::Call call = &Refuse;
      switch (slot) {
        case 6:
          call = &Serve<&PeiCore::InstallPpi>;
          break;
        case 8:
          call = &Serve<&PeiCore::LocatePpi>;
          break;
        case 9:
          call = &Serve<&PeiCore::NotifyPpi>;
          break;
        case 10:
          call = &Serve<&PeiCore::GetBootMode>;
          break;
        case 12:
          call = &Serve<&PeiCore::GetHobList>;
          break;
        case 13:
          call = &Serve<&PeiCore::CreateHob>;
          break;
        case 18:
          call = &Serve<&PeiCore::AllocatePages>;
          break;
        case 19:
          call = &Serve<&PeiCore::AllocatePool>;
          break;
        case 32:
          call = &Serve<&PeiCore::ResetSystem2>;
          break;
        case 33:
          call = &Serve<&PeiCore::FreePages>;
          break;
        default:
          break;
      }
      services[slot] = Add({name, call});
    }
    // Both PCD PPIs: a listed slot gets or sets a value, by token number or by token
    // space and number; a pointer slot answers null (size 0); every other is refused.
    for (uint32_t i = 0; i < 31; ++i) {
      pcd[i] = Add(PcdFunction(kPcdSlots, std::size(kPcdSlots), i, kPcdNames[i]));
    }
    for (uint32_t i = 0; i < 18; ++i) {
      pcd_ex[i] = Add(PcdFunction(kPcdExSlots, std::size(kPcdExSlots), i, kPcdExNames[i]));
    }
    get_variable = Add({"GetVariable", &Serve<&PeiCore::GetVariable>});
    next_variable = Add({"NextVariableName", &Refuse});
    for (uint32_t i = 0; i < 8; ++i) {
      PlatformFunction::Call call = &Refuse;
      if (i == 2) call = &Serve<&PeiCore::FvFindFileByName>;
      if (i == 3) call = &Serve<&PeiCore::FvGetFileInfo>;
      if (i == 5) call = &Serve<&PeiCore::FvFindSectionByType>;
      fv[i] = Add({kFvNames[i], call});
    }
    policy_service = Add({"PolicyService", &sim::PolicyService});
    patch_service = Add({"PatchTargetService", &sim::PatchTargetService});
  }
};

// Built once, on first use, and then shared by all cores. It holds no state of a run, so the
// function addresses are the same for every platform.
const PlatformCodeTable& Code() {
  static const PlatformCodeTable table;
  return table;
}

// Writes the low n bytes of the value, lowest first. The vector isn't grown, so it must already
// hold at + n bytes, and n can't exceed 8.
void PutLe(std::vector<uint8_t>& v, size_t at, uint64_t value, unsigned n) {
  for (unsigned i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A host copy of one descriptor entry with its GUID already fetched. The pointer is the interface
// in an install list and the handler's address in a notify list.
struct Descriptor {
  uint32_t address;
  uint32_t flags;
  pei::Guid guid;
  uint32_t pointer;
};

}  // namespace

// Only stores the parts; the services table and the platform's PPIs don't exist until Boot.
PeiCore::PeiCore(const Parts& parts)
    : memory_(parts.memory),
      machine_(parts.machine),
      log_(parts.log),
      faults_(parts.faults),
      pcds_(parts.pcds),
      variables_(parts.variables),
      hobs_(parts.hobs),
      allocator_(parts.allocator),
      policies_(parts.policies) {}

uint32_t PeiCore::platform_function_count() const {
  return static_cast<uint32_t>(Code().functions.size());
}

// The index counts functions, not bytes, and isn't checked here: it must be below
// platform_function_count().
uint64_t PeiCore::CallPlatformFunction(uint32_t index, const uint32_t* args, uint32_t count) {
  const PlatformFunction& f = Code().functions[index];
  return f.call(*this, f, args, count);
}

// These two return addresses in the platform code range, not indices for CallPlatformFunction.
uint32_t PeiCore::policy_service_function() const { return Code().policy_service; }
uint32_t PeiCore::patch_service_function() const { return Code().patch_service; }

// --- Helpers ----------------------------------------------------------------------------

uint32_t PeiCore::CoreAlloc(uint32_t size, uint32_t align) {
  // The rounding mask below works only for powers of two. For example, with align 8 an offset of 5
  // becomes (5 + 7) & ~7 = 8.
  if (align == 0 || (align & (align - 1)) != 0) throw PlatformError("core data: bad alignment");
  const PeiMemory& pei = memory_.pei_memory();
  // Zero means that nothing has been allocated yet, so the region's start is picked up on first
  // use. Blocks are handed out in rising order and are not given back.
  if (state_.core_next == 0) state_.core_next = pei.core_data();
  // The sum is kept in 64 bits so that rounding up or adding a large size can't wrap past 4 GiB
  // and slip through the limit check.
  const uint64_t at = (uint64_t{state_.core_next} + align - 1) & ~uint64_t{align - 1};
  if (at + size > uint64_t{pei.core_data()} + kCoreDataSize) {
    throw PlatformError("PEI core data region full (" + std::to_string(size) + " bytes asked)");
  }
  state_.core_next = static_cast<uint32_t>(at + size);
  return static_cast<uint32_t>(at);
}

// Puts the GUID in simulated memory because a descriptor holds its address, not its bytes.
uint32_t PeiCore::PlaceGuid(const pei::Guid& g) {
  const uint32_t at = CoreAlloc(16, 8);
  uint8_t b[16];
  for (unsigned i = 0; i < 16; ++i) b[i] = g.Byte(i);
  memory_.Poke(at, b, 16);
  return at;
}

// Copies to simulated memory page by page, falling back to single bytes where no writable page is
// available. An address that takes neither raises a machine fault and returns false; bytes stored
// before it stay written.
bool PeiCore::StoreOut(uint32_t address, const uint8_t* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n;) {
    const uint32_t a = address + i;
    const uint32_t off = a & SparseMemory::kPageMask;
    // Cuts the copy at the page end: 8 bytes starting 3 bytes before a page boundary go out as 3
    // and then 5.
    const uint32_t chunk = std::min(n - i, SparseMemory::kPageSize - off);
    if (uint8_t* page = memory_.WritablePage(a >> SparseMemory::kPageBits)) {
      std::copy(bytes + i, bytes + i + chunk, page + off);
      i += chunk;
      continue;
    }
    // Advances one byte at a time, so the next pass asks for a page again and can return to block
    // copies.
    if (!memory_.PlainSetByte(a, bytes[i])) {
      machine_.Fault("service output outside memory", a);
      return false;
    }
    ++i;
  }
  return true;
}

bool PeiCore::StoreWord(uint32_t address, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return StoreOut(address, b, 4);
}

pei::Guid PeiCore::ReadGuid(uint32_t address) const {
  uint8_t b[16];
  memory_.Peek(address, b, 16);
  pei::Guid g{};
  // The bytes are little-endian. The top byte is cast to unsigned first, because it would
  // otherwise be shifted into the sign bit of an int.
  g.data1 = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  g.data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
  g.data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
  for (unsigned i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

// Logs the refused service and gives the status word to return, so a handler can refuse a call in
// one statement.
uint64_t PeiCore::Unsupported(const char* name) {
  log_.Add("unsupported_service").Text("service", name);
  return pei::StatusWord(pei::EFI_UNSUPPORTED);
}

// --- Boot ---------------------------------------------------------------------------------

void PeiCore::Boot() {
  // A second pass would lay out another set of tables and record every platform PPI twice.
  if (state_.booted) return;
  const PlatformCodeTable& code = Code();
  const PeiMemory& pei = memory_.pei_memory();
  // Private data behind the services pointer: word 0 the table, +0x38 the volume
  // records, +0x50 the index of the volume being dispatched.
  state_.services_pointer = CoreAlloc(0x100, 16);
  // 24 header bytes and 34 four-byte slots make 160 bytes.
  state_.services_table = CoreAlloc(24 + 4 * kServiceSlots, 16);
  std::vector<uint8_t> table(24 + 4 * kServiceSlots, 0);
  PutLe(table, 0, 0x5652455320494550ull, 8);  // "PEI SERV"
  PutLe(table, 8, (1u << 16) | 70u, 4);
  PutLe(table, 12, 24, 4);
  for (uint32_t slot = 6; slot < kServiceSlots; ++slot)
    PutLe(table, 4 * slot, code.services[slot], 4);
  memory_.Poke(state_.services_table, table.data(), static_cast<uint32_t>(table.size()));
  // The module reaches the table through two steps: the services pointer leads to this private
  // block, whose first word leads to the table.
  memory_.PokeWord(state_.services_pointer, state_.services_table);

  state_.volume_records = CoreAlloc(32, 16);
  memory_.PokeWord(state_.volume_records + 8, firmware_volume_);
  memory_.PokeWord(state_.services_pointer + 0x38, state_.volume_records);
  memory_.PokeWord(state_.services_pointer + 0x50, 0);

  // The IDT, with the services pointer in the word below it.
  const uint32_t idt_block = CoreAlloc(16 + 256 * 8, 16);
  // The table starts 16 bytes into the block, so offset 12 is the word right below the IDT base.
  // The 16 bytes also keep the base aligned to 16.
  memory_.PokeWord(idt_block + 12, state_.services_pointer);
  machine_.set_idt_base(idt_block + 16);

  state_.file_handle = CoreAlloc(32, 8);

  hobs_.Build(pei, boot_mode_);
  allocator_.SetLayout(pei);

  // Platform PPIs.
  auto table_of = [this](const uint32_t* fns, uint32_t count) {
    // The 8 spare bytes after the function addresses hold the signature and revision of the
    // firmware volume PPI below; the other tables leave them unused.
    const uint32_t at = CoreAlloc(4 * count + 8, 8);
    for (uint32_t i = 0; i < count; ++i) memory_.PokeWord(at + 4 * i, fns[i]);
    return at;
  };
  // InstallPpiRecord only records the PPI and runs nothing. A callback the module registers later
  // still sees these PPIs, because NotifyPpi runs it for what is already installed.
  InstallPpiRecord(pei::kPcdPpiGuid, table_of(code.pcd, 31), 0, false);
  InstallPpiRecord(pei::kEfiPeiPcdPpiGuid, table_of(code.pcd_ex, 18), 0, false);
  const uint32_t variable_fns[2] = {code.get_variable, code.next_variable};
  InstallPpiRecord(pei::kReadOnlyVariable2PpiGuid, table_of(variable_fns, 2), 0, false);
  const uint32_t fv = table_of(code.fv, 8);
  // The eight function addresses fill bytes 0 to 31, so the signature follows at 32 and the
  // revision at 36.
  memory_.PokeWord(fv + 32, 0x50564650);  // signature "PFVP"
  memory_.PokeWord(fv + 36, 0x00010030);  // revision
  InstallPpiRecord(kFirmwareFileSystem2Guid, fv, 0, false);
  for (PolicyKind kind : {PolicyKind::kPreMemoryPolicy, PolicyKind::kSiliconPolicy}) {
    const uint32_t t = policies_.Build(
        kind, memory_, [this](uint32_t size, uint32_t align) { return CoreAlloc(size, align); });
    // A zero address means that there is no table of this kind; the PPI is then left out, and
    // LocatePpi answers EFI_NOT_FOUND for it.
    if (t != 0) InstallPpiRecord(PolicyGuid(kind), t, 0, false);
  }
  state_.booted = true;
  log_.Add("boot")
      .Hex("services", state_.services_pointer)
      .Hex("idt_base", machine_.idt_base())
      .Hex("hob_list", hobs_.head())
      .Hex("boot_mode", boot_mode_);
}

// --- PPI database -------------------------------------------------------------------------

uint32_t PeiCore::InstallPpiRecord(const pei::Guid& guid, uint32_t interface, uint32_t descriptor,
                                   bool by_module) {
  // Descriptor 0 marks a PPI of the platform; a module's PPI keeps the descriptor in the module's
  // own list, which LocatePpi hands back.
  if (descriptor == 0) {
    // The platform's own PPIs get a descriptor in core data, as another module's would.
    descriptor = CoreAlloc(pei::kDescriptorSize, 8);
    memory_.PokeWord(descriptor,
                     pei::EFI_PEI_PPI_DESCRIPTOR_PPI | pei::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
    memory_.PokeWord(descriptor + 4, PlaceGuid(guid));
    memory_.PokeWord(descriptor + 8, interface);
  }
  // Records are appended and not removed, so the returned index stays valid, and the order of this
  // list is the instance order LocatePpi counts in.
  state_.ppis.push_back({guid, interface, descriptor, by_module});
  log_.Add("ppi_install")
      .Guid("guid", guid)
      .Hex("interface", interface)
      .Hex("descriptor", descriptor)
      .Bool("by_module", by_module)
      .Hex("status", 0);
  return static_cast<uint32_t>(state_.ppis.size() - 1);
}

// Installs a PPI after boot and then runs the callbacks waiting for it. Dispatch notifications see
// it at the next DispatchPoint.
void PeiCore::InstallPlatformPpi(const pei::Guid& guid, uint32_t interface) {
  const uint32_t index = InstallPpiRecord(guid, interface, 0, false);
  RunCallbacksFor(index);
}

// Calls the handler with the three arguments of a PEI notify function: the services pointer, the
// notify descriptor and the interface.
void PeiCore::RunNotification(const State::Notify& n, uint32_t interface) {
  const uint32_t args[3] = {state_.services_pointer, n.descriptor, interface};
  machine_.RunHandler(n.function, args, 3);
}

void PeiCore::RunCallbacksFor(size_t ppi_index) {
  // Copied, not referenced, because a handler may install more PPIs and make the vector move its
  // elements.
  const State::Ppi ppi = state_.ppis[ppi_index];
  // The count is taken before any handler runs. A callback registered by a handler finds this PPI
  // installed already and is run by NotifyPpi; running it here as well would call it twice.
  const size_t count = state_.callbacks.size();
  for (size_t i = 0; i < count && !machine_.halted(); ++i) {
    const State::Notify n = state_.callbacks[i];
    if (n.guid == ppi.guid) RunNotification(n, ppi.interface);
  }
}

void PeiCore::DispatchPoint() {
  log_.Add("dispatch_point");
  // Dispatch notifications run for pairs not seen before: a new notification with any
  // installed PPI, an older one with a PPI installed since the last dispatch point.
  // Handlers may install more; the loop ends when a round adds nothing.
  for (int round = 0; round < kMaxDispatchRounds && !machine_.halted(); ++round) {
    const size_t notifies = state_.dispatch_notifies.size();
    const size_t ppis = state_.ppis.size();
    if (notifies == state_.dispatch_seen_notifies && ppis == state_.dispatch_seen_ppis) return;
    const size_t seen_notifies = state_.dispatch_seen_notifies;
    const size_t seen_ppis = state_.dispatch_seen_ppis;
    // The marks move before any handler runs, so whatever the handlers add lies above them and
    // starts another round.
    state_.dispatch_seen_notifies = notifies;
    state_.dispatch_seen_ppis = ppis;
    for (size_t i = 0; i < notifies && !machine_.halted(); ++i) {
      const State::Notify n = state_.dispatch_notifies[i];
      for (size_t j = 0; j < ppis && !machine_.halted(); ++j) {
        // Skips pairs that an earlier round covered. With 2 notifications and 5 PPIs seen and now
        // 3 and 6 present, the two old notifications look only at PPI 5, while the new one looks
        // at all six.
        if (i < seen_notifies && j < seen_ppis) continue;
        const State::Ppi ppi = state_.ppis[j];
        if (n.guid == ppi.guid) RunNotification(n, ppi.interface);
      }
    }
  }
  // Reached after the last allowed round or after a halt; a halted machine is left as it is.
  if (!machine_.halted()) machine_.Fault("dispatch notifications did not settle", 0);
}

std::vector<PpiView> PeiCore::Ppis(bool by_module_only) const {
  std::vector<PpiView> out;
  for (const State::Ppi& r : state_.ppis) {
    if (!by_module_only || r.by_module)
      out.push_back({r.guid, r.interface, r.descriptor, r.by_module});
  }
  return out;
}

// Zero stands both for a GUID that isn't installed and for a PPI whose interface is null.
uint32_t PeiCore::FirstInterface(const pei::Guid& guid) const {
  for (const State::Ppi& r : state_.ppis) {
    if (r.guid == guid) return r.interface;
  }
  return 0;
}

namespace {

// Reads a descriptor list up to its terminating entry. False when the list has no
// terminator within kMaxDescriptors entries or an entry fails `valid`.
template <typename Valid, typename ReadGuidFn>
bool ReadDescriptorList(const MemoryMap& memory, uint32_t list, Valid valid, ReadGuidFn read_guid,
                        std::vector<Descriptor>* out) {
  for (uint32_t i = 0; i < kMaxDescriptors; ++i) {
    // Each entry is three words: the flags, the address of the GUID and the pointer.
    const uint32_t d = list + pei::kDescriptorSize * i;
    Descriptor desc{d, memory.PeekWord(d), {}, memory.PeekWord(d + 8)};
    desc.guid = read_guid(memory.PeekWord(d + 4));
    // One bad entry rejects the whole list. Callers record nothing until this function returns
    // true, so no half of a list is taken over.
    if (!valid(desc.flags)) return false;
    out->push_back(desc);
    // Tested after the entry is stored, because the entry that carries the terminate flag is
    // itself a valid descriptor.
    if ((desc.flags & pei::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) return true;
  }
  return false;
}

}  // namespace

uint64_t PeiCore::InstallPpi(const uint32_t* a, uint32_t n) {
  // Word 0 of a PEI service call is the services pointer, so the arguments proper start at word 1.
  const uint32_t list = pei::ArgWord(a, n, 1);
  std::vector<Descriptor> entries;
  const bool ok = list != 0 &&
                  ReadDescriptorList(
                      memory_, list,
                      [](uint32_t flags) { return (flags & pei::EFI_PEI_PPI_DESCRIPTOR_PPI) != 0; },
                      [this](uint32_t at) { return ReadGuid(at); }, &entries);
  if (!ok) {
    log_.Add("ppi_install")
        .Hex("descriptor", list)
        .Bool("by_module", true)
        .Hex("status", pei::StatusWord(pei::EFI_INVALID_PARAMETER));
    return pei::StatusWord(pei::EFI_INVALID_PARAMETER);
  }
  const size_t first = state_.ppis.size();
  // The whole list is recorded before any callback runs, so a handler called for the first PPI can
  // already locate the last one.
  for (const Descriptor& d : entries) InstallPpiRecord(d.guid, d.pointer, d.address, true);
  // Covers just this list's records. PPIs that a handler installs land behind them and get their
  // callbacks from their own install call.
  for (size_t i = first; i < first + entries.size() && !machine_.halted(); ++i) RunCallbacksFor(i);
  return pei::StatusWord(pei::EFI_SUCCESS);
}

uint64_t PeiCore::LocatePpi(const uint32_t* a, uint32_t n) {
  const uint32_t guid_address = pei::ArgWord(a, n, 1);
  const uint32_t instance = pei::ArgWord(a, n, 2);
  const uint32_t descriptor_out = pei::ArgWord(a, n, 3);
  const uint32_t interface_out = pei::ArgWord(a, n, 4);
  const pei::Guid guid = ReadGuid(guid_address);
  uint32_t seen = 0;
  for (const State::Ppi& r : state_.ppis) {
    // The counter moves only on a GUID match, because the || stops early otherwise. For instance
    // 1, the first match compares 0 with 1 and is skipped, and the second compares 1 with 1 and is
    // returned.
    if (r.guid != guid || seen++ != instance) continue;
    // Both outputs are optional: a null address skips the store and the call still succeeds.
    if (descriptor_out != 0) StoreWord(descriptor_out, r.descriptor);
    if (interface_out != 0) StoreWord(interface_out, r.interface);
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

uint64_t PeiCore::NotifyPpi(const uint32_t* a, uint32_t n) {
  const uint32_t list = pei::ArgWord(a, n, 1);
  // An injected failure returns before the list is read, so no notification is recorded.
  if (faults_.Fails(FaultPlan::Service::kNotify)) {
    log_.Add("ppi_notify")
        .Hex("descriptor", list)
        .Bool("injected", true)
        .Hex("status", pei::StatusWord(pei::EFI_OUT_OF_RESOURCES));
    return pei::StatusWord(pei::EFI_OUT_OF_RESOURCES);
  }
  constexpr uint32_t kKinds =
      pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
  std::vector<Descriptor> entries;
  const bool ok =
      list != 0 && ReadDescriptorList(
                       memory_, list, [](uint32_t flags) { return (flags & kKinds) != 0; },
                       [this](uint32_t at) { return ReadGuid(at); }, &entries);
  if (!ok) {
    log_.Add("ppi_notify")
        .Hex("descriptor", list)
        .Bool("injected", false)
        .Hex("status", pei::StatusWord(pei::EFI_INVALID_PARAMETER));
    return pei::StatusWord(pei::EFI_INVALID_PARAMETER);
  }
  std::vector<State::Notify> new_callbacks;
  for (const Descriptor& d : entries) {
    const State::Notify r{d.guid, d.flags, d.pointer, d.address};
    // With both kind bits set, the callback bit decides, so an entry lands in exactly one of the
    // two lists.
    const bool callback = (d.flags & pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0;
    (callback ? state_.callbacks : state_.dispatch_notifies).push_back(r);
    if (callback) new_callbacks.push_back(r);
    // Looked up for the log; a pointer that matches no known function gives an empty name, and the
    // notification stays recorded.
    const ModuleImage::FunctionEntry* handler = machine_.image().FunctionAt(d.pointer);
    log_.Add("ppi_notify")
        .Guid("guid", d.guid)
        .Hex("flags", d.flags)
        .Hex("descriptor", d.address)
        .Text("handler", handler != nullptr ? handler->name : std::string())
        .Hex("status", 0);
  }
  // A callback for a PPI that is already installed runs at once, once per instance.
  for (const State::Notify& r : new_callbacks) {
    // The count is fixed before the handlers run. The callback is already in the list, so a PPI
    // installed meanwhile reaches it through RunCallbacksFor, and going on to it here would run it
    // twice.
    const size_t count = state_.ppis.size();
    for (size_t j = 0; j < count && !machine_.halted(); ++j) {
      const State::Ppi ppi = state_.ppis[j];
      if (ppi.guid == r.guid) RunNotification(r, ppi.interface);
    }
  }
  return pei::StatusWord(pei::EFI_SUCCESS);
}

// --- Boot mode and HOBs -----------------------------------------------------------------------

uint64_t PeiCore::GetBootMode(const uint32_t* a, uint32_t n) {
  const uint32_t out = pei::ArgWord(a, n, 1);
  // A null output address returns an error and leaves no log entry.
  if (out == 0) return pei::StatusWord(pei::EFI_INVALID_PARAMETER);
  StoreWord(out, boot_mode_);
  log_.AddFolding("boot_mode_get").Hex("mode", boot_mode_);
  return pei::StatusWord(pei::EFI_SUCCESS);
}

uint64_t PeiCore::GetHobList(const uint32_t* a, uint32_t n) {
  const uint32_t out = pei::ArgWord(a, n, 1);
  if (out == 0) return pei::StatusWord(pei::EFI_INVALID_PARAMETER);
  StoreWord(out, hobs_.head());
  log_.AddFolding("hob_list_get").Hex("address", hobs_.head());
  return pei::StatusWord(pei::EFI_SUCCESS);
}

uint64_t PeiCore::CreateHob(const uint32_t* a, uint32_t n) {
  // The HOB type is a 16-bit argument in a 32-bit word, so the upper half is dropped.
  const uint32_t type = pei::ArgWord(a, n, 1) & 0xFFFF;
  const uint32_t length = pei::ArgWord(a, n, 2);
  const uint32_t out = pei::ArgWord(a, n, 3);
  // Every exit goes through here, so each call leaves one log entry, and the injected flag tells a
  // planned failure from a real one.
  auto done = [&](pei::EfiStatus result, uint32_t address, bool injected) {
    const uint32_t status = pei::StatusWord(result);
    log_.Add("hob_create")
        .Hex("type", type)
        .Hex("length", length)
        .Hex("address", address)
        .Bool("injected", injected)
        .Hex("status", status);
    return uint64_t{status};
  };
  if (faults_.Fails(FaultPlan::Service::kHob)) return done(pei::EFI_OUT_OF_RESOURCES, 0, true);
  if (out == 0) return done(pei::EFI_INVALID_PARAMETER, 0, false);
  const HobList::Created hob = hobs_.Create(type, length);
  // Stored on success only; on failure the caller's pointer keeps its old value.
  if (hob.status == pei::EFI_SUCCESS) StoreWord(out, hob.address);
  return done(hob.status, hob.address, false);
}

// --- Pool and pages
// -------------------------------------------------------------------------------

uint64_t PeiCore::AllocatePool(const uint32_t* a, uint32_t n) {
  const uint32_t size = pei::ArgWord(a, n, 1);
  const uint32_t out = pei::ArgWord(a, n, 2);
  auto done = [&](pei::EfiStatus result, uint32_t address, bool injected) {
    const uint32_t status = pei::StatusWord(result);
    log_.Add("pool_allocate")
        .Hex("size", size)
        .Hex("address", address)
        .Bool("injected", injected)
        .Hex("status", status);
    return uint64_t{status};
  };
  // The planned failure comes before the argument check and the allocator, so it uses up no pool
  // memory.
  if (faults_.Fails(FaultPlan::Service::kPool)) return done(pei::EFI_OUT_OF_RESOURCES, 0, true);
  if (out == 0) return done(pei::EFI_INVALID_PARAMETER, 0, false);
  const Allocator::Result r = allocator_.AllocatePool(size);
  if (r.status == pei::EFI_SUCCESS) StoreWord(out, r.address);
  return done(r.status, r.address, false);
}

uint64_t PeiCore::AllocatePages(const uint32_t* a, uint32_t n) {
  const uint32_t type = pei::ArgWord(a, n, 1);
  const uint32_t pages = pei::ArgWord(a, n, 2);
  const uint32_t out = pei::ArgWord(a, n, 3);
  auto done = [&](pei::EfiStatus result, uint32_t address, bool injected) {
    const uint32_t status = pei::StatusWord(result);
    log_.Add("pages_allocate")
        .Hex("memory_type", type)
        .Dec("pages", pages)
        .Hex("address", address)
        .Bool("injected", injected)
        .Hex("status", status);
    return uint64_t{status};
  };
  if (faults_.Fails(FaultPlan::Service::kPages)) return done(pei::EFI_OUT_OF_RESOURCES, 0, true);
  if (out == 0) return done(pei::EFI_INVALID_PARAMETER, 0, false);
  const Allocator::Result r = allocator_.AllocatePages(type, pages);
  if (r.status == pei::EFI_SUCCESS) {
    // The page address is a 64-bit output even for 32-bit callers. The upper four bytes are
    // written as 0, since a four-byte store would leave whatever the caller had there.
    const uint8_t out_bytes[8] = {static_cast<uint8_t>(r.address),
                                  static_cast<uint8_t>(r.address >> 8),
                                  static_cast<uint8_t>(r.address >> 16),
                                  static_cast<uint8_t>(r.address >> 24),
                                  0,
                                  0,
                                  0,
                                  0};
    StoreOut(out, out_bytes, 8);
  }
  return done(r.status, r.address, false);
}

uint64_t PeiCore::FreePages(const uint32_t* a, uint32_t n) {
  const uint32_t lo = pei::ArgWord(a, n, 1);
  const uint32_t hi = pei::ArgWord(a, n, 2);
  const uint32_t pages = pei::ArgWord(a, n, 3);
  // The 64-bit address takes two argument words, low one first, which moves the page count to word
  // 3. Words 0x00200000 and 0 give address 0x200000.
  const uint64_t address = uint64_t{hi} << 32 | lo;
  const uint32_t status = pei::StatusWord(allocator_.FreePages(address, pages));
  log_.Add("pages_free").Hex("address", address).Dec("pages", pages).Hex("status", status);
  return status;
}

// --- Reset
// -----------------------------------------------------------------------------------------

uint64_t PeiCore::ResetSystem2(const uint32_t* a, uint32_t n) {
  ResetCall r;
  // This service takes no services pointer, so its arguments start at word 0.
  r.type = pei::ArgWord(a, n, 0);
  r.status = pei::ArgWord(a, n, 1);
  r.data_size = pei::ArgWord(a, n, 2);
  r.data_address = pei::ArgWord(a, n, 3);
  if (r.data_address != 0) {
    // At most 4096 bytes are copied, so a huge size from the module can't make the simulator read
    // without bound; data_size still reports the size asked for.
    r.data = memory_.PeekVector(r.data_address, std::min<uint32_t>(r.data_size, 4096));
  }
  log_.Add("reset")
      .Dec("type", r.type)
      .Hex("status", r.status)
      .Dec("data_size", r.data_size)
      .Hex("data", r.data_address);
  // The record is moved away here, so the log entry above has to be written first.
  machine_.Reset(std::move(r));
  return pei::StatusWord(pei::EFI_SUCCESS);
}

}  // namespace sim
