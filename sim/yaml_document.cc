#include "sim/yaml_document.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <sstream>

#include "sim/scenario.h"

namespace sim {

namespace {

const YamlNodeData& NullData() {
  static const YamlNodeData null_data;
  return null_data;
}

int LineOf(const YAML::Mark& mark) { return mark.line >= 0 ? mark.line + 1 : 1; }

}  // namespace

// --- YamlNode ----------------------------------------------------------------------

bool YamlNode::IsNull() const { return data_ == nullptr || data_->type == YAML::NodeType::Null; }
bool YamlNode::IsScalar() const {
  return data_ != nullptr && data_->type == YAML::NodeType::Scalar;
}
bool YamlNode::IsSequence() const {
  return data_ != nullptr && data_->type == YAML::NodeType::Sequence;
}
bool YamlNode::IsMap() const { return data_ != nullptr && data_->type == YAML::NodeType::Map; }

const std::string& YamlNode::Scalar() const { return (data_ ? *data_ : NullData()).scalar; }
const std::string& YamlNode::Tag() const { return (data_ ? *data_ : NullData()).tag; }
YAML::Mark YamlNode::Mark() const { return (data_ ? *data_ : NullData()).mark; }

size_t YamlNode::size() const {
  if (IsSequence()) return data_->elements.size();
  if (IsMap()) return data_->pairs.size();
  return 0;
}

YamlNode YamlNode::operator[](size_t i) const {
  return IsSequence() && i < data_->elements.size() ? data_->elements[i] : YamlNode();
}

std::vector<YamlNode::Pair>::const_iterator YamlNode::begin() const {
  return (data_ ? *data_ : NullData()).pairs.begin();
}
std::vector<YamlNode::Pair>::const_iterator YamlNode::end() const {
  return (data_ ? *data_ : NullData()).pairs.end();
}

// --- building ----------------------------------------------------------------------

YamlDocument::YamlDocument() : nodes_(std::make_unique<std::deque<YamlNodeData>>()) {}

YamlNode YamlDocument::root() const { return YamlNode(root_); }

// Builds the first document's nodes from the parser's events, as yaml-cpp's own node
// builder does: a collection is added to its parent when it ends, a map's children
// alternate key and value, an anchor names its node from the node's start (so an alias
// inside a collection may name the collection itself), and an alias adds the node it
// names once more. Events of later documents only count their start.
class YamlTreeBuilder : public YAML::EventHandler {
 public:
  explicit YamlTreeBuilder(YamlDocument& document) : document_(document) {}

  std::vector<YAML::Mark> document_starts;

  void OnDocumentStart(const YAML::Mark& mark) override { document_starts.push_back(mark); }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (!Building()) return;
    Add(New(mark, anchor, YAML::NodeType::Null, std::string()));
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (!Building()) return;
    Add(anchor < anchors_.size() ? anchors_[anchor] : nullptr);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (!Building()) return;
    YamlNodeData* node = New(mark, anchor, YAML::NodeType::Scalar, tag);
    node->scalar = value;
    Add(node);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    if (!Building()) return;
    open_.push_back(Open{New(mark, anchor, YAML::NodeType::Sequence, tag)});
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    if (!Building()) return;
    open_.push_back(Open{New(mark, anchor, YAML::NodeType::Map, tag)});
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Open {
    YamlNodeData* node;
    const YamlNodeData* key = nullptr;
    bool have_key = false;
  };

  bool Building() const { return document_starts.size() <= 1; }

  YamlNodeData* New(const YAML::Mark& mark, YAML::anchor_t anchor, YAML::NodeType::value type,
                    const std::string& tag) {
    YamlNodeData& node = document_.nodes_->emplace_back();
    node.type = type;
    node.tag = tag;
    node.mark = mark;
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, nullptr);
      anchors_[anchor] = &node;
    }
    return &node;
  }

  void Add(const YamlNodeData* node) {
    if (open_.empty()) {
      document_.root_ = node;
      return;
    }
    Open& parent = open_.back();
    if (parent.node->type == YAML::NodeType::Sequence) {
      parent.node->elements.push_back(YamlNode(node));
    } else if (!parent.have_key) {
      parent.key = node;
      parent.have_key = true;
    } else {
      parent.node->pairs.emplace_back(YamlNode(parent.key), YamlNode(node));
      parent.have_key = false;
    }
  }

  void Close() {
    if (!Building() || open_.empty()) return;
    const YamlNodeData* node = open_.back().node;
    open_.pop_back();
    Add(node);
  }

  YamlDocument& document_;
  std::vector<Open> open_;
  std::vector<const YamlNodeData*> anchors_;
};

YamlDocument LoadSingleDocument(std::string_view text, const std::string& file) {
  YamlDocument document;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    YamlTreeBuilder builder(document);
    for (int i = 0; i < 2 && parser.HandleNextDocument(builder); ++i) {
    }
    if (builder.document_starts.size() > 1) {
      throw ScenarioError(file, LineOf(builder.document_starts[1]), "<document>",
                          "expected a single document");
    }
  } catch (const YAML::Exception& e) {
    throw ScenarioError(file, LineOf(e.mark), "<document>",
                        "expected well-formed YAML or JSON (" + e.msg + ")");
  }
  return document;
}

}  // namespace sim
