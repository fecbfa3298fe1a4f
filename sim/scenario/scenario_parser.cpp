// Loads a scenario file with yaml-cpp and checks it whole before anything runs: every key is
// known, every value has its type, every duration its unit.
#include <yaml-cpp/exceptions.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "kernel/text_in.h"
#include "overloaded.h"
#include "scenario/duration.h"
#include "scenario/scenario.h"
#include "scenario/yaml_document.h"

namespace sim::scenario {

namespace {

// Shown in error messages only. It has to be kept in step with kKeywords, which decides what is
// accepted.
constexpr const char* kStepNames =
    "delay, wait-serial, expect-serial-absent, wait-packet, set-sensor, set-control, base-send, write-serial, fault, "
    "fault-clear, expect-pin, expect-symbol, expect-report, expect-period";

// The keys the steps' maps take: one of them beside a step keyword whose value is empty was
// meant to be indented under it.
constexpr std::string_view kValueKeys[] = {"text", "timeout", "for",      "part-id", "control",     "pin",   "value",
                                           "kind", "rate",    "miso",     "edges",   "size",        "lines", "min",
                                           "max",  "over",    "category", "count",   "temperature", "counts"};

// The NUCLEO-L432KC's Arduino Nano header names, from its user manual (UM1956): D0..D13, A0..A7.
struct HeaderPin {
  // Pins on port C stay in the table although the board model lacks that port, so that parse_pin()
  // can say why such a pin is refused.
  std::string_view header;
  char port;
  int pin;
};
constexpr HeaderPin kHeaderPins[] = {
    {"D0", 'A', 10}, {"D1", 'A', 9},  {"D2", 'A', 12}, {"D3", 'B', 0}, {"D4", 'B', 7},   {"D5", 'B', 6},
    {"D6", 'B', 1},  {"D7", 'C', 14}, {"D8", 'C', 15}, {"D9", 'A', 8}, {"D10", 'A', 11}, {"D11", 'B', 5},
    {"D12", 'B', 4}, {"D13", 'B', 3}, {"A0", 'A', 0},  {"A1", 'A', 1}, {"A2", 'A', 3},   {"A3", 'A', 4},
    {"A4", 'A', 5},  {"A5", 'A', 6},  {"A6", 'A', 7},  {"A7", 'A', 2},
};

// Each keyword with the kind of step it makes (empty, filled from the step's value).
struct StepKeyword {
  // The kind's type selects the read() overload that parses the value, so a new keyword needs an
  // entry here and an overload for its kind.
  std::string_view keyword;
  steps::Kind kind;
};
const StepKeyword kKeywords[] = {
    {"delay", steps::Delay{}},
    {"wait-serial", steps::WaitSerial{}},
    {"expect-serial-absent", steps::ExpectSerialAbsent{}},
    {"wait-packet", steps::WaitPacket{}},
    {"set-sensor", steps::SetSensor{}},
    {"set-control", steps::SetSensor{}},  // Wokwi's shape: part-id, name (or control), value
    {"base-send", steps::BaseSend{}},
    {"write-serial", steps::WriteSerial{}},
    {"fault", steps::Fault{}},
    {"fault-clear", steps::FaultClear{}},
    {"expect-pin", steps::ExpectPin{}},
    {"expect-symbol", steps::ExpectSymbol{}},
    {"expect-report", steps::ExpectReport{}},
    {"expect-period", steps::ExpectPeriod{}},
};

// Reads one file's nodes into a Scenario and throws LoadError at the first mistake, so no partly
// checked scenario gets out. The nodes point into the YamlDocument, which has to outlive the
// parsing.
class Parser {
 public:
  explicit Parser(std::string file) : file_(std::move(file)) {}

  Scenario document(const YamlNode& root);

 private:
  [[noreturn]] void fail(const YamlNode& at, const std::string& what) const {
    // A node without a line of its own is reported at the line of the step last begun.
    const int line = at.line() > 0 ? at.line() : last_line_;
    throw LoadError(file_ + ":" + std::to_string(line) + ": " + what);
  }

  // The keys of a map, each checked against `allowed`; returns them by name.
  std::map<std::string, YamlNode> fields(const YamlNode& map, const std::string& where,
                                         std::initializer_list<std::string_view> allowed);
  std::string text(const YamlNode& n, const std::string& what);
  double number(const YamlNode& n, const std::string& what);
  unsigned whole(const YamlNode& n, const std::string& what, unsigned max);
  bool flag(const YamlNode& n, const std::string& what);
  Picos duration(const YamlNode& n, const std::string& what);
  double rate(const YamlNode& n, const std::string& what);

