/*
 * Stores a run's entries as headers over shared arrays of fields, GUIDs and text bytes, addressed
 * by index. Add opens an entry at the ends of those arrays and Put appends its fields, so an
 * entry's data stays contiguous only while it is the last one. Folding, Truncate and Rewind rely
 * on that layout: they undo recent work by cutting the arrays back to the positions a header
 * recorded. Entries read through a pointer to their log, which must be reset whenever the log is
 * copied or moved.
 */
#include "sim/event_log.h"

#include <cassert>
#include <cstring>

#include "sim/device.h"

namespace sim {

namespace {

bool SameName(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }

// Segment is widened before its shift, so a 16-bit value keeps its high bits. 0:31.1 packs to
// 0x1F01 and 1:0:2.0 to 0x1000200; PciFieldText takes the parts out again by narrowing casts.
uint64_t PackPci(const PciLocation& l) {
  return uint64_t{l.segment} << 24 | uint64_t{l.bus} << 16 | uint64_t{l.device} << 8 | l.function;
}

uint64_t TextHash(std::string_view text) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  // The cast stops a signed char of 0x80 or above from being sign-extended into the upper hash
  // bits.
  for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  return h;
}

}  // namespace

std::string PciFieldText(uint64_t packed) {
  return PciText(static_cast<uint16_t>(packed >> 24), static_cast<uint8_t>(packed >> 16),
                 static_cast<uint8_t>(packed >> 8), static_cast<uint8_t>(packed));
}

// --- LogEntry ----------------------------------------------------------------------

LogEntry::LogEntry(EventLog* log, const char* entry_type)
    : type(entry_type),
      log_(log),
      first_field_(static_cast<uint32_t>(log->fields_.size())),
      first_text_(static_cast<uint32_t>(log->texts_.size())),
      first_guid_(static_cast<uint32_t>(log->guids_.size())) {}

const LogField* LogEntry::begin() const { return log_->fields_.data() + first_field_; }
const LogField* LogEntry::end() const { return begin() + field_count_; }

const LogField* LogEntry::Find(const char* name) const {
  for (const LogField& f : *this) {
    if (SameName(f.name, name)) return &f;
  }
  return nullptr;
}

uint64_t LogEntry::Number(const char* name, uint64_t fallback) const {
  const LogField* f = Find(name);
  return f != nullptr && f->IsNumber() ? f->value : fallback;
}

std::string LogEntry::Text(const char* name) const {
  const LogField* f = Find(name);
  if (f == nullptr) return {};
  switch (f->kind) {
    case LogField::Kind::kText:
    case LogField::Kind::kStaticText:
      return std::string(TextOf(*f));
    case LogField::Kind::kGuid:
      return GuidText(GuidOf(*f));
    case LogField::Kind::kPci:
      return PciFieldText(f->value);
    default:
      return {};
  }
}

// For interned text the view points into the log's character buffer, so logging another text may
// invalidate it.
std::string_view LogEntry::TextOf(const LogField& f) const {
  if (f.kind == LogField::Kind::kStaticText) {
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(f.value));
  }
  return log_->TextAt(f.value);
}

const pei::Guid& LogEntry::GuidOf(const LogField& f) const { return log_->GuidAt(f.value); }

LogEntry& LogEntry::Put(const char* name, LogField::Kind kind, uint64_t value) {
  // Fields are found as a run from first_field_, so appending to an older entry would count a
  // field that lies behind a later entry's.
  assert(this == &log_->entries_.back() && "fields go to the last entry of the log only");
  log_->fields_.push_back(LogField{name, kind, value});
  ++field_count_;
  return *this;
}

// Only the address is stored, and copies of the log share it, so the text must outlive them too.
LogEntry& LogEntry::Text(const char* name, const char* static_text) {
  return Put(name, LogField::Kind::kStaticText, reinterpret_cast<uintptr_t>(static_text));
}

LogEntry& LogEntry::Text(const char* name, std::string_view text) {
  return Put(name, LogField::Kind::kText, log_->Intern(text));
}

LogEntry& LogEntry::Guid(const char* name, const pei::Guid& g) {
  log_->guids_.push_back(g);
  return Put(name, LogField::Kind::kGuid, log_->guids_.size() - 1);
}

LogEntry& LogEntry::Pci(const char* name, const PciLocation& location) {
  return Put(name, LogField::Kind::kPci, PackPci(location));
}

// The temporary dies at the end of the full expression, after the chained builder calls, so the
// comparison sees a complete entry.
FoldingEntry::~FoldingEntry() { log_.FoldLast(); }

// --- EventLog ----------------------------------------------------------------------

