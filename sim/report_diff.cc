#include "sim/report_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>

#include "sim/block_changes.h"
#include "sim/block_names.h"
#include "sim/format.h"
#include "sim/gpio_community.h"
#include "sim/report_gpio.h"
#include "sim/scenario.h"  // ParseGuid

namespace sim {

namespace {

using Json = nlohmann::ordered_json;

// Reports nest five levels deep; anything much deeper is not a report.
constexpr size_t kMaxDepth = 32;
// Beyond this many differing runs of one HOB's or allocation's data, one line says how
// many there are.
constexpr size_t kMaxDataRuns = 8;
// Lines per section from the value-by-value comparison, before one line says how many
// more there are.
constexpr size_t kMaxGenericLines = 100;
// Trace lists are aligned by their longest common subsequence up to this many cells;
// longer ones message by message.
constexpr size_t kMaxAlignCells = 4'000'000;

const char* const kNotCompared[] = {"peisim", "scenario", "log"};

std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}
std::string At(const std::string& path, size_t index) { return fmt::format("{}[{}]", path, index); }

[[noreturn]] void Fail(const std::string& path, const std::string& expected) {
  throw ReportFormatError(path, expected);
}

const Json& ObjectAt(const Json& v, const std::string& path) {
  if (!v.is_object()) Fail(path, "an object");
  return v;
}
const Json& ArrayAt(const Json& v, const std::string& path) {
  if (!v.is_array()) Fail(path, "an array");
  return v;
}
const Json& MemberOf(const Json& object, const char* key, const std::string& path) {
  const auto it = object.find(key);
  if (it == object.end()) Fail(Join(path, key), "a member " + std::string(key));
  return *it;
}
const std::string& StringAt(const Json& v, const std::string& path) {
  if (!v.is_string()) Fail(path, "a string");
  return v.get_ref<const std::string&>();
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A "0x…" string as its digits without leading zeros ("0" for zero), so that numbers of
// any length compare without overflow: shorter is smaller, then by text.
std::string HexDigitsAt(const Json& v, const std::string& path) {
  const std::string& s = StringAt(v, path);
  if (s.size() < 3 || s.size() > 34 || s[0] != '0' || s[1] != 'x' ||
      !std::all_of(s.begin() + 2, s.end(), IsHexDigit)) {
    Fail(path, "a hex number such as \"0x1F\"");
  }
  std::string digits =
      s.substr(s.find_first_not_of('0', 2) == std::string::npos ? s.size() - 1
                                                                : s.find_first_not_of('0', 2));
  for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return digits;
}
bool HexLess(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::vector<uint8_t> BytesAt(const Json& v, const std::string& path) {
  const std::string& s = StringAt(v, path);
  if (s.size() % 2 != 0 || !std::all_of(s.begin(), s.end(), IsHexDigit)) {
    Fail(path, "a hex byte string such as \"0102AB\"");
  }
  auto nibble = [](char c) {
    return static_cast<uint8_t>(
        c <= '9' ? c - '0' : (std::toupper(static_cast<unsigned char>(c)) - 'A' + 10));
  };
  std::vector<uint8_t> bytes(s.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  }
  return bytes;
}

pei::Guid GuidAt(const Json& v, const std::string& path) {
  pei::Guid g{};
  if (!ParseGuid(StringAt(v, path), &g)) Fail(path, "a GUID in registry form");
  return g;
}

// A value as the table shows it: strings as they are, other values as JSON.
std::string Shown(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    for (const Json& e : v) out += (out.empty() ? "" : ",") + Shown(e);
    return out.empty() ? "(none)" : out;
  }
  return v.dump();
}

constexpr const char* kAbsent = "(absent)";

std::string OneSpace(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

class Differ {
 public:
  Differ(std::string a, std::string b) : name_a(std::move(a)), name_b(std::move(b)) {}
  // The sides' names in messages about a malformed report.
  std::string name_a, name_b;
  std::vector<ReportDifference> out;

  // `fields`: the section's own keys for scripts; "a" and "b" follow them.
  void Add(const std::string& section, std::string item, std::string shown_a, std::string shown_b,
           const Json& fields, Json a, Json b) {
    ReportDifference d;
    d.section = section;
    d.item = std::move(item);
    d.shown_a = std::move(shown_a);
    d.shown_b = std::move(shown_b);
    d.detail = Json::object();
    d.detail["section"] = section;
    for (auto it = fields.begin(); it != fields.end(); ++it) d.detail[it.key()] = it.value();
    d.detail["a"] = std::move(a);
    d.detail["b"] = std::move(b);
    out.push_back(std::move(d));
  }

  // Runs of differing bytes between two blobs: one line each, or one line for all when
  // `cap` and there are more than kMaxDataRuns of them.
  void Runs(const std::string& section, const std::string& item, const Json& fields,
            const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool cap) {
    const std::vector<BlockChange> runs = BlockChanges(a, b);
    if (cap && runs.size() > kMaxDataRuns) {
      Json f = fields;
      f["runs"] = runs.size();
      Add(section, fmt::format("{} ({} runs of bytes differ)", item, runs.size()),
          fmt::format("{} bytes", a.size()), fmt::format("{} bytes", b.size()), f, HexBytes(a),
          HexBytes(b));
      return;
    }
    for (const BlockChange& c : runs) {
      Json f = fields;
      f["offset"] = HexText(c.offset);
      f["size"] = c.size;
      Add(section, item + " " + OneSpace(BlockChangeWhere(c)), BlockChangeSide(c, c.before),
          BlockChangeSide(c, c.after), f, c.before.empty() ? Json() : Json(HexBytes(c.before)),
          c.after.empty() ? Json() : Json(HexBytes(c.after)));
    }
  }
};

// Entries of a list matched by a key and its occurrence: pairs of indices, -1 for an
// entry only on one side; A's order first, then B's unmatched entries.
std::vector<std::pair<long, long>> MatchByKey(const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
  std::map<std::string, std::vector<size_t>> in_b;
  for (size_t j = 0; j < b.size(); ++j) in_b[b[j]].push_back(j);
  std::map<std::string, size_t> used;
  std::vector<bool> matched(b.size(), false);
  std::vector<std::pair<long, long>> pairs;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t& k = used[a[i]];
    const auto it = in_b.find(a[i]);
    if (it != in_b.end() && k < it->second.size()) {
      matched[it->second[k]] = true;
      pairs.emplace_back(static_cast<long>(i), static_cast<long>(it->second[k++]));
    } else {
      pairs.emplace_back(static_cast<long>(i), -1);
    }
  }
  for (size_t j = 0; j < b.size(); ++j) {
    if (!matched[j]) pairs.emplace_back(-1, static_cast<long>(j));
  }
  return pairs;
}

// "" for the first entry of a key, " #2" for the second …
std::string Occurrence(const std::vector<std::string>& keys, size_t index) {
  size_t n = 0;
  for (size_t i = 0; i < index; ++i) n += keys[i] == keys[index];
  return n == 0 ? "" : fmt::format(" #{}", n + 1);
}

// --- policies --------------------------------------------------------------------------

void DiffPolicyTable(Differ& d, const std::string& table, const Json& a, const Json& b,
                     const std::string& path) {
  if (!a.is_null()) ArrayAt(a, d.name_a + ": " + path);
  if (!b.is_null()) ArrayAt(b, d.name_b + ": " + path);
  if (a.is_null() || b.is_null()) {
    if (a.is_null() && b.is_null()) return;
    auto shown = [](const Json& t) {
      return t.is_null() ? std::string("not installed") : fmt::format("{} blocks", t.size());
    };
    d.Add("policies", table, shown(a), shown(b), Json{{"table", table}},
          a.is_null() ? Json() : Json(a.size()), b.is_null() ? Json() : Json(b.size()));
    return;
  }
  struct Block {
    pei::Guid guid;
    std::string guid_text;
    std::vector<uint8_t> data;
  };
  auto blocks = [&](const Json& list, const std::string& side) {
    std::vector<Block> out;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string p = side + ": " + At(path, i);
      const Json& o = ObjectAt(list[i], p);
      Block blk;
      blk.guid = GuidAt(MemberOf(o, "guid", p), Join(p, "guid"));
      blk.guid_text = GuidText(blk.guid);
      blk.data = BytesAt(MemberOf(o, "data", p), Join(p, "data"));
      out.push_back(std::move(blk));
    }
    return out;
  };
  const std::vector<Block> ba = blocks(a, d.name_a), bb = blocks(b, d.name_b);
  std::vector<std::string> ka, kb;
  for (const Block& x : ba) ka.push_back(x.guid_text);
  for (const Block& x : bb) kb.push_back(x.guid_text);
  for (const auto& [i, j] : MatchByKey(ka, kb)) {
    const Block& blk = i >= 0 ? ba[i] : bb[j];
    const std::string name = BlockName(blk.guid);
    const std::string item = fmt::format(
        "{} {}{}", table, name,
        i >= 0 ? Occurrence(ka, static_cast<size_t>(i)) : Occurrence(kb, static_cast<size_t>(j)));
    const Json fields{{"table", table}, {"block", blk.guid_text}, {"name", name}};
    if (i >= 0 && j >= 0) {
      d.Runs("policies", item, fields, ba[i].data, bb[j].data, false);
    } else {
      const std::string present = fmt::format("{} bytes", blk.data.size());
      d.Add("policies", item + " (block)", i >= 0 ? present : kAbsent, j >= 0 ? present : kAbsent,
            fields, i >= 0 ? Json(HexBytes(blk.data)) : Json(),
            j >= 0 ? Json(HexBytes(blk.data)) : Json());
    }
  }
}

void DiffPolicies(Differ& d, const Json& a, const Json& b) {
  ObjectAt(a, d.name_a + ": policies");
  ObjectAt(b, d.name_b + ": policies");
  for (const char* table : {"SiliconPolicy", "PreMemoryPolicy"}) {
    const auto ia = a.find(table), ib = b.find(table);
    const Json none;
    DiffPolicyTable(d, table, ia != a.end() ? *ia : none, ib != b.end() ? *ib : none,
                    Join("policies", table));
  }
}

// --- hobs, PCDs, PPIs --------------------------------------------------------------------

void DiffHobs(Differ& d, const Json& a, const Json& b) {
  struct Hob {
    std::string type, guid;  // guid "" when none
    std::vector<uint8_t> data;
  };
  auto hobs = [](const Json& list, const std::string& side) {
    const std::string path = std::string(side) + ": hobs";
    ArrayAt(list, path);
    std::vector<Hob> out;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string p = At(path, i);
      const Json& o = ObjectAt(list[i], p);
      Hob h;
      h.type = HexDigitsAt(MemberOf(o, "type", p), Join(p, "type"));
      const Json& g = MemberOf(o, "guid", p);
      if (!g.is_null()) h.guid = GuidText(GuidAt(g, Join(p, "guid")));
      h.data = BytesAt(MemberOf(o, "data", p), Join(p, "data"));
      out.push_back(std::move(h));
    }
    return out;
  };
  const std::vector<Hob> ha = hobs(a, d.name_a), hb = hobs(b, d.name_b);
  std::vector<std::string> ka, kb;
  for (const Hob& h : ha) ka.push_back(h.type + " " + h.guid);
  for (const Hob& h : hb) kb.push_back(h.type + " " + h.guid);
  for (const auto& [i, j] : MatchByKey(ka, kb)) {
    const Hob& h = i >= 0 ? ha[i] : hb[j];
    const std::string occurrence =
        i >= 0 ? Occurrence(ka, static_cast<size_t>(i)) : Occurrence(kb, static_cast<size_t>(j));
    const std::string item =
        fmt::format("HOB 0x{}{}{}", h.type, h.guid.empty() ? "" : " " + h.guid, occurrence);
    Json fields{{"type", "0x" + h.type}, {"guid", h.guid.empty() ? Json() : Json(h.guid)}};
    if (i >= 0 && j >= 0) {
      d.Runs("hobs", item + " data", fields, ha[i].data, hb[j].data, true);
    } else {
      const std::string present = fmt::format("{} data bytes", h.data.size());
      d.Add("hobs", item, i >= 0 ? present : kAbsent, j >= 0 ? present : kAbsent, fields,
            i >= 0 ? Json(HexBytes(h.data)) : Json(), j >= 0 ? Json(HexBytes(h.data)) : Json());
    }
  }
}

