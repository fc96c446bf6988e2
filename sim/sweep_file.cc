/*
 * Writes a sweep and its lineage as one JSON document and rebuilds the sweep from such a document.
 * Writing appends through a `JsonWriter` to the caller's string; the `bytes` and `fields` sections
 * come from the lineage, are there for whoever uses the file, and are not read back. Reading
 * parses the text, then passes one `Reader` through functions that fill a single `SweepResult`.
 * Values, variables and blocks have to be read before the runs, because the runs are checked
 * against all three. Anything that does not fit throws `SweepFileError` with the file and the path
 * of the key.
 */
#include "sim/sweep_file.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sim/format.h"
#include "sim/json_writer.h"

namespace sim {

namespace {

// The JSON type carries `is_bool`: a boolean PCD is written as true or false, another one in hex.
// `Reader::PcdValue` tells them apart by that type, so no separate flag is written.
void Pcd(JsonWriter& w, uint64_t value, bool is_bool) {
  if (is_bool) {
    w.Bool(value != 0);
  } else {
    w.Hex(value);
  }
}

// Writes the four keys that identify a field into the object the caller has open. The changes,
// `bytes` and `fields` sections share it, so a field can be matched across them by the same keys.
// The offset is hex and the size a plain count, which is what `ReadChanges` expects.
void FieldKeys(JsonWriter& w, PolicyKind table, const pei::Guid& block, uint32_t offset,
               uint32_t size) {
  w.Key("table").String(PolicyName(table));
  w.Key("block").Guid(block);
  w.Key("offset").Hex(offset);
  w.Key("size").Uint(size);
}

void PcdChanges(JsonWriter& w, const SweepRun& run) {
  // One pass for each kind, so that each gets a list of its own. The list is opened at the first
  // match only: a run without such changes has no key at all, and `ReadChanges` takes a missing
  // key as no changes.
  for (const bool ex : {false, true}) {
    bool open = false;
    for (const PcdChange& c : run.pcds) {
      if (c.ex != ex) continue;
      if (!open) w.Key(ex ? "pcd_ex" : "pcd").BeginArray();
      open = true;
      w.BeginObject();
      if (ex) w.Key("space").Guid(c.space);
      w.Key("token").Hex(c.token);
      w.Key("before");
      Pcd(w, c.before, c.is_bool);
      w.Key("after");
      Pcd(w, c.after, c.is_bool);
      w.EndObject();
    }
    if (open) w.EndArray();
  }
}

void Runs(JsonWriter& w, const SweepResult& sweep) {
  w.Key("runs").BeginArray();
  for (const SweepRun& run : sweep.runs) {
    w.BeginObject();
    // Runs hold an index into the variables; the file holds the name instead, and `ReadRuns`
    // checks it against the variable it expects at that position.
    w.Key("variable").String(sweep.variables[run.variable].name);
    w.Key("offset").Hex(run.offset);
    w.Key("value").Hex(run.value);
    // Unlike the PCD lists, this one is written even when empty, because the reader requires the
    // key.
    w.Key("changes").BeginArray();
    for (const SweepChange& c : run.changes) {
      w.BeginObject();
      FieldKeys(w, c.table, c.block, c.change.offset, c.change.size);
      w.Key("before").HexBytes(c.change.before);
      w.Key("after").HexBytes(c.change.after);
      w.EndObject();
    }
    w.EndArray();
    PcdChanges(w, run);
    w.EndObject();
  }
  w.EndArray();
}

// The view from the setup byte: for each byte of the lineage, the fields it moved. `b.runs` holds
// indices into `sweep.runs`, so the lineage must have been built from this same sweep.
void Bytes(JsonWriter& w, const SweepResult& sweep, const Lineage& lineage) {
  w.Key("bytes").BeginArray();
  for (const LineageByte& b : lineage.bytes) {
    w.BeginObject();
    w.Key("variable").String(sweep.variables[b.variable].name);
    w.Key("offset").Hex(b.offset);
    w.Key("fields").BeginArray();
    // Each field once, with the values that moved it.
    std::vector<std::pair<const SweepChange*, std::vector<uint8_t>>> fields;
    for (size_t r : b.runs) {
      for (const SweepChange& c : sweep.runs[r].changes) {
        // Size is part of a field's identity. If values 0x01 and 0xFF both change one byte at
        // 0x10, that is one field with two values; a change of two bytes at 0x10 is listed as
        // another field.
        auto same = [&](const auto& f) {
          return f.first->table == c.table && f.first->block == c.block &&
                 f.first->change.offset == c.change.offset && f.first->change.size == c.change.size;
        };
        auto it = std::find_if(fields.begin(), fields.end(), same);
        if (it == fields.end()) {
          // Keeps a pointer to the change in `sweep` instead of copying its byte vectors. The
          // iterator is taken again afterwards because the insertion may have moved the vector's
          // storage.
          fields.push_back({&c, {}});
          it = fields.end() - 1;
        }
        it->second.push_back(sweep.runs[r].value);
      }
    }
    for (const auto& [c, values] : fields) {
      w.BeginObject();
      FieldKeys(w, c->table, c->block, c->change.offset, c->change.size);
      w.Key("values").BeginArray();
      for (uint8_t v : values) w.Hex(v);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

// The opposite view: for each field, the runs that changed it. A driver is a pair of indices, a
// run of the sweep and a change within that run, and neither is range-checked here.
void Fields(JsonWriter& w, const SweepResult& sweep, const Lineage& lineage) {
  w.Key("fields").BeginArray();
  for (const LineageField& f : lineage.fields) {
    w.BeginObject();
    FieldKeys(w, f.key.table, f.key.block, f.key.offset, f.key.size);
    w.Key("before").HexBytes(f.before);
    w.Key("drivers").BeginArray();
    for (const LineageField::Driver& d : f.drivers) {
      const SweepRun& run = sweep.runs[d.run];
      w.BeginObject();
      w.Key("variable").String(sweep.variables[run.variable].name);
      w.Key("offset").Hex(run.offset);
      w.Key("value").Hex(run.value);
      w.Key("after").HexBytes(run.changes[d.change].change.after);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

// --- Reading ------------------------------------------------------------------------

using JsonDoc = nlohmann::json;

// Typed access to the parsed document. Each getter takes the object, the object's path and a key,
// and either returns a value of the right shape or throws, so callers need no error checks.
// References it returns point into the document, which must outlive them.
class Reader {
 public:
  explicit Reader(const std::string& file) : file_(file) {}

  // Builds messages such as `name: runs[3].offset: expected a string`. Being `[[noreturn]]`, it
  // lets `Table` end without a return and lets callers use a value right after its check.
  [[noreturn]] void Fail(const std::string& key, const std::string& expected) const {
    throw SweepFileError(fmt::format("{}: {}: expected {}", file_, key, expected));
  }

  const JsonDoc& Member(const JsonDoc& object, const std::string& path, const char* key) const {
    // Checked before the lookup so that a value of the wrong type is reported at its own path, not
    // as a missing key below it.
    if (!object.is_object()) Fail(path, "an object");
    auto it = object.find(key);
    if (it == object.end()) Fail(Join(path, key), "this key");
    return *it;
  }

  const JsonDoc& Array(const JsonDoc& object, const std::string& path, const char* key) const {
    const JsonDoc& a = Member(object, path, key);
    if (!a.is_array()) Fail(Join(path, key), "a list");
    return a;
  }

  std::string String(const JsonDoc& object, const std::string& path, const char* key) const {
    const JsonDoc& s = Member(object, path, key);
    if (!s.is_string()) Fail(Join(path, key), "a string");
    return s.get<std::string>();
  }

  uint64_t HexNumber(const JsonDoc& value, const std::string& path, uint64_t max) const {
    if (!value.is_string()) Fail(path, "a hex string such as \"0x1C\"");
    const std::string& t = value.get_ref<const std::string&>();
    // Three to 18 characters means the prefix and one to 16 digits. Sixteen digits fill 64 bits
    // exactly, so the shifts below cannot push a digit out.
    if (t.size() < 3 || t.size() > 18 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) {
      Fail(path, "a hex string such as \"0x1C\"");
    }
    uint64_t v = 0;
    for (size_t i = 2; i < t.size(); ++i) {
      const int d = HexDigit(t[i]);
      if (d < 0) Fail(path, "a hex string such as \"0x1C\"");
      // For "0x1C", v becomes 1 and then 1 * 16 + 12 = 28.
      v = v << 4 | static_cast<unsigned>(d);
    }
    if (v > max) Fail(path, fmt::format("a value up to {}", AsHex{max}));
    return v;
  }

  uint64_t Hex(const JsonDoc& object, const std::string& path, const char* key, uint64_t max) const {
    return HexNumber(Member(object, path, key), Join(path, key), max);
  }

  uint64_t Count(const JsonDoc& object, const std::string& path, const char* key) const {
    const JsonDoc& n = Member(object, path, key);
    // The parser stores non-negative integers as unsigned, so -1 and 4.0 are both refused here.
    if (!n.is_number_unsigned()) Fail(Join(path, key), "a count (a non-negative integer)");
    return n.get<uint64_t>();
  }

  std::vector<uint8_t> Bytes(const JsonDoc& object, const std::string& path, const char* key) const {
    const JsonDoc& s = Member(object, path, key);
    const std::string p = Join(path, key);
    if (!s.is_string()) Fail(p, "a byte string such as \"0102AB\"");
    const std::string& t = s.get_ref<const std::string&>();
    // An even length is settled first, so `2 * i + 1` below stays inside the string. "0102AB"
    // gives the bytes 01, 02 and AB; an empty string gives no bytes and is not an error here.
    if (t.size() % 2 != 0) Fail(p, "a byte string of two hex digits per byte");
    std::vector<uint8_t> out(t.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      const int hi = HexDigit(t[2 * i]), lo = HexDigit(t[2 * i + 1]);
      if (hi < 0 || lo < 0) Fail(p, "a byte string of two hex digits per byte");
      out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
  }

  pei::Guid Guid(const JsonDoc& object, const std::string& path, const char* key) const {
    pei::Guid g{};
    if (!ParseGuid(String(object, path, key), &g)) Fail(Join(path, key), "a GUID in registry form");
    return g;
  }

  PolicyKind Table(const JsonDoc& object, const std::string& path) const {
    const std::string t = String(object, path, "table");
    // Compared with `PolicyName`, which the writer also uses, so both sides share one spelling of
    // the table names.
    if (t == PolicyName(PolicyKind::kSiliconPolicy)) return PolicyKind::kSiliconPolicy;
    if (t == PolicyName(PolicyKind::kPreMemoryPolicy)) return PolicyKind::kPreMemoryPolicy;
    Fail(Join(path, "table"), "SiliconPolicy or PreMemoryPolicy");
  }

  // A PCD value: a boolean or a hex string.
  uint64_t PcdValue(const JsonDoc& object, const std::string& path, const char* key,
                    bool* is_bool) const {
    const JsonDoc& v = Member(object, path, key);
    *is_bool = v.is_boolean();
    // A boolean counts as 1 or 0; otherwise the whole 64-bit range is allowed.
    if (*is_bool) return v.get<bool>() ? 1 : 0;
    return HexNumber(v, Join(path, key), ~uint64_t{0});
  }

  static std::string Join(const std::string& path, const char* key) {
    // An empty path means the document itself, so top-level keys get no leading dot: "" and `runs`
    // give `runs`, while `runs[3]` and `offset` give `runs[3].offset`.
    return path.empty() ? key : path + "." + key;
  }
  static std::string Index(const std::string& path, size_t i) {
    return fmt::format("{}[{}]", path, i);
  }

 private:
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  // A reference, not a copy: the file name passed in must outlive the reader.
  const std::string& file_;
};

void ReadVariables(const Reader& r, const JsonDoc& doc, SweepResult& sweep) {
  const JsonDoc& variables = r.Array(doc, "", "variables");
  for (size_t i = 0; i < variables.size(); ++i) {
    const std::string path = Reader::Index("variables", i);
    const JsonDoc& v = variables[i];
    SweptVariable s;
    s.name = r.String(v, path, "variable");
    if (s.name.empty()) r.Fail(Reader::Join(path, "variable"), "a variable name");
    // Runs refer to their variable by name alone, so a repeated name would be ambiguous.
    for (const SweptVariable& other : sweep.variables) {
      if (other.name == s.name) r.Fail(Reader::Join(path, "variable"), "each variable once");
    }
    s.vendor = r.Guid(v, path, "guid");
    s.data = r.Bytes(v, path, "data");
    // The size repeats what the data already tells; a mismatch means that one of them was cut or
    // edited.
    if (r.Count(v, path, "size") != s.data.size()) {
      r.Fail(Reader::Join(path, "size"), "the length of data");
    }
    const JsonDoc& ranges = r.Array(v, path, "ranges");
    if (ranges.empty()) r.Fail(Reader::Join(path, "ranges"), "at least one range");
    for (size_t k = 0; k < ranges.size(); ++k) {
      const std::string rp = Reader::Index(Reader::Join(path, "ranges"), k);
      const uint64_t first = r.Hex(ranges[k], rp, "first", 0xFFFFFFFF);
      const uint64_t last = r.Hex(ranges[k], rp, "last", 0xFFFFFFFF);
      // Because `last` must lie inside the data, a variable without bytes fails here: no range
      // fits it. `ReadRuns` can therefore count on offsets within the variable.
      if (first > last || last >= s.data.size()) {
        r.Fail(rp, "first <= last, both within the variable");
      }
      // Ranges that touch are refused as well as ones that overlap: after 0-4 the next may start
      // at 6 but not at 5. This is the merged form that a sweep produces. The addition is done in
      // 64 bits so that it cannot wrap.
      if (!s.ranges.empty() && first <= uint64_t{s.ranges.back().second} + 1) {
        r.Fail(rp, "ranges in ascending order, apart from each other");
      }
      s.ranges.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
    }
    sweep.variables.push_back(std::move(s));
  }
}

void ReadBlocks(const Reader& r, const JsonDoc& doc, SweepResult& sweep) {
  const JsonDoc& blocks = r.Array(doc, "", "blocks");
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string path = Reader::Index("blocks", i);
    SweptBlock b;
    b.table = r.Table(blocks[i], path);
    b.guid = r.Guid(blocks[i], path, "block");
    b.data = r.Bytes(blocks[i], path, "data");
    if (r.Count(blocks[i], path, "size") != b.data.size()) {
      r.Fail(Reader::Join(path, "size"), "the length of data");
    }
    sweep.blocks.push_back(std::move(b));
  }
}

// Looks for table and GUID together, since the same GUID in the other table is a different block.
// Returns the first match or null; the pointer goes into `sweep.blocks`, which must not grow while
// it is in use.
const SweptBlock* FindBlock(const SweepResult& sweep, PolicyKind table, const pei::Guid& guid) {
  for (const SweptBlock& b : sweep.blocks) {
    if (b.table == table && b.guid == guid) return &b;
  }
  return nullptr;
}

void ReadChanges(const Reader& r, const JsonDoc& run, const std::string& path, const SweepResult& sweep,
                 SweepRun& out) {
  const JsonDoc& changes = r.Array(run, path, "changes");
  for (size_t k = 0; k < changes.size(); ++k) {
    const std::string cp = Reader::Index(Reader::Join(path, "changes"), k);
    SweepChange c;
    c.table = r.Table(changes[k], cp);
    c.block = r.Guid(changes[k], cp, "block");
    // The block gives the bounds for the checks below, which is why `ReadBlocks` has to have run
    // already.
    const SweptBlock* block = FindBlock(sweep, c.table, c.block);
    if (block == nullptr) r.Fail(Reader::Join(cp, "block"), "a block listed under blocks");
    c.change.offset = static_cast<uint32_t>(r.Hex(changes[k], cp, "offset", 0xFFFF));
    const uint64_t size = r.Count(changes[k], cp, "size");
    // The offset is checked first, so the subtraction cannot go below zero, and no sum is formed
    // that a huge size could overflow. In a block of 0x20 bytes, offset 0x1C leaves room for at
    // most 4.
    if (size == 0 || c.change.offset >= block->data.size() ||
        size > block->data.size() - c.change.offset) {
      r.Fail(cp, "offset and size within the block");
    }
    c.change.size = static_cast<uint32_t>(size);
    c.change.before = r.Bytes(changes[k], cp, "before");
    c.change.after = r.Bytes(changes[k], cp, "after");
    if (c.change.before.size() != size || c.change.after.size() != size) {
      r.Fail(cp, "before and after of size bytes each");
    }
    out.changes.push_back(std::move(c));
  }
  for (const bool ex : {false, true}) {
    const char* key = ex ? "pcd_ex" : "pcd";
    if (!run.contains(key)) continue;
    const JsonDoc& pcds = r.Array(run, path, key);
    for (size_t k = 0; k < pcds.size(); ++k) {
      const std::string pp = Reader::Index(Reader::Join(path, key), k);
      PcdChange c;
      c.ex = ex;
      if (ex) c.space = r.Guid(pcds[k], pp, "space");
      c.token = static_cast<uint32_t>(r.Hex(pcds[k], pp, "token", 0xFFFFFFFF));
      bool before_bool = false, after_bool = false;
      c.before = r.PcdValue(pcds[k], pp, "before", &before_bool);
      c.after = r.PcdValue(pcds[k], pp, "after", &after_bool);
      // Boolean only when both sides are; a pair such as true and "0x2" is kept as the plain
      // numbers 1 and 2.
      c.is_bool = before_bool && after_bool;
      out.pcds.push_back(c);
    }
  }
}

// Walks the runs that the variables, ranges and values call for and requires the file to list
// exactly those. With one variable, range 0-1 and three values there are six, and `runs[4]` must
// be offset 1 with the second value.
void ReadRuns(const Reader& r, const JsonDoc& doc, SweepResult& sweep) {
  const JsonDoc& runs = r.Array(doc, "", "runs");
  // The runs must come in the order a sweep makes them: variable, offset, value.
  size_t i = 0;
  for (uint32_t vi = 0; vi < sweep.variables.size(); ++vi) {
    const SweptVariable& v = sweep.variables[vi];
    for (const auto& [first, last] : v.ranges) {
      for (uint64_t offset = first; offset <= last; ++offset) {
        for (uint8_t value : sweep.values) {
          const std::string path = Reader::Index("runs", i);
          // Comes before the element is read, so a list that is too short is reported by naming
          // the first run it lacks.
          if (i >= runs.size()) r.Fail(path, fmt::format("the run of {} = {}", SetupByteText(v.name, static_cast<uint32_t>(offset)), AsHex{value}));
          const JsonDoc& run = runs[i++];
          SweepRun s;
          s.variable = vi;
          s.offset = static_cast<uint32_t>(offset);
          s.value = value;
          // The run's identity is taken from the loops; the file's own keys are only compared with
          // it, so a run in the wrong place is refused, not moved.
          if (r.String(run, path, "variable") != v.name ||
              r.Hex(run, path, "offset", 0xFFFFFFFF) != offset || r.Hex(run, path, "value", 0xFF) != value) {
            r.Fail(path, fmt::format("the run of {} = {} (runs in the order of variables, offsets and values)",
                                     SetupByteText(v.name, static_cast<uint32_t>(offset)), AsHex{value}));
          }
          ReadChanges(r, run, path, sweep, s);
          sweep.runs.push_back(std::move(s));
        }
      }
    }
  }
  // Anything left over belongs to no byte and value of the sweep.
  if (i != runs.size()) r.Fail(Reader::Index("runs", i), "no more runs than the variables and values give");
}

}  // namespace

// Appends to `out` without clearing it. `lineage` must belong to `sweep`, because its run and
// change numbers are used as indices into it.
void WriteSweepFile(const SweepResult& sweep, const Lineage& lineage, std::string& out) {
  JsonWriter w(out);
  w.BeginObject();
  w.Key("base").String(sweep.base);
  w.Key("values").BeginArray();
  for (uint8_t v : sweep.values) w.Hex(v);
  w.EndArray();
  w.Key("runs_made").Uint(sweep.runs_made);
  w.Key("variables").BeginArray();
  for (const SweptVariable& v : sweep.variables) {
    w.BeginObject();
    w.Key("variable").String(v.name);
    w.Key("guid").Guid(v.vendor);
    w.Key("size").Uint(v.data.size());
    w.Key("ranges").BeginArray();
    for (const auto& [first, last] : v.ranges) {
      w.BeginObject();
      w.Key("first").Hex(first);
      w.Key("last").Hex(last);
      w.EndObject();
    }
    w.EndArray();
    w.Key("data").HexBytes(v.data);
    w.EndObject();
  }
  w.EndArray();
  w.Key("blocks").BeginArray();
  for (const SweptBlock& b : sweep.blocks) {
    w.BeginObject();
    w.Key("table").String(PolicyName(b.table));
    w.Key("block").Guid(b.guid);
    w.Key("size").Uint(b.data.size());
    w.Key("data").HexBytes(b.data);
    w.EndObject();
  }
  w.EndArray();
  Runs(w, sweep);
  Bytes(w, sweep, lineage);
  Fields(w, sweep, lineage);
  w.EndObject();
  out += '\n';
}

// `file` is used for messages only; nothing is opened here. The parser's exceptions are turned
// into `SweepFileError`, so callers see malformed JSON and wrong content as the same type.
SweepResult ReadSweepFile(std::string_view text, const std::string& file) {
  JsonDoc doc;
  try {
    doc = JsonDoc::parse(text.begin(), text.end());
  } catch (const JsonDoc::exception& e) {  // a parse error, or a number out of range
    throw SweepFileError(fmt::format("{}: not a JSON document ({})", file, e.what()));
  }
  const Reader r(file);
  // Done here because the getters below pass an empty path for the document, which would leave the
  // message without a place.
  if (!doc.is_object()) r.Fail("(document)", "an object with the keys of a sweep file");
  SweepResult sweep;
  sweep.base = r.String(doc, "", "base");
  const JsonDoc& values = r.Array(doc, "", "values");
  if (values.empty()) r.Fail("values", "at least one value");
  for (size_t i = 0; i < values.size(); ++i) {
    const uint8_t v = static_cast<uint8_t>(r.HexNumber(values[i], Reader::Index("values", i), 0xFF));
    // Each value stands for one run per byte, so a repeated one would ask for the same run twice.
    // A sweep drops duplicates before it runs.
    if (std::find(sweep.values.begin(), sweep.values.end(), v) != sweep.values.end()) {
      r.Fail(Reader::Index("values", i), "each value once");
    }
    sweep.values.push_back(v);
  }
  // This order is required: runs are matched with the variables and values, and their changes with
  // the blocks.
  ReadVariables(r, doc, sweep);
  ReadBlocks(r, doc, sweep);
  ReadRuns(r, doc, sweep);
  // Optional: without the key the count stays 0. It cannot exceed the number of runs, since it
  // counts those of them that were really made.
  if (doc.contains("runs_made")) {
    sweep.runs_made = r.Count(doc, "", "runs_made");
    if (sweep.runs_made > sweep.runs.size()) r.Fail("runs_made", "at most the number of runs");
  }
  return sweep;
}

}  // namespace sim
