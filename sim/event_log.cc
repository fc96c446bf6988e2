#include "sim/event_log.h"

#include <cstdio>

namespace sim {

const LogField* LogEntry::Find(const char* name) const {
  for (const LogField& f : fields) {
    if (std::string_view(f.name) == name) return &f;
  }
  return nullptr;
}

uint64_t LogEntry::Number(const char* name, uint64_t fallback) const {
  const LogField* f = Find(name);
  return f != nullptr && f->kind != LogField::Kind::kText ? f->number : fallback;
}

std::string LogEntry::Text(const char* name) const {
  const LogField* f = Find(name);
  return f != nullptr && f->kind == LogField::Kind::kText ? f->text : std::string();
}

LogEntry& LogEntry::Hex(const char* name, uint64_t v) {
  fields.push_back(LogField{name, LogField::Kind::kHex, v, {}});
  return *this;
}

LogEntry& LogEntry::Dec(const char* name, uint64_t v) {
  fields.push_back(LogField{name, LogField::Kind::kDec, v, {}});
  return *this;
}

LogEntry& LogEntry::Text(const char* name, std::string v) {
  fields.push_back(LogField{name, LogField::Kind::kText, 0, std::move(v)});
  return *this;
}

LogEntry& LogEntry::Bool(const char* name, bool v) {
  fields.push_back(LogField{name, LogField::Kind::kBool, v ? 1u : 0u, {}});
  return *this;
}

LogEntry& LogEntry::Guid(const char* name, const pei::Guid& g) { return Text(name, GuidText(g)); }

LogEntry& EventLog::Add(const char* type) {
  entries_.push_back(LogEntry{type, {}});
  entries_.back().fields.reserve(6);
  return entries_.back();
}

namespace {

bool SameField(const LogField& a, const LogField& b) {
  return std::string_view(a.name) == b.name && a.kind == b.kind && a.number == b.number &&
         a.text == b.text;
}

// Equal type and equal fields, ignoring the `repeat` count of `folded`.
bool Folds(const LogEntry& folded, const LogEntry& e) {
  if (std::string_view(folded.type) != e.type) return false;
  size_t j = 0;
  for (const LogField& f : folded.fields) {
    if (std::string_view(f.name) == "repeat") continue;
    if (j >= e.fields.size() || !SameField(f, e.fields[j])) return false;
    ++j;
  }
  return j == e.fields.size();
}

}  // namespace

void EventLog::AddFolding(LogEntry entry) {
  if (!entries_.empty() && Folds(entries_.back(), entry)) {
    LogEntry& last = entries_.back();
    for (LogField& f : last.fields) {
      if (std::string_view(f.name) == "repeat") {
        ++f.number;
        return;
      }
    }
    last.Dec("repeat", 2);
    return;
  }
  entries_.push_back(std::move(entry));
}

std::string GuidText(const pei::Guid& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

}  // namespace sim
