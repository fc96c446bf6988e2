// The one ordered log of every platform interaction of a run.
//
// An entry has a type ("ppi_install", "mmio_read", "pcd_get" …) and named fields, so the
// report writes it as a JSON object without knowing the types. Field names and types of
// each entry type are listed in docs/report.md.
//
// The log is built for runs that log a thousand entries and are repeated thousands of
// times, so an entry costs no allocation of its own and nothing is formatted when it is
// logged:
//   - `entries_` holds one small header per entry (its type and where its fields are);
//   - `fields_` holds the fields of every entry, one after the other: a name, a kind and
//     a 64-bit value. Numbers and booleans are the value itself; a PCI location is
//     packed into it; a GUID is an index into `guids_`, a side array of 16-byte values;
//     a text is an index into the log's string table (each distinct text is kept once)
//     or, for texts with static storage, the pointer itself.
// GUIDs, PCI locations and hex numbers become text only when a report or summary is
// written (or a test asks for a field's text).
//
// Entries are built in place: `Add` appends a header and returns it; its builder
// methods append fields behind it (only the last entry of a log can take fields).
// Repeated identical reads (busy polls, timer reads) fold into one entry whose `repeat`
// field counts them: `AddFolding` builds the entry in place as well and, when the
// builder ends, drops it again if it equals the entry before it and counts a repeat
// there instead.
//
// A log may be given a limit on its entries (`SetLimit`): once it holds that many, each
// further entry is built in one scratch place past the limit, which the next entry
// reuses, and counted as refused; the owner of the run sees `overflowed()` and stops,
// and `DropPastLimit` removes the scratch entry. Memory stays bounded whatever the run
// does, and no exception has to cross the module's code.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "module/platform/efi_types.h"
#include "sim/format.h"

namespace sim {

struct PciLocation;
class EventLog;

struct LogField {
  enum class Kind : uint8_t {
    kHex,         // a number shown in hex
    kDec,         // a number shown in decimal
    kBool,        // 0 or 1
    kText,        // an index into the log's string table
    kStaticText,  // a `const char*` with static storage
    kGuid,        // an index into the log's GUIDs
    kPci,         // a PCI location: segment << 24 | bus << 16 | device << 8 | function
  };
  const char* name = "";  // static storage
  Kind kind = Kind::kHex;
  uint64_t value = 0;

  bool IsText() const { return kind == Kind::kText || kind == Kind::kStaticText; }
  bool IsNumber() const { return kind == Kind::kHex || kind == Kind::kDec || kind == Kind::kBool; }
};

// "0:31.1" (the segment shown only when nonzero: "1:0:2.0") from a packed kPci value.
std::string PciFieldText(uint64_t packed);

// One entry of a log. Readers get entries from `EventLog::entries()`; the builder
// methods are for the code that logs, and work only on the last entry of the log.
class LogEntry {
 public:
  const char* type = "";

  // --- reading --------------------------------------------------------------------
  const LogField* begin() const;
  const LogField* end() const;
  size_t field_count() const { return field_count_; }
  // The field named `name` (the first one, if several), or null.
  const LogField* Find(const char* name) const;
  // The value of a hex, decimal or boolean field; `fallback` when absent or not a number.
  uint64_t Number(const char* name, uint64_t fallback = 0) const;
  // A field as text: texts as they are, GUIDs in registry form, PCI locations as
  // "0:31.1"; empty when absent or a number.
  std::string Text(const char* name) const;
  // The text of a text field (kText or kStaticText) of this entry.
  std::string_view TextOf(const LogField& field) const;
  // The GUID of a kGuid field of this entry.
  const pei::Guid& GuidOf(const LogField& field) const;

  // --- building (the last entry of the log only) ----------------------------------
  LogEntry& Hex(const char* name, uint64_t v) { return Put(name, LogField::Kind::kHex, v); }
  LogEntry& Dec(const char* name, uint64_t v) { return Put(name, LogField::Kind::kDec, v); }
  LogEntry& Bool(const char* name, bool v) { return Put(name, LogField::Kind::kBool, v ? 1 : 0); }
  // A text with static storage (a string literal, a name from a constant table): the
  // log keeps the pointer.
  LogEntry& Text(const char* name, const char* static_text);
  // Any other text: the log keeps a copy in its string table.
  LogEntry& Text(const char* name, std::string_view text);
  LogEntry& Text(const char* name, const std::string& text) {
    return Text(name, std::string_view(text));
  }
  LogEntry& Guid(const char* name, const pei::Guid& g);
  LogEntry& Pci(const char* name, const PciLocation& location);

 private:
  friend class EventLog;
  LogEntry(EventLog* log, const char* entry_type);
  LogEntry& Put(const char* name, LogField::Kind kind, uint64_t value);

