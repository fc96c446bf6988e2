// The event log: folding of repeated entries, field kinds, and truncation, checked
// against a plain model of what the log should hold.
#include "sim/event_log.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sim/device.h"

namespace sim {
namespace {

void Read(EventLog& log, uint64_t value) {
  log.AddFolding("pci_read").Hex("offset", 0xD8).Hex("value", value);
}

TEST(EventLogTest, EqualEntriesFoldAndCountTheirRepeats) {
  EventLog log;
  Read(log, 1);
  Read(log, 1);
  Read(log, 1);
  Read(log, 0);
  log.Add("pci_write").Hex("offset", 0xD8);
  Read(log, 0);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.entries()[0].Number("repeat"), 3u);
  EXPECT_EQ(log.entries()[1].Find("repeat"), nullptr);
  EXPECT_EQ(log.entries()[3].Find("repeat"), nullptr);
}

TEST(EventLogTest, EntriesDifferingInAnyFieldStaySeparate) {
  EventLog log;
  Read(log, 1);
  log.AddFolding("pci_read").Hex("offset", 0xD8);                  // a field fewer
  log.AddFolding("pci_read").Hex("offset", 0xD8).Dec("value", 1);  // other kind
  log.AddFolding("mmio_read").Hex("offset", 0xD8).Hex("value", 1);
  EXPECT_EQ(log.size(), 4u);
}

TEST(EventLogTest, GuidTextIsRegistryForm) {
  const pei::Guid g = {
      0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
  EXPECT_EQ(GuidText(g), "{605EA650-C65C-42E1-BA80-91A52AB618C6}");
  EventLog log;
  log.Add("x").Guid("guid", g).Bool("flag", true);
  const LogEntry& e = log.entries()[0];
  EXPECT_EQ(e.Text("guid"), GuidText(g));
  EXPECT_EQ(e.Number("flag"), 1u);
  EXPECT_EQ(e.Number("missing", 7), 7u);
}

TEST(EventLogTest, FieldsKeepTheirKindsAndReadAsText) {
  static const char kStatic[] = "model";
  const pei::Guid g = {
      0x01F34D25, 0x4DE2, 0x23AD, {0x3F, 0xF3, 0x36, 0x35, 0x3F, 0xF3, 0x23, 0xF1}};
  EventLog log;
  std::string name = "Setup";
  log.Add("x")
      .Text("device", kStatic)
      .Text("name", name)
      .Pci("function", PciLocation{1, 0, 2, 0})
      .Pci("local", PciLocation{0, 0, 31, 1})
      .Guid("guid", g)
      .Hex("value", 0x1F);
  name = "changed";  // the log keeps its own copy
  const LogEntry& e = log.entries()[0];
  ASSERT_EQ(e.field_count(), 6u);
  EXPECT_EQ(e.TextOf(*e.Find("device")).data(), kStatic);  // the pointer itself, no copy
  EXPECT_EQ(e.Text("name"), "Setup");
  EXPECT_EQ(e.Text("function"), "1:0:2.0");
  EXPECT_EQ(e.Text("local"), "0:31.1");
  EXPECT_EQ(e.Text("guid"), "{01F34D25-4DE2-23AD-3FF3-36353FF323F1}");
  EXPECT_EQ(e.Text("value"), "");
  EXPECT_EQ(e.Number("name", 9), 9u);
  EXPECT_EQ(e.Number("value"), 0x1Fu);
}

TEST(EventLogTest, EqualTextsFoldWhateverTheirStorage) {
  EventLog log;
  log.AddFolding("mmio_read").Text("device", "tpm");
  log.AddFolding("mmio_read").Text("device", std::string("tpm"));
  log.AddFolding("mmio_read").Text("device", std::string("pch"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.entries()[0].Number("repeat"), 2u);
  EXPECT_EQ(log.entries()[1].Text("device"), "pch");
}

TEST(EventLogTest, CopiesAndMovesReadTheirOwnFields) {
  EventLog log;
  log.Add("a").Text("name", std::string("first")).Hex("v", 1);
  EventLog copy = log;
  log.Clear();
  log.Add("b").Text("name", std::string("other"));
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.entries()[0].Text("name"), "first");
  EventLog moved = std::move(copy);
  copy.Add("c").Hex("v", 3);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved.entries()[0].Text("name"), "first");
  EXPECT_EQ(moved.entries()[0].Number("v"), 1u);
}

// A plain model of the log: entries of named values, texts as strings.
struct ModelField {
  std::string name;
  int kind;  // 0 hex, 1 text, 2 guid
  uint64_t number;
  std::string text;
  bool operator==(const ModelField& o) const {
    return name == o.name && kind == o.kind && number == o.number && text == o.text;
  }
};
struct ModelEntry {
  std::string type;
  std::vector<ModelField> fields;
  uint64_t repeat = 1;
};

// Two logs hold the same entries: types, field names, kinds and values, texts and GUIDs.
void ExpectSameLog(const EventLog& got, const EventLog& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const LogEntry& g = got.entries()[i];
    const LogEntry& w = want.entries()[i];
    ASSERT_EQ(std::string(g.type), w.type) << i;
    ASSERT_EQ(g.field_count(), w.field_count()) << i;
    for (size_t k = 0; k < w.field_count(); ++k) {
      const LogField& gf = g.begin()[k];
      const LogField& wf = w.begin()[k];
      EXPECT_EQ(std::string(gf.name), wf.name) << i;
      EXPECT_EQ(gf.kind, wf.kind) << i << " " << wf.name;
      if (wf.IsNumber() || wf.kind == LogField::Kind::kPci) {
        EXPECT_EQ(gf.value, wf.value) << i;
      }
      EXPECT_EQ(g.Text(gf.name), w.Text(wf.name)) << i << " " << wf.name;
    }
  }
}