void DiffPcds(Differ& d, const char* section, const Json& a, const Json& b) {
  const bool ex = std::strcmp(section, "pcd_ex") == 0;
  auto pcds = [&](const Json& list, const std::string& side) {
    const std::string path = side + ": " + section;
    ArrayAt(list, path);
    std::map<std::string, Json> out;  // key -> value
    std::vector<std::string> order;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string p = At(path, i);
      const Json& o = ObjectAt(list[i], p);
      std::string key = "0x" + HexDigitsAt(MemberOf(o, "token", p), Join(p, "token"));
      if (ex) key = GuidText(GuidAt(MemberOf(o, "space", p), Join(p, "space"))) + " " + key;
      const Json& value = MemberOf(o, "value", p);
      if (!value.is_boolean()) HexDigitsAt(value, Join(p, "value"));
      if (out.emplace(key, value).second) order.push_back(key);
    }
    return std::make_pair(out, order);
  };
  const auto [va, oa] = pcds(a, d.name_a);
  const auto [vb, ob] = pcds(b, d.name_b);
  std::vector<std::string> keys = oa;
  for (const std::string& k : ob) {
    if (!va.count(k)) keys.push_back(k);
  }
  for (const std::string& k : keys) {
    const auto ia = va.find(k), ib = vb.find(k);
    const Json ja = ia != va.end() ? ia->second : Json(), jb = ib != vb.end() ? ib->second : Json();
    if (ja == jb) continue;
    Json fields;
    if (ex) {
      const size_t space = k.find(' ');
      fields = Json{{"space", k.substr(0, space)}, {"token", k.substr(space + 1)}};
    } else {
      fields = Json{{"token", k}};
    }
    d.Add(section, "PCD " + k, ja.is_null() ? kAbsent : Shown(ja),
          jb.is_null() ? kAbsent : Shown(jb), fields, ja, jb);
  }
}