  void board(const YamlNode& n, BoardOverrides& out);
  Step step(const YamlNode& n);
  // The step's value `v` read into its kind; `w` is the keyword as written.
  void read(steps::Delay& s, const YamlNode& v, const std::string& w);
  void read(steps::WaitSerial& s, const YamlNode& v, const std::string& w);
  void read(steps::ExpectSerialAbsent& s, const YamlNode& v, const std::string& w);
  void read(steps::WaitPacket& s, const YamlNode& v, const std::string& w);
  void read(steps::SetSensor& s, const YamlNode& v, const std::string& w);
  void read(steps::BaseSend& s, const YamlNode& v, const std::string& w);
  void read(steps::WriteSerial& s, const YamlNode& v, const std::string& w);
  void read(steps::Fault& s, const YamlNode& v, const std::string& w);
  void read(steps::FaultClear& s, const YamlNode& v, const std::string& w);
  void read(steps::ExpectPin& s, const YamlNode& v, const std::string& w);
  void read(steps::ExpectSymbol& s, const YamlNode& v, const std::string& w);
  void read(steps::ExpectReport& s, const YamlNode& v, const std::string& w);
  void read(steps::ExpectPeriod& s, const YamlNode& v, const std::string& w);
  // `KEY: TEXT`, or a map with `text` (required unless `text_required` is false) and, when
  // `timeout` is given, `timeout`.
  std::string text_form(const YamlNode& v, const std::string& w, bool text_required, std::optional<Picos>* timeout);
  // Wokwi's `name`, or its older key `old` ("control", "pin"): the one given.
  YamlNode name_or(std::map<std::string, YamlNode>& f, const YamlNode& v, const std::string& w, const char* old);
  // The fault's kind as a scalar or a map's `kind`; `f` gets the map's keys, `allowed` them.
  FaultKind fault_kind(const YamlNode& v, const std::string& w, std::initializer_list<std::string_view> allowed,
                       std::map<std::string, YamlNode>& f, std::string& name);

