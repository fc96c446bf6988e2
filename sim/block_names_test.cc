/*
 * Checks the table of block names against the policy catalog and pins down which text names which
 * block. Helper `G` turns GUID text into the binary form that the lookups take. The first test
 * compares the two tables as sets of GUID texts, and the others run fixed cases through
 * `BlockName`, `BlockNameMatches` and `FindKnownBlocks`. The tests share no state, so they can run
 * in any order.
 */
#include "sim/block_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim/format.h"
#include "sim/platform.h"  // PolicyKind
#include "sim/policy_catalog.h"
#include "sim/scenario.h"  // ParseGuid

namespace sim {
namespace {

// A text that does not parse is recorded as a failure with the text in the message, but the test
// goes on with whatever `g` holds then.
pei::Guid G(const char* text) {
  pei::Guid g{};
  EXPECT_TRUE(ParseGuid(text, &g)) << text;
  return g;
}

// The names table and the policy catalog are written apart; both must list every
// block the module knows, each once.
TEST(BlockNames, CoverThePolicyCatalogExactly) {
  // `catalog` takes a GUID that both policy tables list only once, without complaint; `named`
  // reports a repeat, since `insert` returns false in `second` for a GUID it already holds.
  std::set<std::string> catalog, named;
  for (PolicyKind kind : {PolicyKind::kSiliconPolicy, PolicyKind::kPreMemoryPolicy}) {
    for (const CatalogBlock& b : PolicyCatalog(kind)) catalog.insert(GuidText(b.guid));
  }
  for (const KnownBlock& b : KnownBlocks()) {
    EXPECT_TRUE(named.insert(GuidText(b.guid)).second) << "twice: " << GuidText(b.guid);
  }
  // Equality of the sets works both ways: a block missing from either table fails here.
  EXPECT_EQ(named, catalog);
}

// Role names as the documentation writes them, GUID prefixes for the rest.
TEST(BlockNames, RoleNameElseGuidPrefix) {
  const struct {
    const char* guid;
    const char* name;
  } kCases[] = {
      {"{04249AC0-0088-439F-A74E-A7042A062F5D}", "graphics"},
      {"{F5F87B4F-CC3C-408D-89E3-61C59C5407C4}", "SATA"},
      {"{9749A5FB-9130-44F0-8F61-DBFF8EF2CAC7}", "per-port"},
      {"{4ED6D282-22F3-4FE1-A661-061A973859D8}", "trace hub memory"},
      {"{79B52C74-B9BA-4F36-A240-F2410D20848A}", "VMD"},
      {"{FB631590-79C9-4F0D-A996-EEE29866FAFD}", "board"},
      {"{0A53B507-988B-475C-BF76-33DE106D9484}", "PCH root port"},
      {"{7254546A-ACE3-4A32-9AC2-F0CC284E1E4D}", "ME feature"},
      {"{6ED94C8C-25F7-4686-B246-CA4DE2954B5D}", "6ED94C8C"},  // catalogued, no role
      {"{0FD5C346-8260-4067-9469-CF9168A34290}", "0FD5C346"},  // the pre-memory table's
      {"{01234567-89AB-CDEF-0102-030405060708}", "01234567"},  // not catalogued
  };
  for (const auto& c : kCases) EXPECT_EQ(BlockName(G(c.guid)), c.name) << c.guid;
  // The lookup gives null for this GUID although `BlockName` above still returns "01234567" for
  // it.
  EXPECT_EQ(FindKnownBlock(G("{01234567-89AB-CDEF-0102-030405060708}")), nullptr);
}

TEST(BlockNames, WhatUsersTypeNamesTheBlock) {
  const pei::Guid graphics = G("{04249AC0-0088-439F-A74E-A7042A062F5D}");
  const pei::Guid trace = G("{4ED6D282-22F3-4FE1-A661-061A973859D8}");
  const pei::Guid unknown = G("{01234567-89AB-CDEF-0102-030405060708}");
  const struct {
    const char* text;
    const pei::Guid& guid;
    bool matches;
  } kCases[] = {
      {"graphics", graphics, true},
      {"Graphics", graphics, true},
      {"04249AC0", graphics, true},
      {"04249ac0", graphics, true},
      {"0424", graphics, true},
      {"{04249AC0-0088", graphics, true},
      {"04249AC0-0088-439F-A74E-A7042A062F5D", graphics, true},
      {"{04249AC0-0088-439F-A74E-A7042A062F5D}", graphics, true},
      {"04249AC00088439FA74EA7042A062F5D", graphics, true},
      {"trace hub memory", trace, true},
      {"trace-hub-memory", trace, true},
      {"Trace_Hub_Memory", trace, true},
      {"01234567", unknown, true},  // a prefix names any block
      {"042", graphics, false},     // too short to be a prefix
      {"9AC0", graphics, false},    // not at the start
      {"0424-9AC0", graphics, false},
      {"{04249AC0}", graphics, false},
      {"04249AC0-0088-439F-A74E-A7042A062F5D0", graphics, false},
      {"graphic", graphics, false},
      {"graphics", trace, false},
      {"", graphics, false},
      {"tracehubmemory", trace, false},
  };
  // A dash counts only where the GUID itself has one: "0424-9AC0" fails although its digits
  // without the dash are a prefix. In role names a separator may be swapped but not dropped, so
  // "tracehubmemory" fails.
  for (const auto& c : kCases) {
    EXPECT_EQ(BlockNameMatches(c.text, c.guid), c.matches) << c.text << " " << GuidText(c.guid);
  }
}

TEST(BlockNames, FindKnownBlocksByNameOrPrefix) {
  auto names = [](std::string_view text) {
    std::vector<std::string> out;
    for (const KnownBlock* b : FindKnownBlocks(text)) out.push_back(GuidPrefix(b->guid));
    return out;
  };
  // A role name must match whole, as "sata root-port assignment" also begins with "sata".
  EXPECT_EQ(names("SATA"), std::vector<std::string>{"F5F87B4F"});  // not the assignment block
  EXPECT_EQ(names("sata root-port assignment"), std::vector<std::string>{"43B6F112"});
  EXPECT_EQ(names("9749"), std::vector<std::string>{"9749A5FB"});
  EXPECT_EQ(names("nothing"), std::vector<std::string>{});
  EXPECT_EQ(names("0123"), std::vector<std::string>{});
}

}  // namespace
}  // namespace sim