void DiffPpis(Differ& d, const Json& a, const Json& b) {
  auto ppis = [](const Json& list, const std::string& side, std::vector<std::string>* keys) {
    const std::string path = std::string(side) + ": ppis_installed";
    ArrayAt(list, path);
    std::vector<std::string> interfaces;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string p = At(path, i);
      const Json& o = ObjectAt(list[i], p);
      keys->push_back(GuidText(GuidAt(MemberOf(o, "guid", p), Join(p, "guid"))));
      interfaces.push_back("0x" + HexDigitsAt(MemberOf(o, "interface", p), Join(p, "interface")));
    }
    return interfaces;
  };
  std::vector<std::string> ka, kb;
  const std::vector<std::string> ia = ppis(a, d.name_a, &ka), ib = ppis(b, d.name_b, &kb);
  for (const auto& [i, j] : MatchByKey(ka, kb)) {
    const std::string& guid = i >= 0 ? ka[i] : kb[j];
    if (i >= 0 && j >= 0 && ia[i] == ib[j]) continue;
    const std::string occurrence =
        i >= 0 ? Occurrence(ka, static_cast<size_t>(i)) : Occurrence(kb, static_cast<size_t>(j));
    const Json va = i >= 0 ? Json(ia[i]) : Json(), vb = j >= 0 ? Json(ib[j]) : Json();
    d.Add("ppis_installed", "PPI " + guid + occurrence, i >= 0 ? "interface " + ia[i] : kAbsent,
          j >= 0 ? "interface " + ib[j] : kAbsent, Json{{"guid", guid}}, va, vb);
  }
}