  std::string file_;
  // Starts at 1 so that an error before the first step still names a line.
  int last_line_ = 1;
};

// Callers must ask count() before using [] on the result, since [] on a missing key would add an
// undefined node and make the key look given.
std::map<std::string, YamlNode> Parser::fields(const YamlNode& map, const std::string& where,
                                               std::initializer_list<std::string_view> allowed) {
  if (!map.is_map())
    fail(
        map, where + ": expected a map of keys (" + [&] {
          std::string list;
          for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
          return list;
        }() + ")");
  std::map<std::string, YamlNode> out;
  for (std::size_t i = 0; i < map.size(); ++i) {
    const auto kv = map.pair(i);
    // The key goes through text() first, so a list or map used as a key is refused before any
    // comparison.
    const std::string key = text(kv.first, where + " key");
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      std::string list;
      for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
      fail(kv.first, where + ": unknown key '" + key + "' (" + list + ")");
    }
    // emplace would silently keep the first of two equal keys, so the second is refused here.
    if (out.count(key)) fail(kv.first, where + ": key '" + key + "' given twice");
    out.emplace(key, kv.second);
  }
  return out;
}

// scalar() returns "" for a list or a map, so without this check one of those would pass for empty
// text.
std::string Parser::text(const YamlNode& n, const std::string& what) {
  if (!n.is_scalar()) fail(n, what + ": expected text");
  return n.scalar();
}

double Parser::number(const YamlNode& n, const std::string& what) {
  const std::string s = text(n, what);
  const auto v = scalar_number(s);
  if (!v) fail(n, what + ": expected a number, got '" + s + "'");
  return *v;
}

// The maximum itself is allowed. Signs and hexadecimal are refused here, unlike in the value of
// expect-symbol.
unsigned Parser::whole(const YamlNode& n, const std::string& what, unsigned max) {
  const std::string s = text(n, what);
  const auto v = scalar_whole(s, max);
  if (!v) fail(n, what + ": expected a whole number from 0 to " + std::to_string(max) + ", got '" + s + "'");
  return *v;
}

// The words are matched in lower case only, so "True" is refused.
bool Parser::flag(const YamlNode& n, const std::string& what) {
  const std::string s = text(n, what);
  if (s == "true" || s == "yes" || s == "on") return true;
  if (s == "false" || s == "no" || s == "off") return false;
  // fail() does not return, so no value is needed after it.
  fail(n, what + ": expected true or false, got '" + s + "'");
}

Picos Parser::duration(const YamlNode& n, const std::string& what) {
  std::string error;
  const auto d = parse_duration(text(n, what), &error);
  if (!d) fail(n, what + ": " + error);
  return *d;
}

double Parser::rate(const YamlNode& n, const std::string& what) {
  const double r = number(n, what);
  // scalar_number() gives finite numbers only, so these two comparisons leave no odd value
  // through. Both 0 and 1 are allowed.
  if (r < 0.0 || r > 1.0) fail(n, what + ": expected a rate from 0 to 1");
  return r;
}

// Checks the top keys, then the board, then the steps in file order, so the first error reported
// is the first in that order and not always the topmost in the file.
Scenario Parser::document(const YamlNode& root) {
  if (!root.is_map()) fail(root, "a scenario is a map with name, version and steps");
  auto f = fields(root, "scenario", {"name", "version", "author", "description", "board", "steps"});
  for (const char* required : {"name", "version", "steps"})
    if (!f.count(required)) fail(root, std::string("scenario: '") + required + "' is required");
  Scenario sc;
  sc.file = file_;
  sc.name = text(f["name"], "name");
  // The range is wider than the one known version so that 2 gets the plainer message below, while
  // 2000 or "1.0" is refused as a number.
  sc.version = static_cast<int>(whole(f["version"], "version", 1000));
  if (sc.version != 1) fail(f["version"], "version: only version 1 is known");
  // The author and description are checked to be text and then dropped.
  if (f.count("author")) (void)text(f["author"], "author");
  if (f.count("description")) (void)text(f["description"], "description");
  if (f.count("board")) board(f["board"], sc.board);
  const YamlNode& steps = f["steps"];
  if (!steps.is_sequence() || steps.size() == 0) fail(steps, "steps: expected a list of one step or more");
  sc.steps.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) sc.steps.push_back(step(steps.item(i)));
  return sc;
}

// A key that is not given leaves its field unset, and apply() then keeps what the configuration
// already had.
void Parser::board(const YamlNode& n, BoardOverrides& out) {
  auto f = fields(
      n, "board",
      {"temperature", "counts", "profile", "base-station", "base-ack", "loss", "ber", "ack-loss", "seed", "radio"});
  // Each count is 0 or 1, so a sum above 1 means that two sources for the sensor were given. None
  // at all is fine.
  if (f.count("temperature") + f.count("counts") + f.count("profile") > 1)
    fail(n, "board: give one of temperature, counts and profile");
  if (f.count("temperature")) out.temperature = number(f["temperature"], "board: temperature");
  if (f.count("counts")) out.counts = whole(f["counts"], "board: counts", TemperatureSensor::kFullScale);
  if (f.count("profile")) {
    std::filesystem::path p = text(f["profile"], "board: profile");
    // A relative profile is looked for beside the scenario file and not in the working directory:
    // "heat.csv" named in "tests/a.yaml" becomes "tests/heat.csv".
    if (p.is_relative()) p = std::filesystem::path(file_).parent_path() / p;
    out.profile = p.string();
  }
  if (f.count("base-station")) out.base_station = flag(f["base-station"], "board: base-station");
  if (f.count("base-ack")) out.base_ack = flag(f["base-ack"], "board: base-ack");
  if (f.count("loss")) out.loss = rate(f["loss"], "board: loss");
  if (f.count("ack-loss")) out.ack_loss = rate(f["ack-loss"], "board: ack-loss");
  if (f.count("ber")) out.ber = rate(f["ber"], "board: ber");
  if (f.count("seed")) out.seed = whole(f["seed"], "board: seed", 999'999'999);
  if (f.count("radio")) {
    const std::string r = text(f["radio"], "board: radio");
    if (r == "present") {
      out.radio_present = true;
    } else if (r == "absent-zeros" || r == "absent-ones") {
      out.radio_present = false;
      // Sets what an absent radio's data line reads as: all ones or all zeros. With "present" the
      // field stays unset.
      out.absent_radio_miso = r == "absent-ones" ? 0xFF : 0x00;
    } else {
      fail(f["radio"], "board: radio: expected present, absent-zeros or absent-ones, got '" + r + "'");
    }
  }
}

