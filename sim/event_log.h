// The one ordered log of every platform interaction of a run.
//
// An entry has a type ("ppi_install", "mmio_read", "pcd_get" …) and named fields, each
// a number (shown in hex or decimal), a text or a boolean, so the report writes it as a
// JSON object without knowing the types. Field names and types of each entry type are
// listed in docs/report.md. Repeated identical reads (busy polls, timer reads) are
// folded into one entry whose `repeat` field counts them, so long polls stay cheap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/platform/efi_types.h"

namespace sim {

struct LogField {
  enum class Kind : uint8_t { kHex, kDec, kText, kBool };
  const char* name = "";
  Kind kind = Kind::kHex;
  uint64_t number = 0;
  std::string text;
};

struct LogEntry {
  const char* type = "";
  std::vector<LogField> fields;

  // The field named `name`, or null.
  const LogField* Find(const char* name) const;
  uint64_t Number(const char* name, uint64_t fallback = 0) const;
  std::string Text(const char* name) const;

  LogEntry& Hex(const char* name, uint64_t v);
  LogEntry& Dec(const char* name, uint64_t v);
  LogEntry& Text(const char* name, std::string v);
  LogEntry& Bool(const char* name, bool v);
  LogEntry& Guid(const char* name, const pei::Guid& g);  // registry-form text
};

class EventLog {
 public:
  // Appends an entry and returns it for more fields.
  LogEntry& Add(const char* type);
  // Appends an entry, or folds it into the last one when that has the same type and
  // equal fields (its `repeat` field then counts the occurrences).
  void AddFolding(LogEntry entry);

  const std::vector<LogEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  void Clear() { entries_.clear(); }
  // Drops the entries from the `n`th on (a platform restored to a snapshot).
  void Truncate(size_t n) {
    if (n < entries_.size())
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(n), entries_.end());
  }

 private:
  std::vector<LogEntry> entries_;
};

// Registry form, upper case, with braces.
std::string GuidText(const pei::Guid& g);

}  // namespace sim