// --- gpio --------------------------------------------------------------------------------

// The section's object of a pad at reset, with that pad's id, group and number.
Json ResetPad(const Json& like) {
  std::string text;
  JsonWriter w(text);
  WritePad(w, 0, 0, 0, GpioResetPad());
  Json pad = Json::parse(text);
  for (const char* key : {"pad", "group", "number"}) pad[key] = like[key];
  return pad;
}

void DiffGpio(Differ& d, const Json& a, const Json& b) {
  if (a.is_null() || b.is_null()) {
    if (a.is_null() && b.is_null()) return;
    auto shown = [](const Json& g) {
      return g.is_null() ? std::string("no GPIO model")
                         : "series " + Shown(ObjectAt(g, "gpio").value("series", Json()));
    };
    d.Add("gpio", "GPIO communities", shown(a), shown(b), Json::object(),
          a.is_null() ? Json() : Json("present"), b.is_null() ? Json() : Json("present"));
    return;
  }
  auto pads = [](const Json& g, const std::string& side, std::vector<std::string>* order) {
    const std::string path = std::string(side) + ": gpio";
    ObjectAt(g, path);
    const Json& list = ArrayAt(MemberOf(g, "pads", path), Join(path, "pads"));
    std::map<std::string, const Json*> out;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string p = At(Join(path, "pads"), i);
      const Json& o = ObjectAt(list[i], p);
      const std::string id = "0x" + HexDigitsAt(MemberOf(o, "pad", p), Join(p, "pad"));
      for (const char* key : {"group", "number"}) MemberOf(o, key, p);
      if (out.emplace(id, &o).second) order->push_back(id);
    }
    return out;
  };
  const Json sa = a.value("series", Json()), sb = b.value("series", Json());
  if (sa != sb) {
    d.Add("gpio", "GPIO series", Shown(sa), Shown(sb), Json{{"field", "series"}}, sa, sb);
  }
  std::vector<std::string> order;
  const auto pa = pads(a, d.name_a, &order);
  std::vector<std::string> order_b;
  const auto pb = pads(b, d.name_b, &order_b);
  for (const std::string& id : order_b) {
    if (!pa.count(id)) order.push_back(id);
  }
  std::sort(order.begin(), order.end(), HexLess);
  for (const std::string& id : order) {
    const auto ia = pa.find(id), ib = pb.find(id);
    const Json xa = ia != pa.end() ? *ia->second : ResetPad(*ib->second);
    const Json xb = ib != pb.end() ? *ib->second : ResetPad(*ia->second);
    bool decoded_differs = false;
    for (auto it = xa.begin(); it != xa.end(); ++it) {
      const std::string& field = it.key();
      if (field == "pad" || field == "group" || field == "number" || field == "config") continue;
      const Json vb = xb.value(field, Json());
      if (it.value() == vb) continue;
      decoded_differs = true;
      d.Add("gpio", fmt::format("pad {} {}", id, field), Shown(it.value()), Shown(vb),
            Json{{"pad", id}, {"field", field}}, it.value(), vb);
    }
    const Json ca = xa.value("config", Json()), cb = xb.value("config", Json());
    if (!decoded_differs && ca != cb) {
      d.Add("gpio", fmt::format("pad {} config", id), Shown(ca), Shown(cb),
            Json{{"pad", id}, {"field", "config"}}, ca, cb);
    }
  }
}

