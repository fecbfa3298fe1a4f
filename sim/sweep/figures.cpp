/*
 * Turns a figure's name into the place where its value is written, and later fetches that value
 * from a run's result files. figure_named resolves a name through kNamed or a typed prefix into a
 * FigurePath for a lone board, a fleet or both. RunFiles::value takes such a path, has file() load
 * the result file on first use, and walks the keys down to one scalar. Both halves share kFiles,
 * which ties each prefix to its Source, file name and top key.
 */
#include "sweep/figures.h"

#include <yaml-cpp/exceptions.h>

#include <optional>

#include "kernel/text_in.h"
#include "scenario/yaml_document.h"

namespace sim::sweep {

namespace {

struct Named {
  const char* name;
  const char* board;  // "file:path", "" for none; "exit" for the exit code
  const char* fleet;
};

// Each named figure with where a lone board's run and a fleet's write it.
const Named kNamed[] = {
    {"exit code", "exit", "exit"},
    {"result", "run:result", "fleet:result"},
    {"simulated seconds", "run:simulated_seconds", "fleet:simulated_s"},
    {"instructions", "run:instructions", ""},
    {"console lines", "run:console_lines", ""},
    {"packets sent", "run:packets.node_sent", "fleet:total.sent"},
    {"packets received", "run:packets.base_received", "fleet:base_station_received"},
    {"packets delivered", "", "fleet:total.delivered"},
    {"packets from base", "run:packets.base_sent", ""},
    {"failures", "run:failures", ""},
    {"guest errors", "run:reports.guest-error", ""},
    {"faults", "run:reports.fault", ""},
    {"sim errors", "run:reports.sim-error", ""},
    {"delivery ratio", "", "fleet:delivery_ratio"},
    {"delivery ratio error", "", "fleet:delivery_ratio_standard_error"},
    {"analytic delivery ratio", "", "fleet:analytic_delivery_ratio"},
    {"collided", "", "fleet:total.collided"},
    {"lost to collision", "", "fleet:total.lost_to_collision"},
    {"lost to channel", "", "fleet:total.lost_to_channel"},
    {"average current", "energy:average_ma", ""},
    {"charge", "energy:charge_c", ""},
    {"energy", "energy:energy_j", ""},
    {"loop period", "energy:loop.period_s", ""},
    {"battery life", "energy:battery.life_days", ""},
    {"battery life hours", "energy:battery.life_hours", ""},
};

// ExitCode has no row, since no result file holds it. Typed paths leave `object` out because
// value() puts it in front.
const struct {
  const char* prefix;
  Source source;
  const char* file;
  const char* object;  // the top key the figures are under; "" for the top
} kFiles[] = {
    {"run:", Source::Run, kRunJson, ""},
    {"energy:", Source::Energy, kEnergyJson, "energy"},
    {"fleet:", Source::Fleet, kFleetJson, "fleet"},
};

// "run:packets.node_sent" gives Source::Run and "packets.node_sent". The path may come back empty,
// as for "run:"; figure_named checks that.
std::optional<FigurePath> path_of(std::string_view text) {
  if (text == "exit") return FigurePath{Source::ExitCode, ""};
  for (const auto& f : kFiles)
    if (text.substr(0, std::string_view(f.prefix).size()) == f.prefix)
      return FigurePath{f.source, std::string(text.substr(std::string_view(f.prefix).size()))};
  return std::nullopt;
}

const auto& file_of(Source s) {
  for (const auto& f : kFiles)
    if (f.source == s) return f;
  return kFiles[0];
}

// The most a result file may hold: a fleet's per-node rows for ten thousand nodes.
constexpr std::size_t kMaxResultBytes = std::size_t{16} << 20;

}  // namespace

std::optional<Figure> figure_named(const std::string& name, std::string* error) {
  for (const auto& n : kNamed)
    if (name == n.name) {
      Figure f;
      f.name = name;
      // A first character of NUL means "", which leaves the optional unset: that kind of run has
      // no such figure.
      if (*n.board) f.board = path_of(n.board);
      if (*n.fleet) f.fleet = path_of(n.fleet);
      return f;
    }
  // "exit" is only the table's own notation. Typed as a name it falls through to the unknown
  // figure error.
  if (const auto p = path_of(name); p && p->source != Source::ExitCode) {
    // Refuses "run:", "run:.a", "run:a." and "run:a..b", so value() never looks for an empty key.
    if (p->path.empty() || p->path.front() == '.' || p->path.back() == '.' || p->path.find("..") != std::string::npos) {
      *error = "'" + name + "': expected keys joined by '.' after the file's name";
      return std::nullopt;
    }
    Figure f;
    f.name = name;
    if (p->source == Source::Fleet)
      f.fleet = p;
    else
      f.board = p;
    return f;
  }
  std::string known;
  for (const auto& n : kNamed) known += (known.empty() ? "" : ", ") + std::string(n.name);
  *error = "unknown figure '" + name + "' (" + known + "; or run:PATH, energy:PATH, fleet:PATH)";
  return std::nullopt;
}

// Test `error` before using `doc`: a file that parses but has no map at its root sets both.
struct RunFiles::File {
  std::optional<scenario::YamlDocument> doc;
  std::string error;
};

RunFiles::RunFiles(std::string folder) : folder_(std::move(folder)) {}
// Defined here because deleting a File needs its full type, which the header only declares.
RunFiles::~RunFiles() = default;

const RunFiles::File& RunFiles::file(Source s) {
  auto& slot = files_[s];
  if (slot) return *slot;
  // The slot is filled before reading, so a failure is kept too and the file is not tried again.
  slot = std::make_unique<File>();
  const auto& kind = file_of(s);
  std::string why;
  const auto text = read_input_file(folder_ + "/" + kind.file, {"result file", kMaxResultBytes}, &why);
  if (!text) {
    slot->error = std::string(kind.file) + ": " + why;
    return *slot;
  }
  try {
    slot->doc.emplace(*text);
    if (!slot->doc->root().is_map()) slot->error = std::string(kind.file) + ": not a JSON object";
  } catch (const YAML::Exception& e) {
    slot->doc.reset();
    // yaml-cpp counts lines from 0.
    slot->error = std::string(kind.file) + ":" + std::to_string(e.mark.line + 1) + ": not JSON: " + e.msg;
  }
  return *slot;
}

std::optional<std::string> RunFiles::value(const FigurePath& p, std::string* error) {
  const File& f = file(p.source);
  if (!f.error.empty()) {
    *error = f.error;
    return std::nullopt;
  }
  const auto& kind = file_of(p.source);
  std::string keys = *kind.object ? std::string(kind.object) + "." + p.path : p.path;
  scenario::YamlNode node = f.doc->root();
  std::size_t from = 0;
  // "energy.battery.life_days" has 24 characters, so `from` goes 0, 7, 15, then 25, which ends the
  // loop.
  while (from <= keys.size()) {
    const std::size_t dot = std::min(keys.find('.', from), keys.size());
    const std::string key = keys.substr(from, dot - from);
    scenario::YamlNode next;
    // A node that is no map skips the loop and leaves `next` undefined, which is reported as a
    // missing key. Of duplicate keys the last one wins.
    for (std::size_t i = 0; node.is_map() && i < node.size(); ++i)
      if (const auto kv = node.pair(i); kv.first.is_scalar() && kv.first.scalar() == key) next = kv.second;
    if (!next.defined()) {
      *error = std::string(kind.file) + " has no '" + keys.substr(0, dot) + "'";
      return std::nullopt;
    }
    node = next;
    from = dot + 1;
  }
  if (!node.is_scalar()) {
    *error = std::string(kind.file) + ": '" + keys + "' is not a single value";
    return std::nullopt;
  }
  return node.scalar();
}

}  // namespace sim::sweep
