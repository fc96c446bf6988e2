/*
 * Keeps values in two vectors held in key order, one keyed by token, the other by token space and
 * then token. Set-up and module accesses both reach an entry through the binary searches in Find
 * and FindEx, which insert a missing key for writers but not for readers. Module writes are
 * narrowed before storing and reads narrow again, so one stored value can serve several widths.
 */
#include "sim/pcd_database.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// Eight bytes is split off because shifting a 64-bit value by 64 is undefined; 2 bytes gives (1 <<
// 16) - 1 = 0xFFFF.
uint64_t WidthMask(unsigned bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

uint64_t ReadValue(uint64_t v, unsigned bytes, bool is_bool) {
  return is_bool ? (v != 0 ? 1 : 0) : v & WidthMask(bytes);
}
// A boolean write tests the low byte only, so 0x100 stores 0, whereas ReadValue tests the whole
// stored value and reads 0x100 as 1.
uint64_t WrittenValue(uint64_t v, unsigned bytes, bool is_bool) {
  return is_bool ? ((v & 0xFF) != 0 ? 1 : 0) : v & WidthMask(bytes);
}

// Spaces in the order of their 16 bytes as stored.
int CompareSpace(const pei::Guid& a, const pei::Guid& b) {
  for (unsigned i = 0; i < 16; ++i) {
    if (a.Byte(i) != b.Byte(i)) return a.Byte(i) < b.Byte(i) ? -1 : 1;
  }
  return 0;
}

}  // namespace

PcdDatabase::Value* PcdDatabase::Find(uint32_t token, bool insert) {
  // The first entry not below the token is either the match or the place where inserting keeps the
  // order. The returned pointer lies inside the vector, so use it before the next insertion, which
  // may move the entries.
  auto it = std::lower_bound(pcds_.begin(), pcds_.end(), token,
                             [](const Entry& e, uint32_t t) { return e.token < t; });
  if (it != pcds_.end() && it->token == token) return &it->v;
  if (!insert) return nullptr;
  return &pcds_.insert(it, Entry{token, {}})->v;
}

const PcdDatabase::Value* PcdDatabase::Find(uint32_t token) const {
  return const_cast<PcdDatabase*>(this)->Find(token, false);
}

PcdDatabase::Value* PcdDatabase::FindEx(const pei::Guid& space, uint32_t token, bool insert) {
  // The 0 is a placeholder that the comparison ignores; the key is the captured space and token.
  auto it = std::lower_bound(pcd_ex_.begin(), pcd_ex_.end(), 0, [&](const ExEntry& e, int) {
    const int c = CompareSpace(e.space, space);
    return c < 0 || (c == 0 && e.token < token);
  });
  if (it != pcd_ex_.end() && it->space == space && it->token == token) return &it->v;
  if (!insert) return nullptr;
  return &pcd_ex_.insert(it, ExEntry{space, token, {}})->v;
}

const PcdDatabase::Value* PcdDatabase::FindEx(const pei::Guid& space, uint32_t token) const {
  return const_cast<PcdDatabase*>(this)->FindEx(space, token, false);
}

// Replaces the whole entry, so giving a token again also clears its `set` mark.
void PcdDatabase::Give(uint32_t token, uint64_t value, bool is_bool) {
  *Find(token, true) = Value{is_bool ? (value != 0) : value, is_bool, true, false};
}

void PcdDatabase::GiveEx(const pei::Guid& space, uint32_t token, uint64_t value, bool is_bool) {
  *FindEx(space, token, true) = Value{is_bool ? (value != 0) : value, is_bool, true, false};
}

uint64_t PcdDatabase::Get(uint32_t token, unsigned bytes, bool is_bool) const {
  // An unset token is not inserted by reading it, so it stays out of the listing.
  const Value* v = Find(token);
  return ReadValue(v == nullptr ? 0 : v->value, bytes, is_bool);
}

uint64_t PcdDatabase::Set(uint32_t token, unsigned bytes, bool is_bool, uint64_t value) {
  Value& v = *Find(token, true);
  v.value = WrittenValue(value, bytes, is_bool);
  v.is_bool = is_bool;
  // `given` is left alone, so a set-up value the module overwrites is listed as both given and
  // set.
  v.set = true;
  return v.value;
}

uint64_t PcdDatabase::GetEx(const pei::Guid& space, uint32_t token, unsigned bytes,
                            bool is_bool) const {
  const Value* v = FindEx(space, token);
  return ReadValue(v == nullptr ? 0 : v->value, bytes, is_bool);
}

uint64_t PcdDatabase::SetEx(const pei::Guid& space, uint32_t token, unsigned bytes, bool is_bool,
                            uint64_t value) {
  Value& v = *FindEx(space, token, true);
  v.value = WrittenValue(value, bytes, is_bool);
  v.is_bool = is_bool;
  v.set = true;
  return v.value;
}

std::vector<PcdView> PcdDatabase::Pcds() const {
  std::vector<PcdView> out;
  out.reserve(pcds_.size());
  for (const Entry& e : pcds_) out.push_back({e.token, e.v.value, e.v.is_bool, e.v.given, e.v.set});
  return out;
}

std::vector<PcdExView> PcdDatabase::PcdExs() const {
  std::vector<PcdExView> out;
  out.reserve(pcd_ex_.size());
  for (const ExEntry& e : pcd_ex_) {
    out.push_back({e.space, e.token, e.v.value, e.v.is_bool, e.v.given, e.v.set});
  }
  return out;
}

}  // namespace sim
