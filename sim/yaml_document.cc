#include "sim/yaml_document.h"

#include <yaml-cpp/eventhandler.h>

#include <sstream>
#include <vector>

#include "sim/scenario.h"

namespace sim {

namespace {

// Remembers where each document starts; ignores everything else.
class DocumentStarts : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> starts;

  void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

int LineOf(const YAML::Mark& mark) { return mark.line >= 0 ? mark.line + 1 : 1; }

}  // namespace

YAML::Node LoadSingleDocument(std::string_view text, const std::string& file) {
  const std::string content(text);
  try {
    std::istringstream in(content);
    YAML::Parser parser(in);
    DocumentStarts documents;
    for (int i = 0; i < 2 && parser.HandleNextDocument(documents); ++i) {
    }
    if (documents.starts.size() > 1) {
      throw ScenarioError(file, LineOf(documents.starts[1]), "<document>",
                          "expected a single document");
    }
    return YAML::Load(content);
  } catch (const YAML::Exception& e) {
    throw ScenarioError(file, LineOf(e.mark), "<document>",
                        "expected well-formed YAML or JSON (" + e.msg + ")");
  }
}

}  // namespace sim