EventLog::EventLog(const EventLog& other)
    : entries_(other.entries_),
      fields_(other.fields_),
      guids_(other.guids_),
      chars_(other.chars_),
      texts_(other.texts_),
      text_slots_(other.text_slots_),
      limit_(other.limit_),
      refused_(other.refused_) {
  Repoint();
}

EventLog::EventLog(EventLog&& other) noexcept
    : entries_(std::move(other.entries_)),
      fields_(std::move(other.fields_)),
      guids_(std::move(other.guids_)),
      chars_(std::move(other.chars_)),
      texts_(std::move(other.texts_)),
      text_slots_(std::move(other.text_slots_)),
      limit_(other.limit_),
      refused_(other.refused_) {
  Repoint();
  // A moved-from string or vector has an unspecified value in general; clearing all of them
  // together leaves the source an empty, consistent log that can be used again. Its limit stays.
  other.Clear();
}

EventLog& EventLog::operator=(const EventLog& other) {
  if (this != &other) {
    // Copying first means that a failed allocation leaves this log unchanged.
    EventLog copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EventLog& EventLog::operator=(EventLog&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    fields_ = std::move(other.fields_);
    guids_ = std::move(other.guids_);
    chars_ = std::move(other.chars_);
    texts_ = std::move(other.texts_);
    text_slots_ = std::move(other.text_slots_);
    limit_ = other.limit_;
    refused_ = other.refused_;
    Repoint();
    other.Clear();
  }
  return *this;
}

void EventLog::Repoint() {
  for (LogEntry& e : entries_) e.log_ = this;
}

LogEntry& EventLog::Add(const char* type) {
  if (entries_.capacity() == 0) {
    // Room for a whole reference run (about 1,300 entries of 4.5 fields), so that a run
    // does not grow its arrays step by step.
    entries_.reserve(2048);
    fields_.reserve(8192);
  }
  // With a limit of 3, the fourth entry goes to index 3 and counts as refused; the fifth first
  // cuts the log back to 3, then takes the same place.
  if (entries_.size() >= limit_) {
    ++refused_;
    Truncate(limit_);  // the scratch entry of the last refused one
  }
  entries_.push_back(LogEntry(this, type));
  return entries_.back();
}

namespace {

bool SameValue(const LogEntry& ea, const LogField& a, const LogEntry& eb, const LogField& b) {
  if (a.IsText() && b.IsText()) {
    // Texts are interned once per log, so equal indexes mean equal text. Differing kinds still
    // need the content comparison: a literal "tpm" equals an interned "tpm".
    if (a.kind == b.kind && a.value == b.value) return true;  // one text, or one pointer
    return ea.TextOf(a) == eb.TextOf(b);
  }
  if (a.kind != b.kind) return false;
  // GUIDs are appended without deduplication, so equal ones can have different indexes and must be
  // compared by content.
  if (a.kind == LogField::Kind::kGuid) return ea.GuidOf(a) == eb.GuidOf(b);
  return a.value == b.value;
}

// Equal type and equal fields, ignoring the `repeat` count of `folded`.
bool Folds(const LogEntry& folded, const LogEntry& e) {
  if (!SameName(folded.type, e.type)) return false;
  const LogField* next = e.begin();
  for (const LogField& f : folded) {
    // Only the earlier entry's count is skipped: {offset, value, repeat 3} still matches a new
    // {offset, value}.
    if (SameName(f.name, "repeat")) continue;
    if (next == e.end() || !SameName(f.name, next->name) || !SameValue(folded, f, e, *next)) {
      return false;
    }
    ++next;
  }
  return next == e.end();
}

}  // namespace

void EventLog::FoldLast() {
  const size_t n = entries_.size();
  if (n < 2 || !Folds(entries_[n - 2], entries_[n - 1])) return;
  // The duplicate must go first, because CountRepeat may append a field, which only the last entry
  // can take.
  Truncate(n - 1);
  CountRepeat();
  // With a limit of 3 and n of 4, Add had already counted this entry as refused.
  if (n - 1 == limit_) --refused_;  // the entry past the limit folded into a kept one
}

void EventLog::CountRepeat() {
  LogEntry& last = entries_.back();
  for (size_t i = last.field_count_; i-- > 0;) {
    LogField& f = fields_[last.first_field_ + i];
    if (SameName(f.name, "repeat")) {
      ++f.value;
      return;
    }
  }
  // The first repeat makes two occurrences: the original and this one.
  last.Dec("repeat", 2);
}

bool EventLog::LastIs(const char* type) const {
  return !entries_.empty() && SameName(entries_.back().type, type);
}

LogField* EventLog::LastField(const char* name) {
  if (entries_.empty()) return nullptr;
  const LogEntry& last = entries_.back();
  for (uint32_t i = 0; i < last.field_count_; ++i) {
    LogField& f = fields_[last.first_field_ + i];
    if (SameName(f.name, name)) return &f;
  }
  return nullptr;
}

void EventLog::Clear() {
  refused_ = 0;
  entries_.clear();
  fields_.clear();
  guids_.clear();
  chars_.clear();
  texts_.clear();
  text_slots_.clear();
}

// Cuts each side array to where the first dropped entry began. A text that entry shares with an
// earlier one has an index below first_text_ and survives. The headers go last, since
// first_dropped refers into them.
void EventLog::Truncate(size_t size) {
  if (size >= entries_.size()) return;
  const LogEntry& first_dropped = entries_[size];
  fields_.resize(first_dropped.first_field_);
  guids_.resize(first_dropped.first_guid_);
  DropTextsFrom(first_dropped.first_text_);
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(size), entries_.end());
}

