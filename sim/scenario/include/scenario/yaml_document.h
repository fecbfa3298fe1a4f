// A YAML document as the scenario parser reads it: scalars, sequences and maps with the line each
// starts on, built from yaml-cpp's parser events. It takes a fraction of the memory of yaml-cpp's
// own nodes (over a hundred bytes for each byte of a file of short steps), and an alias is the
// node it names, not a copy, so the memory stays proportional to the file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim::scenario {

class YamlDocument;

// A scalar's text as a finite number ("1e-3", "-2.5"), or nullopt.
std::optional<double> scalar_number(const std::string& text);
// A scalar's text as a whole number from 0 to `max`, digits only ("010" is ten), or nullopt.
std::optional<unsigned> scalar_whole(const std::string& text, unsigned max);

// One node of a document, or none (a key not given).
class YamlNode {
 public:
  YamlNode() = default;

  bool defined() const { return doc_ != nullptr; }
  bool is_null() const;  // given with nothing ("key:") or as null ("~")
  bool is_scalar() const;
  bool is_sequence() const;
  bool is_map() const;
  const std::string& scalar() const;  // "" for anything but a scalar
  int line() const;                   // where it starts, from 1; 0 when not known
  std::size_t size() const;           // the items of a sequence, the pairs of a map
  YamlNode item(std::size_t i) const;
  std::pair<YamlNode, YamlNode> pair(std::size_t i) const;  // key and value

 private:
  friend class YamlDocument;
  YamlNode(const YamlDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  const YamlDocument* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

class YamlDocument {
 public:
  // The first document of `text`; throws YAML::ParserException where its syntax is wrong.
  explicit YamlDocument(const std::string& text);
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  // The top node; not defined for a text with no document.
  YamlNode root() const { return nodes_.empty() ? YamlNode() : YamlNode(this, 0); }
  // The line where a second document starts, if the text has one (not built, only read).
  std::optional<int> second_document() const { return second_; }

 private:
  friend class YamlNode;
  friend class YamlBuilder;
  enum class Type : std::uint8_t { Null, Scalar, Sequence, Map };
  struct Node {
    Type type;
    int line;
    std::string scalar;
    std::vector<std::uint32_t> children;  // a map's alternate key and value
  };

  std::vector<Node> nodes_;
  std::optional<int> second_;
};

}  // namespace sim::scenario
