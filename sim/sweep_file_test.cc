// The sweep file: what it holds for a small hand-made sweep, reading back what was
// written, and a named error for each way a file can fail to be a sweep.
#include "sim/sweep_file.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sim/lineage.h"

namespace sim {
namespace {

// EXPECT_TRUE only records a failure, so a literal that does not parse marks the test failed and
// still returns a Guid; ASSERT_TRUE cannot be used in a function that returns a value.
pei::Guid GuidOf(const char* text) {
  pei::Guid g{};
  EXPECT_TRUE(ParseGuid(text, &g)) << text;
  return g;
}

// Two bytes of one variable, two values each, over one block of 0x20 bytes: byte 0x4B
// moves the block's byte 0x1C (with value 1) and PCD 0x2D (with value 0xFF).
SweepResult HandMadeSweep() {
  SweepResult s;
  s.base = "small.yaml";
  s.values = {0x01, 0xFF};
  // Four bytes of content with one range whose ends both count: offsets 2 and 3 are swept, 0 and 1
  // are not.
  s.variables.push_back(
      {"PchSetup", GuidOf("{4570B7F1-ADE8-4943-8DC3-406472842384}"), {0, 0, 0, 0}, {{2, 3}}});
  s.blocks.push_back({PolicyKind::kSiliconPolicy, GuidOf("{6ED94C8C-25F7-4686-B246-CA4DE2954B5D}"),
                      std::vector<uint8_t>(0x20, 0)});
  // Offsets outside, values inside: the reader insists on this order. A run's index is (offset -
  // 2) * 2 + the value's index, so runs[2] is offset 3 set to 0x01 and runs[3] is offset 3 set to
  // 0xFF.
  for (uint32_t offset : {2u, 3u}) {
    for (uint8_t value : s.values) s.runs.push_back({0, offset, value, {}, {}});
  }
  SweepChange c;
  // The reader accepts a change only for a block listed under blocks, with offset + size inside it
  // and before and after of size bytes each: 0x1C + 1 fits in 0x20.
  c.block = s.blocks[0].guid;
  c.change = {0x1C, 1, {0x00}, {0x01}};
  s.runs[2].changes.push_back(c);
  PcdChange p;
  // `before` and `ex` keep their defaults, which the file shows as "0x0" under the key `pcd`.
  p.token = 0x2D;
  p.after = 0xFF;
  s.runs[3].pcds.push_back(p);
  s.runs_made = 4;
  return s;
}

// The lineage is rebuilt from the sweep each time, so the text depends on the sweep alone and two
// sweeps can be compared by their texts.
std::string Write(const SweepResult& sweep) {
  std::string out;
  WriteSweepFile(sweep, BuildLineage(sweep), out);
  return out;
}

TEST(SweepFile, HoldsTheRunsAndTheLineageBothWays) {
  const nlohmann::json doc = nlohmann::json::parse(Write(HandMadeSweep()));
  EXPECT_EQ(doc["base"], "small.yaml");
  EXPECT_EQ(doc["values"], nlohmann::json::parse(R"(["0x1", "0xFF"])"));
  // Fatal on a mismatch, because indexing a const json array past its end is undefined.
  ASSERT_EQ(doc["runs"].size(), 4u);
  // The whole object is compared: a run that moves nothing keeps an empty `changes` and has no
  // `pcd` key.
  EXPECT_EQ(doc["runs"][0], nlohmann::json::parse(
                                R"({"variable": "PchSetup", "offset": "0x2", "value": "0x1", "changes": []})"));
  EXPECT_EQ(doc["runs"][2],
            nlohmann::json::parse(R"({"variable": "PchSetup", "offset": "0x3", "value": "0x1",
              "changes": [{"table": "SiliconPolicy", "block": "{6ED94C8C-25F7-4686-B246-CA4DE2954B5D}",
                           "offset": "0x1C", "size": 1, "before": "00", "after": "01"}]})"));
  EXPECT_EQ(doc["runs"][3]["pcd"],
            nlohmann::json::parse(R"([{"token": "0x2D", "before": "0x0", "after": "0xFF"}])"));
  // Offset 0x2 moves nothing and is left out. Value 0xFF at offset 0x3 moves only a PCD, so
  // `values` holds just 0x1.
  EXPECT_EQ(doc["bytes"], nlohmann::json::parse(R"([{"variable": "PchSetup", "offset": "0x3",
              "fields": [{"table": "SiliconPolicy", "block": "{6ED94C8C-25F7-4686-B246-CA4DE2954B5D}",
                          "offset": "0x1C", "size": 1, "values": ["0x1"]}]}])"));
  EXPECT_EQ(doc["fields"], nlohmann::json::parse(R"([{"table": "SiliconPolicy",
              "block": "{6ED94C8C-25F7-4686-B246-CA4DE2954B5D}", "offset": "0x1C", "size": 1,
              "before": "00", "drivers": [{"variable": "PchSetup", "offset": "0x3", "value": "0x1",
                                           "after": "01"}]}])"));
}

