/*
 * Turns YAML text into a flat list of nodes that refer to their children by index, and reads it
 * back through small handles made of a document pointer and an index. The constructor runs the
 * parser over the first document with a handler that builds the nodes, then over a second one, if
 * there is one, with a handler that records just its line. Handles read the list in place, so the
 * document must outlive them and the strings they return.
 */
#include "scenario/yaml_document.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace sim::scenario {

namespace {

const std::string kNoText;

int line_of(const YAML::Mark& m) { return m.line >= 0 ? m.line + 1 : 0; }

// Reads a document and keeps nothing of it but where it starts.
class YamlSkipper final : public YAML::EventHandler {
 public:
  std::optional<int> line;
  void OnDocumentStart(const YAML::Mark& m) override { line = std::max(line_of(m), 1); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

// Each event adds a node to the one open above it; an alias adds the node of its anchor again.
class YamlBuilder final : public YAML::EventHandler {
 public:
  explicit YamlBuilder(std::vector<YamlDocument::Node>& nodes) : nodes_(nodes) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override { add(Type::Null, m, anchor); }
  // The anchor's node is entered again by index, not copied, so it keeps the line of its anchor.
  // An alias with no known node becomes a null, which keeps a map's keys and values in step.
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    if (anchor < anchors_.size() && anchors_[anchor] != kNone)
      attach(anchors_[anchor]);
    else
      add(Type::Null, m, YAML::NullAnchor);
  }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    nodes_[add(Type::Scalar, m, anchor)].scalar = value;
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // The node is added before it is opened, so it becomes a child of its parent and not of
    // itself.
    open_.push_back(add(Type::Sequence, m, anchor));
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open_.push_back(add(Type::Map, m, anchor));
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  using Type = YamlDocument::Type;
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  std::uint32_t add(Type type, const YAML::Mark& m, YAML::anchor_t anchor) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back({type, line_of(m), {}, {}});
    attach(index);
    if (anchor != YAML::NullAnchor) {
      // With one entry in the list, anchor 3 makes it four long, and the new entries before it
      // hold kNone.
      if (anchor >= anchors_.size()) anchors_.resize(anchor + 1, kNone);
      anchors_[anchor] = index;
    }
    return index;
  }
  // The root finds nothing open and is attached to nothing; it is simply node 0.
  void attach(std::uint32_t index) {
    if (!open_.empty()) nodes_[open_.back()].children.push_back(index);
  }

  std::vector<YamlDocument::Node>& nodes_;
  std::vector<std::uint32_t> open_;     // the sequences and maps not ended yet
  std::vector<std::uint32_t> anchors_;  // by anchor number
};

YamlDocument::YamlDocument(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  YamlBuilder first(nodes_);
  // A text with no document leaves the list empty. Malformed YAML makes the parser throw, and the
  // exception leaves this constructor.
  if (!parser.HandleNextDocument(first)) return;
  YamlSkipper next;
  if (parser.HandleNextDocument(next)) second_ = next.line.value_or(1);
  for (auto& n : nodes_) n.children.shrink_to_fit();
}

std::optional<double> scalar_number(const std::string& text) {
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (...) {
    return std::nullopt;
  }
  // stod stops at the first character it cannot use: "1.5m" uses 3 of 4 characters and is refused.
  // It also reads "inf" and "nan", which the last test refuses.
  if (used == 0 || used != text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<unsigned> scalar_whole(const std::string& text, unsigned max) {
  // Nine digits make at most 999999999, which fits 32 bits, so neither stoul nor the cast can
  // overflow. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned long v = std::stoul(text);
  if (v > max) return std::nullopt;
  return static_cast<unsigned>(v);
}

bool YamlNode::is_null() const { return doc_ && doc_->nodes_[index_].type == YamlDocument::Type::Null; }
bool YamlNode::is_scalar() const { return doc_ && doc_->nodes_[index_].type == YamlDocument::Type::Scalar; }
bool YamlNode::is_sequence() const { return doc_ && doc_->nodes_[index_].type == YamlDocument::Type::Sequence; }
bool YamlNode::is_map() const { return doc_ && doc_->nodes_[index_].type == YamlDocument::Type::Map; }
const std::string& YamlNode::scalar() const { return doc_ ? doc_->nodes_[index_].scalar : kNoText; }
int YamlNode::line() const { return doc_ ? doc_->nodes_[index_].line : 0; }

std::size_t YamlNode::size() const {
  if (!doc_) return 0;
  const auto& n = doc_->nodes_[index_];
  // A map keeps key, value, key, value in one list, so six children are three pairs. Nulls and
  // scalars have no children and give 0.
  return n.type == YamlDocument::Type::Map ? n.children.size() / 2 : n.children.size();
}

// Needs a node that has a document; an index past the end throws std::out_of_range.
YamlNode YamlNode::item(std::size_t i) const { return {doc_, doc_->nodes_[index_].children.at(i)}; }

std::pair<YamlNode, YamlNode> YamlNode::pair(std::size_t i) const {
  const auto& c = doc_->nodes_[index_].children;
  return {YamlNode(doc_, c.at(2 * i)), YamlNode(doc_, c.at(2 * i + 1))};
}

}  // namespace sim::scenario