// Goes through all pairs before reading the value, so "name" may stand before or after the
// keyword. The value is read last, once exactly one keyword is known.
Step Parser::step(const YamlNode& n) {
  // Set before the first check so that errors in this step, even on nodes without a line, point at
  // it and not at the step before.
  if (n.line() > 0) last_line_ = n.line();
  if (!n.is_map()) fail(n, "a step is a map with one of: " + std::string(kStepNames));
  Step s;
  s.line = last_line_;
  YamlNode key, value;
  bool have_step = false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const auto kv = n.pair(i);
    const std::string k = text(kv.first, "step key");
    if (k == "name") {
      s.name = text(kv.second, "name");
      continue;
    }
    const auto* kw =
        std::find_if(std::begin(kKeywords), std::end(kKeywords), [&](const auto& w) { return w.keyword == k; });
    if (kw == std::end(kKeywords)) {
      // "- set-control:" with its keys at the keyword's own indent: they are the list item's.
      const bool value_key = std::find(std::begin(kValueKeys), std::end(kValueKeys), k) != std::end(kValueKeys);
      // In such a file the keyword's value is null and its keys follow as pairs of the step
      // itself. The hint appears only when the keyword came first. A stray key ahead of it gets
      // the general message.
      if (have_step && value.is_null() && value_key)
        fail(kv.first, "'" + k + "' belongs to " + s.keyword + ": indent " + s.keyword +
                           "'s keys further than the step, e.g. two more spaces");
      fail(kv.first, "unknown step '" + k + "' (" + kStepNames + ")");
    }
    if (have_step) fail(kv.first, "one step per list item: '" + s.keyword + "' and '" + k + "'");
    have_step = true;
    key = kv.first;
    value = kv.second;
    s.keyword = k;
    // Copies the empty kind from the table. This picks the variant's alternative, which the visit
    // below then fills in place.
    s.what = kw->kind;
  }
  if (!have_step) fail(n, "a step needs one of: " + std::string(kStepNames));
  // Null values ("wait-packet:") carry no mark: report them on the key's line.
  if (!value.defined() || value.is_null()) {
    // The empty text this step keeps is what on_packet() takes as any packet, and the unset
    // timeout makes the runner use its default wait.
    if (std::holds_alternative<steps::WaitPacket>(s.what)) return s;  // any packet, no timeout of its own
    fail(key, s.keyword + ": a value is required");
  }
  // The lambda is compiled for each kind in the variant, so a kind without a read() overload does
  // not build.
  std::visit([&](auto& kind) { read(kind, value, s.keyword); }, s.what);
  return s;
}

// Returns the text even when it is empty: callers decide whether that is allowed.
std::string Parser::text_form(const YamlNode& v, const std::string& w, bool text_required,
                              std::optional<Picos>* timeout) {
  if (v.is_scalar()) return v.scalar();
  // Without a timeout pointer "timeout" is not an allowed key, so fields() refuses it and the
  // pointer is not followed further down.
  auto f = timeout ? fields(v, w, {"text", "timeout"}) : fields(v, w, {"text"});
  std::string t;
  if (f.count("text"))
    t = text(f["text"], w + ": text");
  else if (text_required)
    fail(v, w + ": 'text' is required");
  if (f.count("timeout")) *timeout = duration(f["timeout"], w + ": timeout");
  return t;
}

void Parser::read(steps::Delay& s, const YamlNode& v, const std::string& w) { s.duration = duration(v, w); }

void Parser::read(steps::WaitSerial& s, const YamlNode& v, const std::string& w) {
  s.text = text_form(v, w, true, &s.timeout);
  // found() does not match an empty text, so such a step could only time out.
  if (s.text.empty()) fail(v, w + ": the text is empty");
}

void Parser::read(steps::WaitPacket& s, const YamlNode& v, const std::string& w) {
  s.text = text_form(v, w, false, &s.timeout);
}

void Parser::read(steps::BaseSend& s, const YamlNode& v, const std::string& w) {
  s.text = text_form(v, w, true, nullptr);
  // The size counts bytes and not characters, so a letter that takes two bytes in UTF-8 counts
  // twice.
  if (s.text.empty() || s.text.size() > 32) fail(v, w + ": a packet carries 1 to 32 bytes");
}

