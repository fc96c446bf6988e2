// Reading the single YAML (or JSON) document of a scenario file, in one pass of the
// parser.
//
// The parser's events are built into a tree of `YamlNode`s as they come (scalars with
// their tag, sequences, maps as pairs in file order, aliases as the node they name,
// every node with its mark), and the same pass counts the documents: the parser is
// asked for at most two, the first is the scenario, a second one is an error. (yaml-cpp's
// LoadAll does not end on some malformed input: a stray flow entry (",") where a
// document's top node belongs is never consumed, so each parser call yields one more
// empty document, forever; the limit of two ends that.)
//
// An alias stays one node that names its anchor's node, but a reader of the tree meets
// the anchor's whole content once more through it; so the pass counts every node and
// every scalar byte with each alias counted as all it names, against the document
// limits of a `LimitCounter` (sim/scenario_limits.h): a few kilobytes of aliases of
// aliases cannot make a reader walk gigabytes.
//
// A `YamlNode` is a view into its `YamlDocument`: the document must outlive it. The
// view answers what the scenario loader asks of a node with the names yaml-cpp uses.
#pragma once

#include <yaml-cpp/mark.h>
#include <yaml-cpp/node/type.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

class LimitCounter;
struct YamlNodeData;

class YamlNode {
 public:
  using Pair = std::pair<YamlNode, YamlNode>;

  YamlNode() = default;  // a null node without a mark

  bool IsNull() const;
  bool IsScalar() const;
  bool IsSequence() const;
  bool IsMap() const;
  // The text of a scalar ("" for other nodes) and its tag ("!" for a quoted scalar,
  // "?" for a plain one, "" for a null node).
  const std::string& Scalar() const;
  const std::string& Tag() const;
  // Where the node starts; line -1 for a node without a mark.
  YAML::Mark Mark() const;
  // Elements of a sequence, pairs of a map, 0 for other nodes.
  size_t size() const;
  // Element `i` of a sequence; a null node beyond the end or for other nodes.
  YamlNode operator[](size_t i) const;
  // The pairs of a map in file order (key `first`, value `second`); none for other nodes.
  std::vector<Pair>::const_iterator begin() const;
  std::vector<Pair>::const_iterator end() const;

 private:
  friend class YamlTreeBuilder;
  friend class YamlDocument;
  explicit YamlNode(const YamlNodeData* data) : data_(data) {}
  const YamlNodeData* data_ = nullptr;
};

struct YamlNodeData {
  YAML::NodeType::value type = YAML::NodeType::Null;
  std::string scalar;
  std::string tag;
  YAML::Mark mark = YAML::Mark::null_mark();
  std::vector<YamlNode> elements;     // sequences
  std::vector<YamlNode::Pair> pairs;  // maps
  // The nodes and scalar bytes a reader meets below and at this node, aliases expanded
  // (so far, while the node is still open).
  uint64_t expanded_nodes = 1;
  uint64_t expanded_bytes = 0;
};

// The nodes of one document (their addresses never change) and its root.
class YamlDocument {
 public:
  YamlDocument();
  YamlNode root() const;

 private:
  friend class YamlTreeBuilder;
  std::unique_ptr<std::deque<YamlNodeData>> nodes_;
  const YamlNodeData* root_ = nullptr;
};

// The document of `text` (a null root when the text holds none). Throws ScenarioError
// naming `file` and the line for malformed YAML and for a second document, and (with a
// `limits` counter) naming the key where the document passes its node or byte limit.
YamlDocument LoadSingleDocument(std::string_view text, const std::string& file,
                                LimitCounter* limits = nullptr);

}  // namespace sim