// A mark keeps the log's size and its last entry's fields: rewinding drops what came
// later (entries, texts, GUIDs) and undoes a repeat counted or a value updated in the
// last entry, so that the log grows again exactly as it did.
TEST(EventLogTest, RewindPutsBackTheLogAsMarked) {
  EventLog log;
  log.Add("boot").Hex("services", 0x100).Text("device", std::string("kept"));
  Read(log, 1);
  const EventLog at_mark = log;
  const EventLog::Mark mark = log.MarkHere();
  auto grow = [&] {
    Read(log, 1);  // folds: the marked entry gets a repeat field
    Read(log, 1);
    log.Add("pm_timer_read").Hex("first", 1).Hex("last", 1).Dec("repeat", 1);
    log.CountRepeat();
    log.LastField("last")->value = 9;
    log.Add("ppi_install").Guid("guid", pei::Guid{7, 0, 0, {}}).Text("device", std::string("new"));
  };
  grow();
  const EventLog grown = log;
  ASSERT_EQ(log.entries()[1].Number("repeat"), 3u);
  for (int round = 0; round < 3; ++round) {
    log.Rewind(mark);
    ExpectSameLog(log, at_mark);
    grow();
    ExpectSameLog(log, grown);
  }
  // A mark of an empty log rewinds to nothing.
  EventLog empty;
  const EventLog::Mark none = empty.MarkHere();
  Read(empty, 2);
  empty.Rewind(none);
  EXPECT_EQ(empty.size(), 0u);
}