void Parser::read(steps::WriteSerial& s, const YamlNode& v, const std::string& w) {
  // The list form can write bytes that are awkward as text, such as 0 or 255. Each item is checked
  // to fit in one byte.
  if (v.is_sequence()) {
    for (std::size_t i = 0; i < v.size(); ++i)
      s.bytes.push_back(static_cast<char>(whole(v.item(i), w + ": byte", 255)));
  } else if (v.is_scalar()) {
    s.bytes = v.scalar();
  } else {
    fail(v, w + ": expected text or a list of byte values (0 to 255)");
  }
  // Catches both an empty text and an empty list.
  if (s.bytes.empty()) fail(v, w + ": nothing to write");
}

// There is no short form, because the step needs a length of time as well as a text.
void Parser::read(steps::ExpectSerialAbsent& s, const YamlNode& v, const std::string& w) {
  auto f = fields(v, w, {"text", "for"});
  if (!f.count("text") || !f.count("for")) fail(v, w + ": 'text' and 'for' are required");
  s.text = text(f["text"], w + ": text");
  if (s.text.empty()) fail(f["text"], w + ": the text is empty");
  s.duration = duration(f["for"], w + ": for");
}

// Takes the map by reference because [] needs it to be changeable. The counts are checked first,
// so [] adds no key here.
YamlNode Parser::name_or(std::map<std::string, YamlNode>& f, const YamlNode& v, const std::string& w, const char* old) {
  if (f.count("name") && f.count(old)) fail(f[old], w + ": give 'name' or the older '" + old + "', not both");
  if (!f.count("name") && !f.count(old)) fail(v, w + ": 'name' (or the older '" + std::string(old) + "') is required");
  return f.count("name") ? f["name"] : f[old];
}

void Parser::read(steps::ExpectPin& s, const YamlNode& v, const std::string& w) {
  auto f = fields(v, w, {"part-id", "name", "pin", "value"});
  const YamlNode pin_node = name_or(f, v, w, "pin");
  if (!f.count("value")) fail(v, w + ": 'value' is required");
  if (f.count("part-id")) (void)text(f["part-id"], w + ": part-id");
  // The name is kept as written, beside the port and pin it stands for, so that pin_label() can
  // show both.
  s.name = text(pin_node, w + ": pin");
  // An empty string from parse_pin() means success, and the port and pin are set only then.
  if (const auto why = parse_pin(s.name, s.port, s.pin); !why.empty()) fail(pin_node, w + ": " + why);
  const std::string level = text(f["value"], w + ": value");
  if (level == "1" || level == "true" || level == "high")
    s.level = true;
  else if (level == "0" || level == "false" || level == "low")
    s.level = false;
  else
    fail(f["value"], w + ": value: expected 0 or 1, got '" + level + "'");
}

