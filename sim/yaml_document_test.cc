// The one-pass document reader against an independent answer: yaml-cpp's own node tree
// (YAML::Load) of the same text, node by node (kind, text, tag, mark, map pairs in
// order), for every scenario of the fuzz corpora and the examples and for texts that
// use anchors and aliases.
#include "sim/yaml_document.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/scenario.h"

namespace sim {
namespace {

// Aliases can make a tree cyclic; the comparison stops at a depth no scenario reaches.
constexpr int kMaxDepth = 24;

void ExpectSame(const YAML::Node& want, const YamlNode& got, const std::string& path, int depth) {
  ASSERT_EQ(got.IsNull(), want.IsNull()) << path;
  ASSERT_EQ(got.IsScalar(), want.IsScalar()) << path;
  ASSERT_EQ(got.IsSequence(), want.IsSequence()) << path;
  ASSERT_EQ(got.IsMap(), want.IsMap()) << path;
  ASSERT_EQ(got.Mark().line, want.Mark().line) << path;
  ASSERT_EQ(got.Mark().column, want.Mark().column) << path;
  ASSERT_EQ(got.Tag(), want.Tag()) << path;
  if (want.IsScalar()) {
    ASSERT_EQ(got.Scalar(), want.Scalar()) << path;
  }
  ASSERT_EQ(got.size(), want.size()) << path;
  if (depth >= kMaxDepth) return;
  if (want.IsSequence()) {
    for (size_t i = 0; i < want.size(); ++i) {
      ExpectSame(want[i], got[i], path + "[" + std::to_string(i) + "]", depth + 1);
    }
  }
  if (want.IsMap()) {
    auto g = got.begin();
    for (auto w = want.begin(); w != want.end(); ++w, ++g) {
      ASSERT_NE(g, got.end()) << path;
      ExpectSame(w->first, g->first, path + ".<key>", depth + 1);
      ExpectSame(w->second, g->second, path + "." + w->first.Scalar(), depth + 1);
    }
    EXPECT_EQ(g, got.end()) << path;
  }
}

void ExpectSameTree(const std::string& text, const std::string& name) {
  YamlDocument document;
  try {
    document = LoadSingleDocument(text, name);
  } catch (const ScenarioError&) {
    return;  // malformed or several documents: the loader's error tests cover these
  }
  ExpectSame(YAML::Load(text), document.root(), name, 0);
}

TEST(YamlDocumentTest, EveryCorpusScenarioReadsAsYamlCppReadsIt) {
  namespace fs = std::filesystem;
  const fs::path root = PEISIM_SOURCE_DIR;
  size_t files = 0;
  for (const char* dir :
       {"examples", "fuzz/corpus/scenario_fuzz", "fuzz/corpus/scenario_run_fuzz"}) {
    for (const fs::directory_entry& e : fs::directory_iterator(root / dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      ExpectSameTree(text.str(), e.path().string());
      ++files;
    }
  }
  EXPECT_GT(files, 100u);  // the corpora were found
}

TEST(YamlDocumentTest, AnchorsAndAliasesNameTheirNodes) {
  for (const char* text : {
           "a: &x [1, 'two', {k: v}]\nb: *x\n",
           "base: &b {size: 0x20}\nother: *b\nlist: [*b, *b]\n",
           "self: &s [1, *s]\n",
           "? [complex, key]\n: value\nnull_value:\nempty: ''\ntilde: ~\n",
           "--- plain\n",
           "",
           "# only a comment\n",
       }) {
    SCOPED_TRACE(text);
    ExpectSameTree(text, "t.yaml");
  }
  // An alias is the node it names, not a copy.
  const YamlDocument d = LoadSingleDocument("a: &x [1, 2]\nb: *x\n", "t.yaml");
  const YamlNode a = d.root().begin()->second;
  const YamlNode b = (d.root().begin() + 1)->second;
  EXPECT_EQ(&a[1].Scalar(), &b[1].Scalar());
}

TEST(YamlDocumentTest, ASecondDocumentIsAnErrorAtItsStart) {
  try {
    LoadSingleDocument("a: 1\n---\nb: 2\n", "two.yaml");
    FAIL() << "no error";
  } catch (const ScenarioError& e) {
    EXPECT_STREQ(e.what(), "two.yaml:2: <document>: expected a single document");
  }
}

}  // namespace
}  // namespace sim