EventLog::Mark EventLog::MarkHere() const {
  Mark mark;
  mark.size = entries_.size();
  if (!entries_.empty()) mark.last_fields.assign(entries_.back().begin(), entries_.back().end());
  return mark;
}

// Restoring the saved fields also removes a repeat field added since the mark: an entry grown from
// two fields to three returns to two. After the truncation its fields are the tail of fields_, so
// they can be replaced without moving others.
void EventLog::Rewind(const Mark& mark) {
  Truncate(mark.size);
  if (mark.size == 0 || mark.size > entries_.size()) return;
  // Only repeat counts and updated values change in a last entry: its texts and GUIDs
  // are the ones it had.
  LogEntry& last = entries_.back();
  fields_.resize(last.first_field_);
  fields_.insert(fields_.end(), mark.last_fields.begin(), mark.last_fields.end());
  last.field_count_ = static_cast<uint32_t>(mark.last_fields.size());
}

std::string_view EventLog::TextAt(uint64_t index) const {
  const TextSpan& t = texts_[index];
  return std::string_view(chars_.data() + t.offset, t.size);
}

size_t EventLog::MemoryBytes() const {
  return entries_.capacity() * sizeof(LogEntry) + fields_.capacity() * sizeof(LogField) +
         guids_.capacity() * sizeof(pei::Guid) + chars_.capacity() +
         texts_.capacity() * sizeof(TextSpan) + text_slots_.capacity() * sizeof(uint32_t);
}

// Linear probing over a power-of-two table at most half full. The table always equals
// the texts inserted in index order, so the newest texts can be taken out again by
// emptying their slots, newest first (DropTextsFrom).
uint32_t EventLog::Intern(std::string_view text) {
  // Growing before the search keeps an empty slot available, so probing ends. A table of 64 holds
  // 32 texts; the next call doubles it to 128, even if its text is already present.
  if (2 * (texts_.size() + 1) > text_slots_.size()) {
    std::vector<uint32_t> slots(text_slots_.empty() ? 64 : 2 * text_slots_.size(), 0);
    const size_t mask = slots.size() - 1;
    for (uint32_t i = 0; i < texts_.size(); ++i) {
      size_t s = TextHash(TextAt(i)) & mask;
      while (slots[s] != 0) s = (s + 1) & mask;
      slots[s] = i + 1;
    }
    text_slots_ = std::move(slots);
  }
  const size_t mask = text_slots_.size() - 1;
  size_t s = TextHash(text) & mask;
  while (text_slots_[s] != 0) {
    const uint32_t index = text_slots_[s] - 1;
    if (TextAt(index) == text) return index;
    s = (s + 1) & mask;
  }
  const uint32_t index = static_cast<uint32_t>(texts_.size());
  texts_.push_back(
      TextSpan{static_cast<uint32_t>(chars_.size()), static_cast<uint32_t>(text.size())});
  chars_.append(text.data(), text.size());
  text_slots_[s] = index + 1;
  return index;
}

void EventLog::DropTextsFrom(uint32_t first) {
  if (first >= texts_.size()) return;
  const size_t mask = text_slots_.size() - 1;
  // An older text never probed past a newer one's slot, so emptying newest first breaks no
  // remaining chain. The bytes are cut only afterwards, because finding each slot hashes the text
  // again.
  for (uint32_t i = static_cast<uint32_t>(texts_.size()); i-- > first;) {
    size_t s = TextHash(TextAt(i)) & mask;
    while (text_slots_[s] != i + 1) s = (s + 1) & mask;
    text_slots_[s] = 0;
  }
  chars_.resize(texts_[first].offset);
  texts_.resize(first);
}

}  // namespace sim