// --- mtrr --------------------------------------------------------------------------------

struct MapRange {
  std::string base, end;  // hex digits
  std::string type;
};

std::vector<MapRange> MapOf(const Json& mtrr, const std::string& side) {
  const std::string path = std::string(side) + ": mtrr";
  ObjectAt(mtrr, path);
  const Json& list = ArrayAt(MemberOf(mtrr, "map", path), Join(path, "map"));
  std::vector<MapRange> out;
  std::string at = "0";
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string p = At(Join(path, "map"), i);
    const Json& o = ObjectAt(list[i], p);
    MapRange r;
    r.base = HexDigitsAt(MemberOf(o, "base", p), Join(p, "base"));
    r.end = HexDigitsAt(MemberOf(o, "end", p), Join(p, "end"));
    r.type = StringAt(MemberOf(o, "type", p), Join(p, "type"));
    if (r.base != at || !HexLess(r.base, r.end)) {
      Fail(p, "ranges that follow one another from 0, each ending above its base");
    }
    at = r.end;
    out.push_back(std::move(r));
  }
  return out;
}

void DiffMtrr(Differ& d, const Json& a, const Json& b) {
  if (a.is_null() || b.is_null()) {
    if (a.is_null() && b.is_null()) return;
    d.Add("mtrr", "MTRR settings record", a.is_null() ? "none" : "recorded",
          b.is_null() ? "none" : "recorded", Json::object(),
          a.is_null() ? Json() : Json("recorded"), b.is_null() ? Json() : Json("recorded"));
    return;
  }
  const std::vector<MapRange> ma = MapOf(a, d.name_a), mb = MapOf(b, d.name_b);
  // Walk both maps edge by edge; a range beyond the end of one map has no type there.
  // Adjacent ranges with the same pair of types merge.
  struct Segment {
    std::string base, end;
    std::optional<std::string> a, b;
  };
  std::vector<Segment> differing;
  size_t i = 0, j = 0;
  std::string at = "0";
  while (i < ma.size() || j < mb.size()) {
    const MapRange* ra = i < ma.size() ? &ma[i] : nullptr;
    const MapRange* rb = j < mb.size() ? &mb[j] : nullptr;
    const std::string end =
        ra && rb ? (HexLess(ra->end, rb->end) ? ra->end : rb->end) : (ra ? ra->end : rb->end);
    std::optional<std::string> ta, tb;
    if (ra) ta = ra->type;
    if (rb) tb = rb->type;
    if (ta != tb) {
      if (!differing.empty() && differing.back().end == at && differing.back().a == ta &&
          differing.back().b == tb) {
        differing.back().end = end;
      } else {
        differing.push_back(Segment{at, end, ta, tb});
      }
    }
    at = end;
    if (ra && ra->end == end) ++i;
    if (rb && rb->end == end) ++j;
  }
  for (const Segment& g : differing) {
    const std::string base = "0x" + g.base, end = "0x" + g.end;
    d.Add("mtrr", fmt::format("MTRR [{}, {})", base, end), g.a.value_or("(beyond)"),
          g.b.value_or("(beyond)"), Json{{"base", base}, {"end", end}}, g.a ? Json(*g.a) : Json(),
          g.b ? Json(*g.b) : Json());
  }
}

