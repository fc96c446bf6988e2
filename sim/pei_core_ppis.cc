// The PPIs the PEI core installs for the module, as faces of the platform's parts:
// both PCD PPIs (the PCD database), the read-only variable PPI (the variable store and
// the fault plan), the firmware-volume PPI (the volume in placed memory), and the
// services of PolicyServicePpi and of the patch-target PPI.
#include <string>

#include "module/platform/pei_access.h"
#include "sim/firmware_volume.h"
#include "sim/pei_core.h"

namespace sim {
namespace {

// Answers the calls the module makes through PPI members. Arguments arrive as 32-bit words, and
// those that are pointers are followed through the simulated memory. A handler asks the PCD
// database, the fault plan and variable store, or the firmware volume for its result, writes
// out-parameters back into memory, and logs the call before returning. The variable and volume
// handlers share a shape: a local `done` builds the status word and logs it, so each way out
// leaves one entry.
constexpr uint32_t kVariableAttributes = 0x7;  // non-volatile, boot and runtime access

const char* WidthName(unsigned bytes, bool is_bool) {
  // The flag is tested before the width, so a bool is logged as "bool" whatever byte count comes
  // with it.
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

// Stores the low `n` bytes of `value`, lowest first: 0x1234 with `n` = 4 becomes 34 12 00 00. The
// vector must already reach `at + n`, since nothing here grows it.
void PutLe(std::vector<uint8_t>& v, size_t at, uint64_t value, unsigned n) {
  for (unsigned i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutGuid(std::vector<uint8_t>& v, size_t at, const pei::Guid& g) {
  for (unsigned i = 0; i < 16; ++i) v[at + i] = g.Byte(i);
}

// The reader holds a reference to `memory`, not a copy, so it must not outlive it.
ByteReader ReaderOf(const MemoryMap& memory) {
  return [&memory](uint32_t address, uint8_t* out, uint32_t n) { memory.Peek(address, out, n); };
}

}  // namespace

// --- PCDs -----------------------------------------------------------------------------------

uint64_t PeiCore::PcdGet(uint32_t token, unsigned bytes, bool is_bool) {
  const uint64_t v = pcds_.Get(token, bytes, is_bool);
  log_.Add("pcd_get").Hex("token", token).Text("width", WidthName(bytes, is_bool)).Hex("value", v);
  return v;
}

uint64_t PeiCore::PcdSet(uint32_t token, unsigned bytes, bool is_bool, uint64_t value) {
  // The log takes the value the database hands back, not the argument, so it shows what was really
  // stored.
  const uint64_t stored = pcds_.Set(token, bytes, is_bool, value);
  log_.Add("pcd_set")
      .Hex("token", token)
      .Text("width", WidthName(bytes, is_bool))
      .Hex("value", stored);
  return pei::StatusWord(pei::EFI_SUCCESS);
}

uint64_t PeiCore::PcdExGet(uint32_t guid_address, uint32_t token, unsigned bytes, bool is_bool) {
  // The token is looked up within the space this GUID names, so the GUID is read from the module's
  // memory first and logged with the token.
  const pei::Guid space = ReadGuid(guid_address);
  const uint64_t v = pcds_.GetEx(space, token, bytes, is_bool);
  log_.Add("pcd_ex_get")
      .Guid("space", space)
      .Hex("token", token)
      .Text("width", WidthName(bytes, is_bool))
      .Hex("value", v);
  return v;
}

uint64_t PeiCore::PcdExSet(uint32_t guid_address, uint32_t token, unsigned bytes, bool is_bool,
                           uint64_t value) {
  const pei::Guid space = ReadGuid(guid_address);
  const uint64_t stored = pcds_.SetEx(space, token, bytes, is_bool, value);
  log_.Add("pcd_ex_set")
      .Guid("space", space)
      .Hex("token", token)
      .Text("width", WidthName(bytes, is_bool))
      .Hex("value", stored);
  return pei::StatusWord(pei::EFI_SUCCESS);
}

// --- Variables -------------------------------------------------------------------------------

// GetVariable(this, name*, guid*, attributes* (may be 0), size* (in/out), data*).
uint64_t PeiCore::GetVariable(const uint32_t* a, uint32_t n) {
  const uint32_t name_address = pei::ArgWord(a, n, 1);
  const uint32_t guid_address = pei::ArgWord(a, n, 2);
  const uint32_t attributes_out = pei::ArgWord(a, n, 3);
  const uint32_t size_address = pei::ArgWord(a, n, 4);
  const uint32_t data_address = pei::ArgWord(a, n, 5);
  std::string name;
  bool terminated = false;
  bool non_ascii = false;  // no stored name has such characters
  if (name_address != 0) {
    // The name is a string of 16-bit characters, low byte first. The terminator must be among the
    // first kMaxVariableName characters; otherwise, as for a null name, `terminated` stays false
    // and the call ends as an invalid parameter.
    for (uint32_t i = 0; i < kMaxVariableName; ++i) {
      uint8_t c[2];
      memory_.Peek(name_address + 2 * i, c, 2);
      const uint16_t ch = static_cast<uint16_t>(c[0] | c[1] << 8);
      if (ch == 0) {
        terminated = true;
        break;
      }
      if (ch >= 0x80) non_ascii = true;
      // The '?' only keeps the logged name readable. Lookups must go by `non_ascii`, or such a
      // name could match a stored one that really contains '?'.
      name.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    }
  }
  const uint32_t size_in = size_address != 0 ? memory_.PeekWord(size_address) : 0;
  const pei::Guid vendor = guid_address != 0 ? ReadGuid(guid_address) : pei::Guid{};
  auto done = [&](pei::EfiStatus result, uint32_t size_out, bool injected) {
    const uint32_t status = pei::StatusWord(result);
    log_.Add("variable_get")
        .Text("name", name)
        .Guid("guid", vendor)
        .Hex("size_in", size_in)
        .Hex("size_out", size_out)
        .Bool("injected", injected)
        .Hex("status", status);
    return uint64_t{status};
  };
  if (!terminated || guid_address == 0 || size_address == 0) {
    return done(pei::EFI_INVALID_PARAMETER, size_in, false);
  }
  uint32_t injected_status = 0;
  // Planned faults come before the lookup, so a read can be made to fail whether or not the
  // variable exists. Names with non-ASCII characters skip the plan and end as not found.
  if (!non_ascii && faults_.FailsRead(name, &injected_status)) {
    return done(pei::StatusFromWord(injected_status), size_in, true);
  }
  const std::vector<uint8_t>* data = non_ascii ? nullptr : variables_.Find(name, vendor);
  if (data == nullptr) return done(pei::EFI_NOT_FOUND, size_in, false);
  const uint32_t size = static_cast<uint32_t>(data->size());
  // This comes before the check of the data pointer, so a caller can ask for the size with size 0
  // and a null buffer. For an 8-byte variable and a size of 4, the size word becomes 8, no data is
  // written and the status is EFI_BUFFER_TOO_SMALL.
  if (size_in < size) {
    StoreWord(size_address, size);
    return done(pei::EFI_BUFFER_TOO_SMALL, size, false);
  }
  // An empty variable needs no buffer: with size 0 the data pointer is neither checked nor
  // written, and the call succeeds.
  if (data_address == 0 && size != 0) return done(pei::EFI_INVALID_PARAMETER, size_in, false);
  if (size != 0 && !StoreOut(data_address, data->data(), size)) {
    return done(pei::EFI_INVALID_PARAMETER, size_in, false);
  }
  // Size and attributes are written only once the data is in place, so a failed copy leaves both
  // as the caller had them.
  StoreWord(size_address, size);
  if (attributes_out != 0) StoreWord(attributes_out, kVariableAttributes);
  return done(pei::EFI_SUCCESS, size, false);
}

// --- Firmware volume ------------------------------------------------------------------------

// FindFileByName(this, file name*, volume handle* (in/out), file handle* out).
uint64_t PeiCore::FvFindFileByName(const uint32_t* a, uint32_t n) {
  const uint32_t name_address = pei::ArgWord(a, n, 1);
  const uint32_t volume_address = pei::ArgWord(a, n, 2);
  const uint32_t file_out = pei::ArgWord(a, n, 3);
  const pei::Guid name = ReadGuid(name_address);
  const uint32_t volume = volume_address != 0 ? memory_.PeekWord(volume_address) : 0;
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
  // A volume handle of 0 means the configured volume. The core knows just that one, so any other
  // handle, or no configured volume at all, gives EFI_NOT_FOUND.
  const uint32_t searched = volume != 0 ? volume : firmware_volume_;
  if (searched == 0 || searched != firmware_volume_) return done(pei::EFI_NOT_FOUND, 0);
  const std::optional<FfsFile> file = sim::FindFileByName(ReaderOf(memory_), searched, name);
  if (!file) return done(pei::EFI_NOT_FOUND, 0);
  StoreWord(file_out, file->address);
  // A caller that passed handle 0 gets the volume that was searched back in the same word. The log
  // keeps the handle as it came in.
  StoreWord(volume_address, searched);
  return done(pei::EFI_SUCCESS, file->address);
}

// FindSectionByType(this, section type, file handle, section data** out).
uint64_t PeiCore::FvFindSectionByType(const uint32_t* a, uint32_t n) {
  // Only the low byte of the argument counts as the section type: 0x119 is searched and logged as
  // 0x19.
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
  const ByteReader read = ReaderOf(memory_);
  // The handle is the file address that FvFindFileByName handed out, and it is resolved again
  // within the configured volume on each call.
  const std::optional<FfsFile> file =
      firmware_volume_ != 0 ? FileAt(read, firmware_volume_, handle) : std::nullopt;
  if (!file) return done(pei::EFI_NOT_FOUND, 0);
  const std::optional<FfsSection> section = FindSection(read, *file, type);
  if (!section) return done(pei::EFI_NOT_FOUND, 0);
  // The caller gets the address of the contents, past the section header: a section at 0x1000 with
  // a 4-byte header yields 0x1004.
  const uint32_t data = section->address + section->header_size;
  StoreWord(out, data);
  return done(pei::EFI_SUCCESS, data);
}

// GetFileInfo(this, file handle, EFI_FV_FILE_INFO* out): name, type, attributes,
// buffer (the data after the file header) and its size.
uint64_t PeiCore::FvGetFileInfo(const uint32_t* a, uint32_t n) {
  const uint32_t handle = pei::ArgWord(a, n, 1);
  const uint32_t out = pei::ArgWord(a, n, 2);
  auto done = [&](pei::EfiStatus result) {
    const uint32_t status = pei::StatusWord(result);
    log_.Add("fv_file_info").Hex("file", handle).Hex("status", status);
    return uint64_t{status};
  };
  if (out == 0) return done(pei::EFI_INVALID_PARAMETER);
  const std::optional<FfsFile> file =
      firmware_volume_ != 0 ? FileAt(ReaderOf(memory_), firmware_volume_, handle) : std::nullopt;
  // An unknown handle is an invalid parameter here, whereas FvFindSectionByType answers the same
  // case with EFI_NOT_FOUND.
  if (!file) return done(pei::EFI_INVALID_PARAMETER);
  // The 28 bytes are the structure as the module reads it: GUID at 0, type at 16, attributes at
  // 17, two zero padding bytes, then the buffer address at 20 and its size at 24.
  std::vector<uint8_t> info(28, 0);
  PutGuid(info, 0, file->name);
  info[16] = file->type;
  info[17] = file->attributes;
  PutLe(info, 20, file->data(), 4);
  // The file size includes its header, so the header is taken off: 0x118 bytes with a 0x18-byte
  // header leave 0x100.
  PutLe(info, 24, file->size - file->header_size, 4);
  StoreOut(out, info.data(), 28);
  return done(pei::EFI_SUCCESS);
}

// --- Services of other modules' PPIs -----------------------------------------------------

uint64_t PeiCore::PolicyService() {
  log_.Add("policy_service").Hex("status", policy_service_status_);
  // The configured word goes back unconverted, so a test can choose any status; it is 0 until
  // set_policy_service_status is called.
  return uint64_t{policy_service_status_};
}

uint64_t PeiCore::PatchTargetService() {
  log_.Add("patch_target_service").Hex("status", 0);
  return uint64_t{pei::StatusWord(pei::EFI_SUCCESS)};
}

}  // namespace sim