  EventLog* log_;
  uint32_t first_field_;
  uint32_t field_count_ = 0;
  // The log's text and GUID counts when this entry began; what came later belongs to
  // this entry or later ones (Truncate).
  uint32_t first_text_;
  uint32_t first_guid_;
};

// What `EventLog::AddFolding` returns: the entry's builder methods; at the end of the
// statement that built it, the entry is folded into the one before it when equal.
class FoldingEntry {
 public:
  explicit FoldingEntry(EventLog& log, LogEntry& entry) : log_(log), entry_(entry) {}
  FoldingEntry(const FoldingEntry&) = delete;
  FoldingEntry& operator=(const FoldingEntry&) = delete;
  ~FoldingEntry();

  FoldingEntry& Hex(const char* name, uint64_t v) { return entry_.Hex(name, v), *this; }
  FoldingEntry& Dec(const char* name, uint64_t v) { return entry_.Dec(name, v), *this; }
  FoldingEntry& Bool(const char* name, bool v) { return entry_.Bool(name, v), *this; }
  FoldingEntry& Text(const char* name, const char* static_text) {
    return entry_.Text(name, static_text), *this;
  }
  FoldingEntry& Text(const char* name, std::string_view text) {
    return entry_.Text(name, text), *this;
  }
  FoldingEntry& Text(const char* name, const std::string& text) {
    return entry_.Text(name, text), *this;
  }
  FoldingEntry& Guid(const char* name, const pei::Guid& g) { return entry_.Guid(name, g), *this; }
  FoldingEntry& Pci(const char* name, const PciLocation& l) { return entry_.Pci(name, l), *this; }

 private:
  EventLog& log_;
  LogEntry& entry_;
};

class EventLog {
 public:
  EventLog() = default;
  // Entries point back at their log: a copy or a moved log re-points them.
  EventLog(const EventLog& other);
  EventLog(EventLog&& other) noexcept;
  EventLog& operator=(const EventLog& other);
  EventLog& operator=(EventLog&& other) noexcept;

  // Appends an entry and returns it for its fields.
  LogEntry& Add(const char* type);
  // Appends an entry that, once built, folds into the last one when that has the same
  // type and equal fields (its `repeat` field then counts the occurrences).
  FoldingEntry AddFolding(const char* type) { return FoldingEntry(*this, Add(type)); }

  // The last entry occurred once more: its `repeat` field counts up (added as 2 when
  // the entry has none). The log must not be empty.
  void CountRepeat();
  // True when the log is not empty and its last entry has type `type`.
  bool LastIs(const char* type) const;
  // The field `name` of the last entry, for updating a folded entry in place; null when
  // the log is empty or the entry has no such field.
  LogField* LastField(const char* name);

  const std::vector<LogEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  void Clear();

  // Keeps at most `max_entries` entries (see above); the default is no limit.
  void SetLimit(size_t max_entries) { limit_ = max_entries; }
  size_t limit() const { return limit_; }
  // Entries that came past the limit (and were not folded into a kept one).
  uint64_t refused() const { return refused_; }
  bool overflowed() const { return refused_ != 0; }
  // Removes the entry built past the limit, if there is one.
  void DropPastLimit() { Truncate(limit_); }
  // Drops every entry from the `size`-th on (and the texts and GUIDs only they used),
  // as if the log had never grown past `size` entries. Costs what is dropped.
  void Truncate(size_t size);

  // A point to come back to (a snapshot of a platform): the log's size and the fields
  // of its last entry, which a folded repeat may change afterwards.
  struct Mark {
    size_t size = 0;
    std::vector<LogField> last_fields;
  };
  Mark MarkHere() const;
  // Back to `mark` (taken from this log, which has not been cleared or truncated below
  // it since): later entries dropped, the last entry's fields as they were. Costs what
  // is dropped.
  void Rewind(const Mark& mark);

  std::string_view TextAt(uint64_t index) const;
  const pei::Guid& GuidAt(uint64_t index) const { return guids_[index]; }
  // Bytes the log holds (headers, fields, texts, GUIDs and the text index).
  size_t MemoryBytes() const;

 private:
  friend class LogEntry;
  friend class FoldingEntry;

  uint32_t Intern(std::string_view text);
  void DropTextsFrom(uint32_t first);
  void FoldLast();
  void Repoint();

  std::vector<LogEntry> entries_;
  std::vector<LogField> fields_;
  std::vector<pei::Guid> guids_;
  // The string table: every distinct text once, its bytes in `chars_`, found again by
  // an open-addressing index (slots hold text index + 1; 0 is empty).
  struct TextSpan {
    uint32_t offset;
    uint32_t size;
  };
  std::string chars_;
  std::vector<TextSpan> texts_;
  std::vector<uint32_t> text_slots_;
  size_t limit_ = std::numeric_limits<size_t>::max();
  uint64_t refused_ = 0;
};

}  // namespace sim