// --- trace, results ----------------------------------------------------------------------

void DiffTrace(Differ& d, const Json& a, const Json& b) {
  ArrayAt(a, d.name_a + ": trace");
  ArrayAt(b, d.name_b + ": trace");
  std::vector<std::string> ka, kb;
  for (size_t i = 0; i < a.size(); ++i)
    ka.push_back(ObjectAt(a[i], At(d.name_a + ": trace", i)).dump());
  for (size_t j = 0; j < b.size(); ++j)
    kb.push_back(ObjectAt(b[j], At(d.name_b + ": trace", j)).dump());
  // Which messages the two lists share, in order (longest common subsequence).
  std::vector<bool> keep_a(ka.size(), false), keep_b(kb.size(), false);
  if ((ka.size() + 1) * (kb.size() + 1) <= kMaxAlignCells) {
    const size_t n = ka.size(), m = kb.size();
    std::vector<std::vector<uint32_t>> len(n + 1, std::vector<uint32_t>(m + 1, 0));
    for (size_t x = n; x-- > 0;) {
      for (size_t y = m; y-- > 0;) {
        len[x][y] = ka[x] == kb[y] ? len[x + 1][y + 1] + 1 : std::max(len[x + 1][y], len[x][y + 1]);
      }
    }
    for (size_t x = 0, y = 0; x < n && y < m;) {
      if (ka[x] == kb[y]) {
        keep_a[x++] = keep_b[y++] = true;
      } else if (len[x + 1][y] >= len[x][y + 1]) {
        ++x;
      } else {
        ++y;
      }
    }
  } else {
    for (size_t x = 0; x < std::min(ka.size(), kb.size()); ++x)
      keep_a[x] = keep_b[x] = ka[x] == kb[x];
  }
  auto text = [](const Json& message) { return Shown(message.value("text", Json(""))); };
  for (size_t x = 0; x < ka.size(); ++x) {
    if (keep_a[x]) continue;
    d.Add("trace", fmt::format("trace message {} of A", x + 1), text(a[x]), kAbsent,
          Json{{"index_a", x}}, a[x], Json());
  }
  for (size_t y = 0; y < kb.size(); ++y) {
    if (keep_b[y]) continue;
    d.Add("trace", fmt::format("trace message {} of B", y + 1), kAbsent, text(b[y]),
          Json{{"index_b", y}}, Json(), b[y]);
  }
}