void Parser::read(steps::ExpectSymbol& s, const YamlNode& v, const std::string& w) {
  auto f = fields(v, w, {"name", "text", "value", "size"});
  if (!f.count("name")) fail(v, w + ": 'name' is required");
  // Equal counts mean that both keys were given (1 and 1) or neither (0 and 0). The same test is
  // used for the other pairs of which one is needed.
  if (f.count("text") == f.count("value")) fail(v, w + ": give one of 'text' and 'value'");
  s.symbol = text(f["name"], w + ": name");
  if (f.count("text")) {
    s.text = text(f["text"], w + ": text");
    if (f.count("size")) fail(f["size"], w + ": 'size' goes with 'value'");
    // Leaves value unset, which is how the runner knows to compare text and not a number.
    return;
  }
  const std::string t = text(f["value"], w + ": value");
  std::size_t used = 0;
  unsigned long long n = 0;
  try {
    // Base 0 takes the base from the prefix: "16" and "0x10" are both 16, but "010" is 8, unlike
    // in whole(), where it is ten.
    n = std::stoull(t, &used, 0);
  } catch (...) {
    // stoull throws for text with no number and for one too large. Setting used to 0 sends both to
    // the message below.
    used = 0;
  }
  // Compares the characters used with the length to refuse a tail, as in "12ab", where 2 of 4 are
  // used. The minus sign is tested because stoull accepts it and wraps the value round. The test
  // of used comes first, so t[0] is not read from an empty text.
  if (used == 0 || used != t.size() || t[0] == '-' || n > 0xFFFF'FFFFull)
    fail(f["value"], w + ": value: expected a 32-bit unsigned number, got '" + t + "'");
  s.value = static_cast<std::uint32_t>(n);
  if (f.count("size")) {
    s.value_size = whole(f["size"], w + ": size", 4);
    if (s.value_size != 1 && s.value_size != 2 && s.value_size != 4) fail(f["size"], w + ": size: 1, 2 or 4");
    // A value wider than the bytes read could never match.
    if (s.value_size < 4 && (n >> (8 * s.value_size)) != 0)
      fail(f["value"], w + ": value: '" + t + "' does not fit in " + std::to_string(s.value_size) + " byte(s)");
  }
}

void Parser::read(steps::ExpectReport& s, const YamlNode& v, const std::string& w) {
  auto f = fields(v, w, {"category", "count", "max"});
  if (!f.count("category")) fail(v, w + ": 'category' is required");
  if (f.count("count") == f.count("max")) fail(v, w + ": give one of 'count' and 'max'");
  const std::string c = text(f["category"], w + ": category");
  // An unknown category is refused at load time, so a misspelt one cannot count as zero reports
  // and pass.
  const auto cat = parse_category(c);
  if (!cat)
    fail(f["category"],
         w + ": unknown category '" + c + "' (guest-error, unimplemented, out-of-datasheet, fault, sim-error, info)");
  s.category = *cat;
  if (f.count("count")) s.count = whole(f["count"], w + ": count", 999'999'999);
  // The check above let exactly one of the two keys through, so one of count and max is set and
  // the runner can use max whenever count is not.
  if (f.count("max")) s.max = whole(f["max"], w + ": max", 999'999'999);
}

void Parser::read(steps::ExpectPeriod& s, const YamlNode& v, const std::string& w) {
  auto f = fields(v, w, {"lines", "min", "max", "over"});
  // All four keys are needed, and the first one missing in this order is the one reported.
  for (const char* k : {"lines", "min", "max", "over"})
    if (!f.count(k)) fail(v, w + ": '" + k + "' is required");
  s.lines = text(f["lines"], w + ": lines");
  if (s.lines.empty()) fail(f["lines"], w + ": lines: the text is empty");
  s.min_period = duration(f["min"], w + ": min");
  s.max_period = duration(f["max"], w + ": max");
  s.over = duration(f["over"], w + ": over");
  // Equal limits are allowed and ask for an exact period.
  if (s.min_period > s.max_period) fail(f["min"], w + ": min is above max");
  // A watch of 1 s could not tell whether a period of up to 2 s was kept. A watch just as long as
  // the longest period is accepted.
  if (s.over < s.max_period) fail(f["over"], w + ": over is shorter than one period");
}

void Parser::read(steps::SetSensor& s, const YamlNode& v, const std::string& w) {
  // Two keywords share this kind, so the keyword as written tells which keys to expect. Both forms
  // set either temperature or counts.
  if (w == "set-control") {
    auto f = fields(v, w, {"part-id", "name", "control", "value"});
    const YamlNode control_node = name_or(f, v, w, "control");
    for (const char* k : {"part-id", "value"})
      if (!f.count(k)) fail(v, w + ": '" + k + "' is required");
    (void)text(f["part-id"], w + ": part-id");  // one sensor on this board, whatever its id
    const std::string control = text(control_node, w + ": control");
    if (control == "temperature")
      s.temperature = number(f["value"], w + ": value");
    else if (control == "counts")
      s.counts = whole(f["value"], w + ": value", TemperatureSensor::kFullScale);
    else
      fail(control_node, w + ": the sensor's controls are 'temperature' and 'counts', not '" + control + "'");
    return;
  }
  // The short form names the quantity by its key, where set-control names it in a value.
  auto f = fields(v, w, {"temperature", "counts"});
  if (f.count("temperature") == f.count("counts")) fail(v, w + ": give one of 'temperature' and 'counts'");
  if (f.count("temperature")) s.temperature = number(f["temperature"], w + ": temperature");
  if (f.count("counts")) s.counts = whole(f["counts"], w + ": counts", TemperatureSensor::kFullScale);
}

// For a plain scalar f stays as it was, empty in both callers, so their later count() calls find
// no options.
FaultKind Parser::fault_kind(const YamlNode& v, const std::string& w, std::initializer_list<std::string_view> allowed,
                             std::map<std::string, YamlNode>& f, std::string& name) {
  YamlNode kind_node = v;
  if (!v.is_scalar()) {
    f = fields(v, w, allowed);
    if (!f.count("kind")) fail(v, w + ": 'kind' is required");
    kind_node = f["kind"];
  }
  name = text(kind_node, w + ": kind");
  const auto kind = parse_fault_kind(name);
  if (!kind) fail(kind_node, w + ": unknown kind '" + name + "' (" + fault_kind_list() + ")");
  return *kind;
}

void Parser::read(steps::FaultClear& s, const YamlNode& v, const std::string& w) {
  std::map<std::string, YamlNode> f;
  std::string name;
  // Accepts the bare kind or a map with "kind" alone.
  s.kind = fault_kind(v, w, {"kind"}, f, name);
}

void Parser::read(steps::Fault& s, const YamlNode& v, const std::string& w) {
  // Refused before fault_kind(), which would accept a scalar. The message here lists the keys that
  // a fault can take.
  if (v.is_scalar()) fail(v, w + ": expected a map with 'kind' (and 'for', 'rate', 'miso', 'edges' as the kind takes)");
  std::map<std::string, YamlNode> f;
  std::string name;
  s.kind = fault_kind(v, w, {"kind", "for", "rate", "miso", "edges"}, f, name);
  // A key that the chosen kind has no use for is an error and not ignored, so a misplaced setting
  // does not go unnoticed.
  const auto only_for = [&](const char* key, bool allowed) {
    if (f.count(key) && !allowed) fail(f[key], w + ": " + name + " takes no '" + key + "'");
  };
  only_for("rate", fault_takes_rate(s.kind));
  only_for("miso", s.kind == FaultKind::RadioAbsent);
  only_for("edges", s.kind == FaultKind::IrqLost);
  only_for("for", s.kind != FaultKind::RadioReset);  // an instant
  // The rate is the one option that a kind can require. The others, when left out, keep the values
  // the step started with.
  if (fault_takes_rate(s.kind)) {
    if (!f.count("rate")) fail(v, w + ": " + name + " needs a 'rate' from 0 to 1");
    s.params.rate = rate(f["rate"], w + ": rate");
  }
  if (f.count("miso")) {
    const std::string m = text(f["miso"], w + ": miso");
    if (m != "zeros" && m != "ones") fail(f["miso"], w + ": miso: expected zeros or ones, got '" + m + "'");
    s.params.miso = m == "ones" ? 0xFF : 0x00;
  }
  if (f.count("edges")) s.params.edges = whole(f["edges"], w + ": edges", 1'000'000);
  // Without "for" the duration stays unset, and describe() then leaves the length out.
  if (f.count("for")) s.duration = duration(f["for"], w + ": for");
}

}  // namespace