// Random runs of adds, folding adds and truncations, with texts from a small pool (so
// they repeat) and fresh ones (so the string table grows and shrinks): the log reads
// back exactly what the model holds after every step.
TEST(EventLogTest, RandomOperationsMatchAPlainModel) {
  static const char* const kTypes[] = {"pci_read", "mmio_read"};
  static const char* const kNames[] = {"value", "device", "guid"};
  std::mt19937 rng(0x106);
  EventLog log;
  std::vector<ModelEntry> model;
  int fresh = 0;
  auto text_of = [&](uint32_t r) {
    return r % 3 == 0 ? "fresh" + std::to_string(fresh++) : "pool" + std::to_string(r % 5);
  };
  for (int step = 0; step < 4000; ++step) {
    const uint32_t op = rng() % 10;
    if (op == 0) {
      const size_t keep = model.empty() ? 0 : rng() % (model.size() + 1);
      log.Truncate(keep);
      model.resize(keep);
    } else {
      const char* type = kTypes[rng() % 2];
      ModelEntry e{type, {}};
      const uint32_t fields = rng() % 4;
      for (uint32_t i = 0; i < fields; ++i) {
        const uint32_t kind = rng() % 3;
        ModelField f{kNames[kind], static_cast<int>(kind), 0, {}};
        if (kind == 0) f.number = rng() % 3;
        if (kind == 1) f.text = text_of(rng());
        if (kind == 2) f.number = rng() % 2;  // one of two GUIDs
        e.fields.push_back(f);
      }
      const bool folding = op < 6;
      auto build = [&](auto&& entry) {
        for (const ModelField& f : e.fields) {
          if (f.kind == 0) entry.Hex("value", f.number);
          if (f.kind == 1) entry.Text("device", f.text);
          if (f.kind == 2) entry.Guid("guid", pei::Guid{static_cast<uint32_t>(f.number), 0, 0, {}});
        }
      };
      if (folding) {
        build(log.AddFolding(type));
      } else {
        build(log.Add(type));
      }
      if (folding && !model.empty() && model.back().type == e.type &&
          model.back().fields == e.fields) {
        ++model.back().repeat;
      } else {
        model.push_back(e);
      }
    }
    ASSERT_EQ(log.size(), model.size()) << "step " << step;
    for (size_t i = 0; i < model.size(); ++i) {
      const LogEntry& got = log.entries()[i];
      const ModelEntry& want = model[i];
      ASSERT_EQ(std::string(got.type), want.type) << "step " << step << " entry " << i;
      ASSERT_EQ(got.field_count(), want.fields.size() + (want.repeat > 1)) << "step " << step;
      const LogField* f = got.begin();
      for (const ModelField& w : want.fields) {
        ASSERT_EQ(std::string(f->name), w.name);
        if (w.kind == 1) {
          ASSERT_EQ(got.TextOf(*f), w.text) << "step " << step << " entry " << i;
        } else if (w.kind == 2) {
          ASSERT_EQ(got.GuidOf(*f).data1, w.number);
        } else {
          ASSERT_EQ(f->value, w.number);
        }
        ++f;
      }
      ASSERT_EQ(got.Number("repeat", 1), want.repeat) << "step " << step << " entry " << i;
    }
  }
}

// A log at its limit keeps its first entries as they were; later ones are refused
// (counted), except an entry that folds into the last kept one, which loses nothing.
TEST(EventLogTest, LimitKeepsTheFirstEntriesAndCountsTheRest) {
  EventLog log;
  log.SetLimit(3);
  log.Add("a").Dec("n", 1);
  Read(log, 5);
  Read(log, 6);
  EXPECT_FALSE(log.overflowed());  // at the limit
  Read(log, 6);                    // folds into the third entry
  EXPECT_FALSE(log.overflowed());
  log.Add("b").Text("text", std::string("past the limit"));
  Read(log, 7);
  log.Add("c").Guid("guid", pei::Guid{9, 9, 9, {9}});
  EXPECT_EQ(log.refused(), 3u);
  log.DropPastLimit();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_STREQ(log.entries()[0].type, "a");
  EXPECT_EQ(log.entries()[1].Number("value"), 5u);
  EXPECT_EQ(log.entries()[2].Number("value"), 6u);
  EXPECT_EQ(log.entries()[2].Number("repeat"), 2u);
  // Past the limit nothing is kept: memory does not grow with the refused entries.
  const size_t bytes = log.MemoryBytes();
  for (int i = 0; i < 1000; ++i) log.Add("d").Text("text", std::to_string(i));
  log.DropPastLimit();
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(log.MemoryBytes(), bytes);
  EXPECT_EQ(log.refused(), 1003u);
}

}  // namespace
}  // namespace sim