void DiffResults(Differ& d, const Json& a, const Json& b) {
  struct Event {
    std::string name;
    std::vector<std::pair<std::string, std::string>> handlers;  // name, status digits
  };
  auto events = [](const Json& list, const std::string& side) {
    const std::string path = std::string(side) + ": results";
    ArrayAt(list, path);
    std::vector<Event> out;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string p = At(path, i);
      const Json& o = ObjectAt(list[i], p);
      Event e;
      e.name = StringAt(MemberOf(o, "event", p), Join(p, "event"));
      const Json& hs = ArrayAt(MemberOf(o, "handlers", p), Join(p, "handlers"));
      for (size_t k = 0; k < hs.size(); ++k) {
        const std::string hp = At(Join(p, "handlers"), k);
        const Json& h = ObjectAt(hs[k], hp);
        e.handlers.emplace_back(StringAt(MemberOf(h, "handler", hp), Join(hp, "handler")),
                                HexDigitsAt(MemberOf(h, "status", hp), Join(hp, "status")));
      }
      out.push_back(std::move(e));
    }
    return out;
  };
  const std::vector<Event> ea = events(a, d.name_a), eb = events(b, d.name_b);
  std::vector<std::string> names;
  for (const Event& e : ea.size() >= eb.size() ? ea : eb) names.push_back(e.name);
  auto status = [](const std::string& digits) {
    return digits.size() <= 8 ? StatusText(static_cast<uint32_t>(std::stoul(digits, nullptr, 16)))
                              : "0x" + digits;
  };
  for (size_t i = 0; i < std::max(ea.size(), eb.size()); ++i) {
    const Event* xa = i < ea.size() ? &ea[i] : nullptr;
    const Event* xb = i < eb.size() ? &eb[i] : nullptr;
    const std::string event = (xa ? xa->name : xb->name) + Occurrence(names, i);
    const Json fields{{"event_index", i}, {"event", xa ? xa->name : xb->name}};
    if (!xa || !xb || xa->name != xb->name) {
      d.Add("results", fmt::format("event {}", i + 1), xa ? xa->name : "(not run)",
            xb ? xb->name : "(not run)", fields, xa ? Json(xa->name) : Json(),
            xb ? Json(xb->name) : Json());
      if (!xa || !xb) continue;
    }
    for (size_t k = 0; k < std::max(xa->handlers.size(), xb->handlers.size()); ++k) {
      const auto* ha = k < xa->handlers.size() ? &xa->handlers[k] : nullptr;
      const auto* hb = k < xb->handlers.size() ? &xb->handlers[k] : nullptr;
      if (ha && hb && *ha == *hb) continue;
      const bool same_handler = ha && hb && ha->first == hb->first;
      auto shown = [&](const std::pair<std::string, std::string>* h) {
        if (!h) return std::string("(not run)");
        return same_handler ? status(h->second) : h->first + " " + status(h->second);
      };
      auto value = [](const std::pair<std::string, std::string>* h) {
        return h ? Json{{"handler", h->first}, {"status", "0x" + h->second}} : Json();
      };
      Json f = fields;
      f["handler_index"] = k;
      d.Add("results",
            same_handler ? event + " " + ha->first : fmt::format("{} handler {}", event, k + 1),
            shown(ha), shown(hb), f, value(ha), value(hb));
    }
  }
}

// --- everything else, value by value -------------------------------------------------------

void DiffValues(Differ& d, const std::string& section, const std::string& path, const Json& a,
                const Json& b, size_t& lines) {
  if (a == b) return;
  if (a.is_object() && b.is_object()) {
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    for (auto it = b.begin(); it != b.end(); ++it) {
      if (!a.contains(it.key())) keys.push_back(it.key());
    }
    for (const std::string& k : keys) {
      const auto ia = a.find(k), ib = b.find(k);
      if (ia == a.end() || ib == b.end()) {
        if (lines++ < kMaxGenericLines) {
          d.Add(section, Join(path, k), ia == a.end() ? kAbsent : Shown(*ia),
                ib == b.end() ? kAbsent : Shown(*ib), Json{{"path", Join(path, k)}},
                ia == a.end() ? Json() : *ia, ib == b.end() ? Json() : *ib);
        }
        continue;
      }
      DiffValues(d, section, Join(path, k), *ia, *ib, lines);
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      if (i < a.size() && i < b.size()) {
        DiffValues(d, section, At(path, i), a[i], b[i], lines);
      } else if (lines++ < kMaxGenericLines) {
        const Json& v = i < a.size() ? a[i] : b[i];
        d.Add(section, At(path, i), i < a.size() ? Shown(v) : kAbsent,
              i < b.size() ? Shown(v) : kAbsent, Json{{"path", At(path, i)}},
              i < a.size() ? v : Json(), i < b.size() ? v : Json());
      }
    }
    return;
  }
  if (lines++ < kMaxGenericLines) {
    d.Add(section, path, Shown(a), Shown(b), Json{{"path", path}}, a, b);
  }
}