// Returns an empty string on success, or else a message. The port and pin are written only on
// success.
std::string parse_pin(const std::string& name, char& port, int& pin) {
  // The digits are checked before stoi, which would throw on anything else. "PA5" and "PA15" pass,
  // "PA16" fails on the value and "PA015" on the length, while "PA05" is taken as pin 5.
  const bool mcu = name.size() >= 3 && name.size() <= 4 && name[0] == 'P' && (name[1] == 'A' || name[1] == 'B') &&
                   std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                   std::stoi(name.substr(2)) < 16;
  if (mcu) {
    port = name[1];
    pin = std::stoi(name.substr(2));
    return "";
  }
  for (const auto& h : kHeaderPins) {
    if (h.header != name) continue;
    // For example, D7 lies on PC14, so it gets this message and not the general one, which would
    // call a real header name unknown.
    if (h.port != 'A' && h.port != 'B')
      return strprintf("pin %s is PC%d, on port C, which the board model does not have", name.c_str(), h.pin);
    port = h.port;
    pin = h.pin;
    return "";
  }
  return "pin: expected PA0 to PA15, PB0 to PB15, or the board's D0 to D13, A0 to A7, got '" + name + "'";
}

Scenario load_scenario_text(const std::string& text, const std::string& file) {
  // An optional lets the document be built inside the try block and still live after it, as the
  // parser's nodes point into it.
  std::optional<YamlDocument> yaml;
  try {
    yaml.emplace(text);
  } catch (const YAML::ParserException& e) {
    // yaml-cpp counts lines from 0, so 1 is added. Only syntax errors are turned into LoadError
    // here. Those from the checks already have that type.
    throw LoadError(file + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  // The first document is checked before a second one is complained about, so its own errors are
  // reported first.
  Scenario scenario = Parser(file).document(yaml->root());
  // A later document would be ignored: a file meant as one scenario and cut in two by a '---'.
  if (const auto second = yaml->second_document())
    throw LoadError(file + ":" + std::to_string(*second) +
                    ": a second YAML document starts here; a scenario file holds one");
  return scenario;
}

// The path doubles as the name in error messages and as the base for a relative profile.
Scenario load_scenario_file(const std::string& path) {
  std::string why;
  const auto text = read_input_file(path, {"scenario file", kMaxScenarioBytes}, &why);
  if (!text) throw LoadError(path + ": " + why);
  return load_scenario_text(*text, path);
}

// Changes only what is set. The parser lets one sensor source through at most. In overrides filled
// in another way, counts would replace temperature, and a profile both.
bool BoardOverrides::apply(BoardConfig& config, std::string* error) const {
  if (temperature) config.sensor = TemperatureSensor::degrees(*temperature);
  if (counts) config.sensor = TemperatureSensor::counts(static_cast<std::uint16_t>(*counts));
  if (profile) {
    auto s = TemperatureSensor::from_profile(*profile, error);
    // Leaves before the fields below are applied, so after false the configuration must not be
    // taken as complete.
    if (!s) return false;
    config.sensor = *s;
  }
  if (base_station) config.base_station = *base_station;
  if (base_ack) config.base.acknowledge = *base_ack;
  if (loss) config.loss_rate = *loss;
  if (ack_loss) config.ack_loss_rate = *ack_loss;
  if (ber) config.bit_error_rate = *ber;
  if (seed) config.seed = *seed;
  if (radio_present) config.radio_present = *radio_present;
  if (absent_radio_miso) config.absent_radio_miso = *absent_radio_miso;
  return true;
}

// Adds the processor's name where the written one differs: D13 gives "D13 (PB3)", while PB3 stays
// "PB3".
std::string pin_label(const steps::ExpectPin& p) {
  const std::string mcu = strprintf("P%c%d", p.port, p.pin);
  return p.name.empty() || p.name == mcu ? mcu : p.name + " (" + mcu + ")";
}

// Builds the step's title for the results, such as: expect-pin D13 (PB3) = 1. There is no
// catch-all, so a new kind has to be given a text here before it builds.
std::string describe(const Step& s) {
  return s.keyword +
         std::visit(
             Overloaded{
                 [](const steps::Delay& d) { return " " + format_duration(d.duration); },
                 [](const steps::WaitSerial& d) { return " \"" + d.text + "\""; },
                 [](const steps::BaseSend& d) { return " \"" + d.text + "\""; },
                 [](const steps::WriteSerial& d) { return " \"" + d.bytes + "\""; },
                 [](const steps::ExpectSerialAbsent& d) { return " \"" + d.text + "\""; },
                 [](const steps::WaitPacket& d) {
                   return d.text.empty() ? std::string(" (any)") : " \"" + d.text + "\"";
                 },
                 [](const steps::SetSensor& d) {
                   // Reads counts when temperature is unset, so it relies on one of the two being
                   // there, as the parser sees to.
                   return d.temperature ? strprintf(" temperature %.2f", *d.temperature)
                                        : strprintf(" counts %u", *d.counts);
                 },
                 [](const steps::Fault& d) {
                   std::string t = " " + std::string(fault_kind_name(d.kind));
                   if (d.duration) t += " for " + format_duration(*d.duration);
                   return t;
                 },
                 [](const steps::FaultClear& d) { return " " + std::string(fault_kind_name(d.kind)); },
                 [](const steps::ExpectPin& d) { return " " + pin_label(d) + strprintf(" = %d", d.level ? 1 : 0); },
                 [](const steps::ExpectSymbol& d) { return " " + d.symbol; },
                 [](const steps::ExpectReport& d) { return " " + std::string(category_name(d.category)); },
                 [](const steps::ExpectPeriod& d) { return " \"" + d.lines + "\""; },
             },
             s.what);
}

}  // namespace sim::scenario
