#include "sim/block_names.h"

#include <fmt/format.h>

#include <cctype>
#include <stdexcept>

#include "sim/scenario.h"  // ParseGuid

namespace sim {

namespace {

// Each row: the block's GUID in registry form as the documentation writes it, and its
// role name (null when the documentation names the block only by its GUID).
struct NameRow {
  const char* guid;
  const char* role;
};

constexpr NameRow kNameRows[] = {
    // Board, digest and enable-mask blocks; the pre-memory gate block.
    {"{FB631590-79C9-4F0D-A996-EEE29866FAFD}", "board"},
    {"{762F9DDB-1C89-4612-846B-EEDC8F622545}", "digest"},
    {"{D7E7E1E6-CBEC-4F5F-AED3-FDC0A8B07E25}", "enable-mask"},
    {"{0FD5C346-8260-4067-9469-CF9168A34290}", nullptr},  // PreMemoryPolicy
    // PCH blocks.
    {"{6ED94C8C-25F7-4686-B246-CA4DE2954B5D}", nullptr},
    {"{1B318AD1-AA0D-4764-99FD-BB2BF47F7ED6}", nullptr},
    {"{B3A61210-1CD3-4797-8EE6-D3429C4F17BD}", nullptr},
    {"{0E9259B8-3DDE-40C7-AA5F-94829A868FAF}", nullptr},
    {"{42C4D7F3-981D-4475-A2AE-ADCDD5CE871E}", nullptr},
    {"{09A2B815-BE29-45EF-BFBF-58EAAC5E2978}", nullptr},
    {"{60FBF3B8-96D4-4187-849E-AAF75C4BE1E3}", nullptr},
    {"{265CE069-D8CF-48BE-AE12-024C2512FAF8}", nullptr},
    {"{D61A6A07-AD25-BFC2-8C60-D0D1F41314BC}", nullptr},
    {"{F5F87B4F-CC3C-408D-89E3-61C59C5407C4}", "SATA"},
    {"{43B6F112-3851-4DDC-81B9-E45A2B0EB325}", "SATA root-port assignment"},
    {"{0A53B507-988B-475C-BF76-33DE106D9484}", "PCH root port"},
    {"{B2DA9CCD-6A8C-4BB6-B3E6-CDFBB7668BDE}", "USB"},
    {"{576C1134-2E0C-CB7D-CD3F-AC682DAED3F2}", "USB2 port parameter"},
    {"{6CC06EBF-0D34-4340-BC16-DA09E5783ADB}", "controller interface"},
    {"{433AE2AA-C5A6-46ED-9419-1E5DB81C5740}", "auxiliary interface"},
    {"{E53EBEF7-103D-4A70-9B6A-73EE5F4C8DF5}", nullptr},
    {"{4B2DE99E-7517-4D04-8C02-F11A592B142F}", nullptr},
    {"{7EB3CE7E-82E0-4CD7-BDE5-B2BF4E91C34C}", nullptr},
    {"{D38F1E2B-21B3-43D1-9FA8-A5E178731E88}", nullptr},  // PreMemoryPolicy
    {"{8A838E0A-A639-46F0-A9CE-70C485FBA80D}", nullptr},
    {"{68EE8BD4-05F2-4656-AEE4-AD10C722C34F}", nullptr},
    {"{2873D0F1-00F6-40AB-AC36-9A68BA873E6C}", nullptr},
    {"{93826157-DC85-4E34-AED9-6EA10DF9E3A7}", nullptr},
    {"{4416506D-1197-4722-A5B4-4611F9239EAE}", nullptr},
    // Blocks of the full update mode.
    {"{2474DCB8-4BB4-49DA-8783-7CD3D385FF07}", nullptr},
    {"{D4DBA957-0D9C-4AF2-9D40-35A844E493AD}", nullptr},
    {"{5161ED3D-90BF-436F-B833-D71789B348C1}", nullptr},
    // Trace hub memory, system-agent devices.
    {"{4ED6D282-22F3-4FE1-A661-061A973859D8}", "trace hub memory"},
    {"{04249AC0-0088-439F-A74E-A7042A062F5D}", "graphics"},
    {"{53E0EF18-B8A8-4795-A66D-E4772CC3AE82}", nullptr},  // option block
    {"{3B6D998E-8B6E-4F53-BE41-074195538AAF}", nullptr},  // option block
    {"{9749A5FB-9130-44F0-8F61-DBFF8EF2CAC7}", "per-port"},
    {"{79B52C74-B9BA-4F36-A240-F2410D20848A}", "VMD"},
    {"{8EBF9FEE-7496-42B4-A6F6-CF2B339930D6}", "value"},
    // CPU, power-management and ME blocks.
    {"{48C3AAC9-D66C-42E4-9B1D-39045F465341}", "CPU"},
    {"{A021E31D-7C14-47DA-B5EC-CABB4D76EDC8}", "power-management"},
    {"{254766C9-929D-4EAC-9EEC-DFA20244B5EA}", nullptr},
    {"{562FA1C8-55EE-4E2F-91CA-8D8450032F0E}", "ratio-table"},
    {"{04E7F850-19B5-47BA-9D28-B1E75E1F4853}", nullptr},
    {"{7254546A-ACE3-4A32-9AC2-F0CC284E1E4D}", "ME feature"},
    {"{9BAD5628-657B-48E3-B111-C3B9EBEAEE17}", nullptr},
};

std::vector<KnownBlock> ParseRows() {
  std::vector<KnownBlock> blocks;
  for (const NameRow& row : kNameRows) {
    KnownBlock b;
    if (!ParseGuid(row.guid, &b.guid)) throw std::logic_error(std::string("bad GUID ") + row.guid);
    b.role = row.role;
    blocks.push_back(b);
  }
  return blocks;
}

// Letters in lower case; ' ', '-' and '_' as one separator.
std::string Folded(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += (c == ' ' || c == '_') ? '-'
                                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The 32 hex digits of the registry form, in its order, upper case.
std::string GuidDigits(const pei::Guid& g) {
  return fmt::format("{:08X}{:04X}{:04X}{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.data1,
                     g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                     g.data4[5], g.data4[6], g.data4[7]);
}

// The hex digits of `text` in upper case when it reads as the start of a registry-form
// GUID (an optional opening brace, hex digits, dashes where the registry form has them,
// a closing brace only after all 32 digits); "" otherwise.
std::string PrefixDigits(std::string_view text) {
  std::string digits;
  size_t i = 0;
  if (!text.empty() && text[0] == '{') ++i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (c == '}' && i + 1 == text.size() && digits.size() == 32) {
      break;
    } else if (c != '-' || (digits.size() != 8 && digits.size() != 12 && digits.size() != 16 &&
                            digits.size() != 20)) {
      return "";
    }
  }
  return digits.size() > 32 ? "" : digits;
}

constexpr size_t kShortestPrefix = 4;

}  // namespace

const std::vector<KnownBlock>& KnownBlocks() {
  static const std::vector<KnownBlock> blocks = ParseRows();
  return blocks;
}

const KnownBlock* FindKnownBlock(const pei::Guid& guid) {
  for (const KnownBlock& b : KnownBlocks()) {
    if (b.guid == guid) return &b;
  }
  return nullptr;
}

std::string GuidPrefix(const pei::Guid& guid) { return fmt::format("{:08X}", guid.data1); }

std::string BlockName(const pei::Guid& guid) {
  const KnownBlock* b = FindKnownBlock(guid);
  return b != nullptr && b->role != nullptr ? std::string(b->role) : GuidPrefix(guid);
}

bool BlockNameMatches(std::string_view text, const pei::Guid& guid) {
  if (text.empty()) return false;
  const KnownBlock* b = FindKnownBlock(guid);
  if (b != nullptr && b->role != nullptr && Folded(text) == Folded(b->role)) return true;
  const std::string digits = PrefixDigits(text);
  return digits.size() >= kShortestPrefix &&
         GuidDigits(guid).compare(0, digits.size(), digits) == 0;
}

std::vector<const KnownBlock*> FindKnownBlocks(std::string_view text) {
  std::vector<const KnownBlock*> found;
  for (const KnownBlock& b : KnownBlocks()) {
    if (BlockNameMatches(text, b.guid)) found.push_back(&b);
  }
  return found;
}

}  // namespace sim