TEST(SweepFile, ReadsBackWhatWasWritten) {
  const std::string text = Write(HandMadeSweep());
  const SweepResult read = ReadSweepFile(text, "sweep.json");
  // Writing again what was read compares every key written, without needing an equality operator
  // on SweepResult.
  EXPECT_EQ(Write(read), text);
  EXPECT_EQ(read.runs_made, 4u);
}

TEST(SweepFile, WhatIsNotASweepIsNamed) {
  const nlohmann::json good = nlohmann::json::parse(Write(HandMadeSweep()));
  // `value` is JSON text, so a string carries its own quotes. Each case breaks one rule of a file
  // that is otherwise good: token 45 is 0x2D, the right number but not a hex string; removing
  // runs[3] leaves three runs where 1 variable * 2 offsets * 2 values need four.
  const struct {
    const char* pointer;  // JSON pointer of the member replaced (or removed, with null)
    const char* value;
    const char* message;
  } kCases[] = {
      {"/runs", nullptr, "sweep.json: runs: expected this key"},
      {"/values/1", R"("0x100")", "sweep.json: values[1]: expected a value up to 0xFF"},
      {"/values/1", R"("0x1")", "sweep.json: values[1]: expected each value once"},
      {"/variables/0/size", "5", "sweep.json: variables[0].size: expected the length of data"},
      {"/variables/0/ranges/0/last", R"("0x4")",
       "sweep.json: variables[0].ranges[0]: expected first <= last, both within the variable"},
      {"/variables/0/guid", R"("{4570B7F1}")", "sweep.json: variables[0].guid: expected a GUID in registry form"},
      {"/blocks/0/data", R"("0G")", "sweep.json: blocks[0].data: expected a byte string of two hex digits per byte"},
      {"/runs/1/value", R"("0x1")",
       "sweep.json: runs[1]: expected the run of PchSetup+0x02 = 0xFF (runs in the order of "
       "variables, offsets and values)"},
      {"/runs/3", nullptr, "sweep.json: runs[3]: expected the run of PchSetup+0x03 = 0xFF"},
      {"/runs/2/changes/0/offset", R"("0x20")", "sweep.json: runs[2].changes[0]: expected offset and size within the block"},
      {"/runs/2/changes/0/size", "0", "sweep.json: runs[2].changes[0]: expected offset and size within the block"},
      {"/runs/2/changes/0/after", R"("0102")", "sweep.json: runs[2].changes[0]: expected before and after of size bytes each"},
      {"/runs/2/changes/0/block", R"("{11111111-2222-3333-4444-555555555555}")",
       "sweep.json: runs[2].changes[0].block: expected a block listed under blocks"},
      {"/runs/2/changes/0/table", R"("Other")", "sweep.json: runs[2].changes[0].table: expected SiliconPolicy or PreMemoryPolicy"},
      {"/runs/3/pcd/0/token", "45", "sweep.json: runs[3].pcd[0].token: expected a hex string such as \"0x1C\""},
      {"/runs_made", "9", "sweep.json: runs_made: expected at most the number of runs"},
  };
  for (const auto& c : kCases) {
    // A fresh copy for each case, so that an earlier edit cannot cause a later message.
    nlohmann::json doc = good;
    const nlohmann::json::json_pointer pointer(c.pointer);
    if (c.value == nullptr) {
      nlohmann::json& parent = doc[pointer.parent_pointer()];
      // json erases from an array by index and from an object by key, and throws when given the
      // wrong kind; the pointer's last part is text, hence the conversion.
      if (parent.is_array()) {
        parent.erase(std::stoul(pointer.back()));
      } else {
        parent.erase(pointer.back());
      }
    } else {
      doc[pointer] = nlohmann::json::parse(c.value);
    }
    // Caught by hand because the full message is compared, which EXPECT_THROW does not do.
    try {
      ReadSweepFile(doc.dump(), "sweep.json");
      ADD_FAILURE() << c.pointer << ": read as a sweep";
    } catch (const SweepFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.pointer;
    }
  }
  // Empty text, a top level that is no object, a base of the wrong type, a text cut short, and a
  // number too large for a double. The JSON library reports the last with another exception type
  // than a syntax error, yet callers must still see SweepFileError.
  for (const char* text : {"", "[1, 2]", "{\"base\": 1}", "{\"runs\": [", "{\"base\": 1e999}"}) {
    EXPECT_THROW(ReadSweepFile(text, "sweep.json"), SweepFileError) << text;
  }
}