void DiffSection(Differ& d, const std::string& key, const Json& a, const Json& b) {
  if (key == "policies") return DiffPolicies(d, a, b);
  if (key == "hobs") return DiffHobs(d, a, b);
  if (key == "pcd" || key == "pcd_ex") return DiffPcds(d, key.c_str(), a, b);
  if (key == "ppis_installed") return DiffPpis(d, a, b);
  if (key == "gpio") return DiffGpio(d, a, b);
  if (key == "mtrr") return DiffMtrr(d, a, b);
  if (key == "trace") return DiffTrace(d, a, b);
  if (key == "results") return DiffResults(d, a, b);
  // Addresses of allocations and of the reset data are layout; the rest counts.
  Json xa = a, xb = b;
  for (Json* x : {&xa, &xb}) {
    if (key == "allocations" && x->is_array()) {
      for (Json& e : *x) {
        if (e.is_object()) e.erase("address");
      }
    } else if (key == "reset" && x->is_object()) {
      x->erase("data_address");
    }
  }
  size_t lines = 0;
  DiffValues(d, key, key, xa, xb, lines);
  if (lines > kMaxGenericLines) {
    d.Add(key, fmt::format("{} ({} more differences)", key, lines - kMaxGenericLines), "", "",
          Json{{"more", lines - kMaxGenericLines}}, Json(), Json());
  }
}

size_t Depth(const std::string& text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::vector<ReportDifference> DiffReports(const Json& a, const Json& b, const std::string& name_a,
                                          const std::string& name_b) {
  ObjectAt(a, name_a + ": <document>");
  ObjectAt(b, name_b + ": <document>");
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  for (auto it = b.begin(); it != b.end(); ++it) {
    if (!a.contains(it.key())) keys.push_back(it.key());
  }
  Differ d(name_a, name_b);
  for (const std::string& key : keys) {
    if (std::find(std::begin(kNotCompared), std::end(kNotCompared), key) !=
        std::end(kNotCompared)) {
      continue;
    }
    const auto ia = a.find(key), ib = b.find(key);
    if (ia == a.end() || ib == b.end()) {
      d.Add(key, key, ia == a.end() ? kAbsent : "present", ib == b.end() ? kAbsent : "present",
            Json::object(), ia == a.end() ? Json() : *ia, ib == b.end() ? Json() : *ib);
      continue;
    }
    DiffSection(d, key, *ia, *ib);
  }
  return d.out;
}

std::string DiffTable(const std::vector<ReportDifference>& differences) {
  if (differences.empty()) return "no differences\n";
  constexpr size_t kWidestItem = 64, kWidestValue = 40;
  auto cut = [](const std::string& s, size_t width) {
    return s.size() <= width ? s : s.substr(0, width - 3) + "...";
  };
  size_t section = 7, item = 4, value_a = 1;
  for (const ReportDifference& r : differences) {
    section = std::max(section, r.section.size());
    item = std::max(item, std::min(r.item.size(), kWidestItem));
    value_a = std::max(value_a, std::min(r.shown_a.size(), kWidestValue));
  }
  std::string out;
  auto line = std::back_inserter(out);
  fmt::format_to(line, "{} difference{}\n", differences.size(), differences.size() == 1 ? "" : "s");
  fmt::format_to(line, "{:<{}}  {:<{}}  {:<{}}  {}\n", "section", section, "item", item, "A",
                 value_a, "B");
  for (const ReportDifference& r : differences) {
    const std::string row =
        fmt::format("{:<{}}  {:<{}}  {:<{}}  {}", r.section, section, r.item, item,
                    cut(r.shown_a, kWidestValue), value_a, cut(r.shown_b, kWidestValue));
    out.append(row, 0, row.find_last_not_of(' ') + 1);
    out += '\n';
  }
  return out;
}

Json DiffJson(const std::vector<ReportDifference>& differences, const std::string& name_a,
              const std::string& name_b) {
  Json j = Json::object();
  j["a"] = name_a;
  j["b"] = name_b;
  j["equal"] = differences.empty();
  j["differences"] = Json::array();
  for (const ReportDifference& r : differences) j["differences"].push_back(r.detail);
  return j;
}

std::optional<Json> ParseIfReport(const std::string& text) {
  // The parser and the tree's destructor do not recurse; the comparison does, so depth
  // is checked before anything walks the tree.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object() || !j.contains("scenario")) return std::nullopt;
  if (Depth(text) > kMaxDepth) Fail("<document>", "a report (it nests far deeper than one)");
  return j;
}

}  // namespace sim
