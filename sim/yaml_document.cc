#include "sim/yaml_document.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <sstream>

#include "sim/scenario.h"
#include "sim/scenario_limits.h"

namespace sim {

namespace {

const YamlNodeData& NullData() {
  static const YamlNodeData null_data;
  return null_data;
}

int LineOf(const YAML::Mark& mark) { return mark.line >= 0 ? mark.line + 1 : 1; }

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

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
// names once more. Events of later documents only count their start. Each node is
// charged to the document limits as it is made, each alias as the whole expansion of
// the node it names (as far as that node has been read).
class YamlTreeBuilder : public YAML::EventHandler {
 public:
  YamlTreeBuilder(YamlDocument& document, LimitCounter* limits)
      : document_(document), limits_(limits) {}

  std::vector<YAML::Mark> document_starts;

  void OnDocumentStart(const YAML::Mark& mark) override { document_starts.push_back(mark); }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (!Building()) return;
    Add(New(mark, anchor, YAML::NodeType::Null, std::string()));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (!Building()) return;
    const YamlNodeData* node = anchor < anchors_.size() ? anchors_[anchor] : nullptr;
    if (node != nullptr) Charge(mark, node->expanded_nodes, node->expanded_bytes);
    Add(node);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (!Building()) return;
    YamlNodeData* node = New(mark, anchor, YAML::NodeType::Scalar, tag);
    node->scalar = value;
    node->expanded_bytes = value.size();
    Charge(mark, 0, value.size());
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
    Charge(mark, 1, 0);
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

  // Counts `nodes` and `bytes` more against the document limits, naming the key being
  // read when they are passed.
  void Charge(const YAML::Mark& mark, uint64_t nodes, uint64_t bytes) {
    if (limits_ == nullptr) return;
    for (const auto& [limit, amount] : {std::pair{ScenarioLimit::kDocumentNodes, nodes},
                                        std::pair{ScenarioLimit::kDocumentBytes, bytes}}) {
      if (!limits_->Add(limit, amount)) limits_->Refuse(limit, LineOf(mark), KeyPath());
    }
  }

  // The dotted key path of the place being read ("variables.Setup", "events[3]").
  std::string KeyPath() const {
    std::string path;
    for (const Open& o : open_) {
      if (o.node->type == YAML::NodeType::Sequence) {
        path += "[" + std::to_string(o.node->elements.size()) + "]";
      } else if (o.have_key && o.key != nullptr && o.key->type == YAML::NodeType::Scalar) {
        path += (path.empty() ? "" : ".") + o.key->scalar;
      }
    }
    return path.empty() ? "<document>" : path;
  }

  void Add(const YamlNodeData* node) {
    if (open_.empty()) {
      document_.root_ = node;
      return;
    }
    Open& parent = open_.back();
    if (node != nullptr) {
      parent.node->expanded_nodes =
          SaturatingAdd(parent.node->expanded_nodes, node->expanded_nodes);
      parent.node->expanded_bytes =
          SaturatingAdd(parent.node->expanded_bytes, node->expanded_bytes);
    }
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
  LimitCounter* limits_;
  std::vector<Open> open_;
  std::vector<const YamlNodeData*> anchors_;
};

YamlDocument LoadSingleDocument(std::string_view text, const std::string& file,
                                LimitCounter* limits) {
  YamlDocument document;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    YamlTreeBuilder builder(document, limits);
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
