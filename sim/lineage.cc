/*
 * Turns the runs of a setup sweep into a two-way index, from setup byte to the fields it moves and
 * from field to the bytes that drive it, and prints it as tables or as the answer to one query.
 * BuildLineage refers to runs and changes by position, so a Lineage is only meaningful with the
 * SweepResult it was built from. The parsers turn option text into ranges, values and queries, and
 * Explain picks the field or the byte view. The code relies on the runs of a swept byte standing
 * together, one per entry of sweep.values.
 */
#include "sim/lineage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cctype>
#include <map>
#include <tuple>

#include "sim/format.h"
#include "sim/block_names.h"

namespace sim {

namespace {

// The position of a block in the sweep's list, which orders fields: table, then block.
size_t BlockPosition(const SweepResult& sweep, PolicyKind table, const pei::Guid& guid) {
  // Table and GUID must both match. A block that is not in the list gets the position past the
  // last one and so sorts after the known blocks.
  for (size_t i = 0; i < sweep.blocks.size(); ++i) {
    if (sweep.blocks[i].table == table && sweep.blocks[i].guid == guid) return i;
  }
  return sweep.blocks.size();
}

std::string Trim(std::string_view text) {
  // The casts below matter: isspace is undefined for a negative char. Text of nothing but blanks
  // gives an empty string.
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

std::string ValueList(const std::vector<uint8_t>& values) {
  std::string out;
  for (uint8_t v : values) {
    if (!out.empty()) out += ", ";
    out += HexText(v);
  }
  return out;
}

std::string PcdText(const PcdChange& c) {
  // A boolean PCD shows any nonzero value as TRUE.
  auto value = [&](uint64_t v) {
    return c.is_bool ? std::string(v != 0 ? "TRUE" : "FALSE") : HexText(v);
  };
  if (c.ex) {
    return fmt::format("PCD {} {}  {} -> {}", c.space, AsHex{c.token}, value(c.before),
                       value(c.after));
  }
  return fmt::format("PCD {}  {} -> {}", AsHex{c.token}, value(c.before), value(c.after));
}

// "graphics:0x24  8-bit  0x00 -> 0x01": a change as the summary shows one, with its block.
std::string ChangeText(const SweepChange& c) {
  std::string text = DescribeBlockChange(c.change);  // "0x0024  8-bit  …"
  // The offset before the first blank gives way to the field label, while the blanks after it stay
  // and keep the columns apart. The text must contain a blank, as substr throws for npos.
  const size_t gap = text.find(' ');
  return FieldLabel(c.block, c.change.offset) + text.substr(gap);
}

size_t BytesSwept(const SweepResult& sweep) {
  size_t n = 0;
  for (const SweptVariable& v : sweep.variables) {
    // Both ends of a range are included: 0x10 to 0x13 counts 4. Widening first keeps the range 0
    // to 0xFFFFFFFF from wrapping to 0.
    for (const auto& r : v.ranges) n += size_t{r.second} - r.first + 1;
  }
  return n;
}

std::string SweptText(const SweepResult& sweep) {
  return fmt::format("{} setup byte(s) swept; values {}", BytesSwept(sweep),
                     ValueList(sweep.values));
}

// The first run of a swept byte (its runs follow, one per value), or runs.size().
size_t FirstRunOf(const SweepResult& sweep, uint32_t variable, uint32_t offset) {
  // Looks only at the first run of each group: with three values, at runs 0, 3, 6 and so on. That
  // needs a full group for each byte and at least one value, as a step of 0 would not advance.
  for (size_t i = 0; i < sweep.runs.size(); i += sweep.values.size()) {
    if (sweep.runs[i].variable == variable && sweep.runs[i].offset == offset) return i;
  }
  return sweep.runs.size();
}

// The blocks of the sweep that `name` names: a role name or a GUID prefix
// (BlockNameMatches).
std::vector<const SweptBlock*> MatchBlocks(const SweepResult& sweep, std::string_view name) {
  // The pointers lead into sweep.blocks and hold only as long as that vector is left alone.
  std::vector<const SweptBlock*> out;
  for (const SweptBlock& b : sweep.blocks) {
    if (BlockNameMatches(name, b.guid)) out.push_back(&b);
  }
  return out;
}

std::string ExplainField(const SweepResult& sweep, const Lineage& lineage, const ExplainQuery& q) {
  const std::vector<const SweptBlock*> blocks = MatchBlocks(sweep, q.name);
  if (blocks.empty()) {
    throw LineageError(fmt::format(
        "no config block of the base run is named or has a GUID starting with '{}'", q.name));
  }
  // A short GUID prefix can match several blocks. The error lists their GUIDs so that the caller
  // can give a longer one.
  if (blocks.size() > 1) {
    std::string names;
    for (const SweptBlock* b : blocks) names += fmt::format("{}{}", names.empty() ? "" : ", ", b->guid);
    throw LineageError(fmt::format("'{}' names more than one block: {}", q.name, names));
  }
  const SweptBlock& block = *blocks.front();
  // Also guards the read of block.data[q.offset] for the heading below.
  if (q.offset >= block.data.size()) {
    throw LineageError(fmt::format("offset {} is past the end of block {} ({} bytes)",
                                   AsHex{q.offset}, BlockLabel(block.guid),
                                   AsHex{block.data.size()}));
  }
  std::string out = fmt::format("{}: {} block {}, offset {}: {} in the base run\n",
                                FieldLabel(block.guid, q.offset), PolicyName(block.table),
                                block.guid, AsHex{q.offset},
                                HexBytes(&block.data[q.offset], 1));
  // The swept bytes that moved a field covering the offset, in run order.
  std::vector<std::pair<uint32_t, uint32_t>> drivers;
  for (const LineageField& f : lineage.fields) {
    // A field of 4 bytes at 0x24 covers 0x24 to 0x27, so a query for 0x26 finds it. The lower
    // bound is tested first because the unsigned subtraction would wrap for an offset before the
    // field.
    if (f.key.table != block.table || !(f.key.block == block.guid) || q.offset < f.key.offset ||
        q.offset - f.key.offset >= f.key.size) {
      continue;
    }
    for (const LineageField::Driver& d : f.drivers) {
      const SweepRun& run = sweep.runs[d.run];
      drivers.emplace_back(run.variable, run.offset);
    }
  }
  // A byte appears once per run that moved the field, and again for each further field covering
  // the offset; sorting and removing duplicates leaves it once, ordered by variable and then
  // offset.
  std::sort(drivers.begin(), drivers.end());
  drivers.erase(std::unique(drivers.begin(), drivers.end()), drivers.end());
  if (drivers.empty()) {
    out += fmt::format("No setup byte of the sweep drives it ({}).\n", SweptText(sweep));
    return out;
  }
  out += fmt::format("Driven by {} setup byte(s) ({}):\n", drivers.size(), SweptText(sweep));
  for (const auto& [variable, offset] : drivers) {
    const SweptVariable& v = sweep.variables[variable];
    out += fmt::format("  {} (base value {})\n", SetupByteText(v.name, offset),
                       AsHex{v.data[offset]});
    const size_t first = FirstRunOf(sweep, variable, offset);
    // The second bound also covers a byte whose runs were not found: first is then runs.size() and
    // the loop does not start.
    for (size_t i = first; i < first + sweep.values.size() && i < sweep.runs.size(); ++i) {
      const SweepRun& run = sweep.runs[i];
      // The text for a run in which no change covers the offset; a matching change below replaces
      // it.
      std::string what = run.value == v.data[offset] ? "(the base value)" : "(field unchanged)";
      for (const SweepChange& c : run.changes) {
        if (c.table == block.table && c.block == block.guid && q.offset >= c.change.offset &&
            q.offset - c.change.offset < c.change.size) {
          what = ChangeText(c);
        }
      }
      out += fmt::format("    {:<5} {}\n", HexText(run.value), what);
    }
  }
  return out;
}

// Works from the sweep alone: the runs of one byte stand together, so no index is needed. The body
// is built before the heading, whose wording depends on whether any value moved something.
std::string ExplainByte(const SweepResult& sweep, const ExplainQuery& q) {
  const auto variable =
      std::find_if(sweep.variables.begin(), sweep.variables.end(),
                   [&](const SweptVariable& v) { return v.name == q.name; });
  // The end() test comes first because the ranges are read through the iterator. Past the throw
  // below, variable is known to point at an entry.
  const bool swept = variable != sweep.variables.end() &&
                     std::any_of(variable->ranges.begin(), variable->ranges.end(),
                                 [&](const auto& r) { return q.offset >= r.first && q.offset <= r.second; });
  if (!swept) {
    throw LineageError(fmt::format("{} is not one of the bytes the sweep set",
                                   SetupByteText(q.name, q.offset)));
  }
  // Runs name their variable by its position in sweep.variables.
  const uint32_t vi = static_cast<uint32_t>(variable - sweep.variables.begin());
  const size_t first = FirstRunOf(sweep, vi, q.offset);
  const uint8_t base = variable->data[q.offset];
  std::string body;
  size_t moving = 0;
  for (size_t i = first; i < first + sweep.values.size() && i < sweep.runs.size(); ++i) {
    const SweepRun& run = sweep.runs[i];
    const std::string value = fmt::format("  {:<5} ", HexText(run.value));
    if (run.value == base) {
      body += value + "(the base value)\n";
      continue;
    }
    if (run.changes.empty() && run.pcds.empty()) {
      body += value + "no field changes\n";
      continue;
    }
    ++moving;
    // The value stands on the first line of its run only; further changes are indented by blanks
    // of the same width.
    bool first_line = true;
    for (const SweepChange& c : run.changes) {
      body += (first_line ? value : std::string(value.size(), ' ')) + ChangeText(c) + "\n";
      first_line = false;
    }
    for (const PcdChange& c : run.pcds) {
      body += (first_line ? value : std::string(value.size(), ' ')) + PcdText(c) + "\n";
      first_line = false;
    }
  }
  const std::string head = fmt::format("{} (base value {})", SetupByteText(q.name, q.offset),
                                       AsHex{base});
  // moving counts the values that changed a field or a PCD; the run with the base value is passed
  // over before the count.
  if (moving == 0) return head + " drives no field: every value tried ends the run as the base run\n" + body;
  return head + ", what each value tried does:\n" + body;
}

}  // namespace

Lineage BuildLineage(const SweepResult& sweep) {
  Lineage lineage;
  using Key = std::tuple<size_t, uint32_t, uint32_t>;  // block position, offset, size
  // Maps each field to its index in lineage.fields, which fills in the order fields are first
  // seen. The size is part of the key, so a 1-byte and a 2-byte change at the same offset are
  // separate fields.
  std::map<Key, size_t> field_index;
  for (size_t r = 0; r < sweep.runs.size(); ++r) {
    const SweepRun& run = sweep.runs[r];
    // Runs without an effect are left out, so a byte that moves nothing has no entry in
    // lineage.bytes.
    if (run.changes.empty() && run.pcds.empty()) continue;
    // Comparing with the last entry is enough only because the runs of one byte are adjacent;
    // scattered runs would give the byte several entries.
    if (lineage.bytes.empty() || lineage.bytes.back().variable != run.variable ||
        lineage.bytes.back().offset != run.offset) {
      lineage.bytes.push_back({run.variable, run.offset, {}});
    }
    lineage.bytes.back().runs.push_back(r);
    for (size_t c = 0; c < run.changes.size(); ++c) {
      const SweepChange& change = run.changes[c];
      const Key key{BlockPosition(sweep, change.table, change.block), change.change.offset,
                    change.change.size};
      // The size passed here is the index a new field will get from the push_back below. For a key
      // already present, emplace changes nothing and it leads to the existing index.
      auto [it, added] = field_index.emplace(key, lineage.fields.size());
      if (added) {
        LineageField f;
        f.key = {change.table, change.block, change.change.offset, change.change.size};
        f.before = change.change.before;
        lineage.fields.push_back(std::move(f));
      }
      // Runs are visited in order, so each driver list is in run order; SweepTable groups by that.
      lineage.fields[it->second].drivers.push_back({r, c});
    }
  }
  std::vector<LineageField> ordered;
  ordered.reserve(lineage.fields.size());
  // Iterating the map yields block position, then offset, then size. Each index occurs once, so no
  // field is moved from twice.
  for (const auto& [key, index] : field_index) ordered.push_back(std::move(lineage.fields[index]));
  lineage.fields = std::move(ordered);
  return lineage;
}

// Reads an unsigned number up to and including max, blanks around it allowed. Signs, inner blanks
// and empty text are errors, and so is a bare "0x", which is too short to count as hex and then
// fails at the x. The `what` text opens each error message.
uint64_t ParseNumber(std::string_view text, uint64_t max, const std::string& what) {
  const std::string t = Trim(text);
  const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const size_t from = hex ? 2 : 0;
  uint64_t v = 0;
  bool ok = t.size() > from;
  for (size_t i = from; ok && i < t.size(); ++i) {
    const char c = t[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (hex && std::isxdigit(static_cast<unsigned char>(c))) {
      // Folding to lower case first lets one formula serve both cases: F becomes f, and 'f' - 'a'
      // + 10 is 15.
      digit = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    } else {
      ok = false;
      break;
    }
    const uint64_t base = hex ? 16 : 10;
    // Tests v * base + digit > max without computing a product that could overflow. With max 255,
    // "255" reaches v = 25 and (255 - 5) / 10 = 25, which passes; "256" has (255 - 6) / 10 = 24
    // and is refused. max must be at least the largest digit, or max - digit would wrap.
    if (v > (max - digit) / base) {
      throw LineageError(fmt::format("{}: '{}' is larger than {}", what, t, AsHex{max}));
    }
    v = v * base + digit;
  }
  if (!ok) throw LineageError(fmt::format("{}: expected a number (decimal or 0x hex), not '{}'", what, t));
  return v;
}

// "Setup" selects the whole variable, "Setup:5" the single byte 5, and "Setup:0x10-0x13" four
// bytes, both ends included. "Setup:" is an error, as ParseNumber rejects the empty number.
SweepRange ParseSweepRange(std::string_view text) {
  SweepRange r;
  const size_t colon = text.find(':');
  // Without a colon the count is npos, which makes substr take the whole text; the dash below is
  // handled the same way.
  r.variable = Trim(text.substr(0, colon));
  if (r.variable.empty()) throw LineageError(fmt::format("--variable '{}': expected NAME[:RANGE]", text));
  if (colon == std::string_view::npos) {
    r.whole = true;
    return r;
  }
  const std::string_view range = text.substr(colon + 1);
  const size_t dash = range.find('-');
  const std::string what = fmt::format("--variable {}", text);
  r.first = static_cast<uint32_t>(ParseNumber(range.substr(0, dash), 0xFFFFFFFF, what));
  r.last = dash == std::string_view::npos
               ? r.first
               : static_cast<uint32_t>(ParseNumber(range.substr(dash + 1), 0xFFFFFFFF, what));
  if (r.first > r.last) {
    throw LineageError(fmt::format("{}: the range ends before it starts", what));
  }
  return r;
}

std::vector<uint8_t> ParseSweepValues(std::string_view text) {
  std::vector<uint8_t> values;
  size_t at = 0;
  // The <= lets an empty text or a trailing comma produce one more, empty piece, which ParseNumber
  // rejects: for "1," the second pass starts at 2, the size of the text. The result therefore has
  // at least one value; order and duplicates are kept.
  while (at <= text.size()) {
    // The last piece has no comma after it and ends at the end of the text; at then moves past the
    // size and stops the loop.
    const size_t comma = std::min(text.find(',', at), text.size());
    values.push_back(static_cast<uint8_t>(
        ParseNumber(text.substr(at, comma - at), 0xFF, fmt::format("--values {}", text))));
    at = comma + 1;
  }
  return values;
}

ExplainQuery ParseExplainQuery(std::string_view text) {
  ExplainQuery q;
  const size_t plus = text.rfind('+');
  const size_t colon = text.rfind(':');
  const std::string what = fmt::format("'{}'", text);
  // The later of the two separators decides, so a name may contain the other one: "a+b:4" is
  // offset 4 of block "a+b", and "a:b+4" is byte 4 of variable "a:b".
  if (plus != std::string_view::npos && (colon == std::string_view::npos || plus > colon)) {
    q.kind = ExplainQuery::Kind::kByte;
    q.name = Trim(text.substr(0, plus));
    q.offset = static_cast<uint32_t>(ParseNumber(text.substr(plus + 1), 0xFFFFFFFF, what));
  } else if (colon != std::string_view::npos) {
    q.kind = ExplainQuery::Kind::kField;
    q.name = Trim(text.substr(0, colon));
    // Block offsets are limited to 16 bits here, while setup byte offsets may use 32.
    q.offset = static_cast<uint32_t>(ParseNumber(text.substr(colon + 1), 0xFFFF, what));
  } else {
    throw LineageError(fmt::format(
        "{}: expected a field (BLOCK:OFFSET, such as graphics:0x24) or a setup byte "
        "(VARIABLE+OFFSET, such as Setup+0x5E9)",
        what));
  }
  // Comes after the number is parsed, so a text with both parts wrong is reported for its number.
  if (q.name.empty()) throw LineageError(fmt::format("{}: the block or variable is missing", what));
  return q;
}

std::string BlockLabel(const pei::Guid& block) { return BlockName(block); }

std::string FieldLabel(const pei::Guid& block, uint32_t offset) {
  return fmt::format("{}:{}", BlockLabel(block), AsHex{offset});
}

namespace {

// Rows of a three-column table; the first column is written only where it changes.
struct TableRows {
  std::vector<std::array<std::string, 3>> rows;
  void Add(const std::string& a, const std::string& b, const std::string& c) {
    rows.push_back({a, b, c});
  }
  std::string Text(const std::array<const char*, 3>& heads) const {
    // The first two columns are as wide as their longest cell or heading. The third is not padded,
    // which avoids trailing blanks.
    size_t w0 = std::strlen(heads[0]), w1 = std::strlen(heads[1]);
    for (const auto& r : rows) {
      w0 = std::max(w0, r[0].size());
      w1 = std::max(w1, r[1].size());
    }
    std::string out = fmt::format("  {:<{}}  {:<{}}  {}\n", heads[0], w0, heads[1], w1, heads[2]);
    for (size_t i = 0; i < rows.size(); ++i) {
      // Compares the stored cells rather than the printed ones, so a third equal row is blanked as
      // well. Equal first cells must be adjacent for this to work.
      const bool repeats = i > 0 && rows[i - 1][0] == rows[i][0];
      out += fmt::format("  {:<{}}  {:<{}}  {}\n", repeats ? "" : rows[i][0], w0, rows[i][1], w1,
                         rows[i][2]);
    }
    return out;
  }
};

// Leaves the values out, so that runs setting the same PCD to different values share one label and
// end up in one table row.
std::string PcdName(const PcdChange& c) {
  return c.ex ? fmt::format("PCD {} {}", c.space, AsHex{c.token}) : fmt::format("PCD {}", AsHex{c.token});
}

}  // namespace

// Prints the same runs twice, grouped by setup byte and then by field. A table without rows is
// dropped with its headings, but its count line stays.
std::string SweepTable(const SweepResult& sweep, const Lineage& lineage) {
  std::string out = fmt::format(
      "sweep of {}: {} ({} variable(s)); {} runs, {} made (the others leave the base run "
      "as it is)\n",
      sweep.base, SweptText(sweep), sweep.variables.size(), sweep.runs.size(), sweep.runs_made);

  TableRows by_byte;
  for (const LineageByte& b : lineage.bytes) {
    const std::string byte = SetupByteText(sweep.variables[b.variable].name, b.offset);
    // Each field once, with the values that moved it.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> moved;
    // Collects values under their label: if the runs for 1 and 2 both move the same field, it gets
    // one row listing both values. The linear search keeps labels in the order they first moved.
    auto add = [&](const std::string& what, uint8_t value) {
      for (auto& m : moved) {
        if (m.first == what) {
          m.second.push_back(value);
          return;
        }
      }
      moved.push_back({what, {value}});
    };
    for (size_t r : b.runs) {
      const SweepRun& run = sweep.runs[r];
      for (const SweepChange& c : run.changes) {
        add(fmt::format("{} ({})", FieldLabel(c.block, c.change.offset), c.change.size), run.value);
      }
      for (const PcdChange& c : run.pcds) add(PcdName(c), run.value);
    }
    for (const auto& [what, values] : moved) by_byte.Add(byte, what, ValueList(values));
  }
  out += fmt::format("\nsetup byte -> fields: {} byte(s) move something\n", lineage.bytes.size());
  if (!by_byte.rows.empty()) out += by_byte.Text({"SETUP BYTE", "FIELD (SIZE)", "VALUES"});

  TableRows by_field;
  for (const LineageField& f : lineage.fields) {
    const std::string field = fmt::format("{} ({})", FieldLabel(f.key.block, f.key.offset), f.key.size);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> bytes;
    for (const LineageField::Driver& d : f.drivers) {
      const SweepRun& run = sweep.runs[d.run];
      const std::string name = SetupByteText(sweep.variables[run.variable].name, run.offset);
      // Looking at the last entry is enough because drivers are in run order and the runs of one
      // byte are adjacent.
      if (bytes.empty() || bytes.back().first != name) bytes.push_back({name, {}});
      bytes.back().second.push_back(run.value);
    }
    for (const auto& [name, values] : bytes) by_field.Add(field, name, ValueList(values));
  }
  out += fmt::format("\nfield -> setup bytes: {} field(s) moved\n", lineage.fields.size());
  if (!by_field.rows.empty()) out += by_field.Text({"FIELD (SIZE)", "SETUP BYTE", "VALUES"});
  return out;
}

// Only the field view needs the lineage. Both views throw LineageError when the query matches
// nothing in the sweep.
std::string Explain(const SweepResult& sweep, const Lineage& lineage, const ExplainQuery& query) {
  return query.kind == ExplainQuery::Kind::kField ? ExplainField(sweep, lineage, query)
                                                  : ExplainByte(sweep, query);
}

}  // namespace sim