TEST(SweepForms, CommandLineFormsParse) {
  const SweepRange whole = ParseSweepRange("Setup");
  EXPECT_EQ(whole.variable, "Setup");
  EXPECT_TRUE(whole.whole);
  const struct {
    const char* text;
    uint32_t first, last;
  } kRanges[] = {{"PchSetup:0x4B", 0x4B, 0x4B}, {"PchSetup:0x40-0x4F", 0x40, 0x4F}, {"PchSetup:16-31", 16, 31}};
  // A single offset gives first == last, and decimal is taken as well as hex: 16-31 is 0x10-0x1F.
  for (const auto& r : kRanges) {
    const SweepRange got = ParseSweepRange(r.text);
    EXPECT_EQ(got.variable, "PchSetup") << r.text;
    EXPECT_FALSE(got.whole) << r.text;
    EXPECT_EQ(got.first, r.first) << r.text;
    EXPECT_EQ(got.last, r.last) << r.text;
  }
  // No name, no offset, ends reversed, bad digits, no end, and 0x100000000, one more than 32 bits
  // hold.
  for (const char* bad : {":0x10", "Setup:", "Setup:0x20-0x10", "Setup:0xZZ", "Setup:1-", "Setup:0x100000000"}) {
    EXPECT_THROW(ParseSweepRange(bad), LineageError) << bad;
  }
  EXPECT_EQ(ParseSweepValues("0,1,0xFF"), (std::vector<uint8_t>{0, 1, 0xFF}));
  EXPECT_EQ(ParseSweepValues(" 2 , 0x80"), (std::vector<uint8_t>{2, 0x80}));
  // 256 and 0x1FF must be refused, not cut to a byte, which would quietly sweep 0x00 and 0xFF.
  for (const char* bad : {"", "1,,2", "256", "0x1FF", "-1", "1;2"}) {
    EXPECT_THROW(ParseSweepValues(bad), LineageError) << bad;
  }
  // The separator picks the kind: a colon asks about a block's field, a plus sign about a setup
  // byte.
  const ExplainQuery field = ParseExplainQuery("graphics:0x24");
  EXPECT_EQ(field.kind, ExplainQuery::Kind::kField);
  EXPECT_EQ(field.name, "graphics");
  EXPECT_EQ(field.offset, 0x24u);
  const ExplainQuery byte = ParseExplainQuery("Setup+0x5E9");
  EXPECT_EQ(byte.kind, ExplainQuery::Kind::kByte);
  EXPECT_EQ(byte.name, "Setup");
  EXPECT_EQ(byte.offset, 0x5E9u);
  // A missing separator, offset or name is refused, and so is the field offset 0x10000.
  for (const char* bad : {"graphics", "Setup+", ":0x24", "graphics:0x10000", "+0x5"}) {
    EXPECT_THROW(ParseExplainQuery(bad), LineageError) << bad;
  }
}

}  // namespace
}  // namespace sim
