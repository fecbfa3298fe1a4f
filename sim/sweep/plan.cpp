/*
 * Turns a read sweep file into the exact list of runs to make, each with its command line, id and
 * parameter values. expand crosses each row with every combination of the varied values, settles
 * for each combination whether it is a fleet or a lone board, checks options and figures against
 * that, and only then builds the command. The id hashes the finished arguments, so it has to come
 * last. The first problem throws a LoadError with the file and line, and no plan is returned.
 * shell_word and shell_line stand apart: they render a command as text for a POSIX shell.
 */
#include "sweep/plan.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "sweep/boardsim_options.h"
#include "sweep/sha256.h"

namespace sim::sweep {

namespace {

// The most of a run's id the parameters take before its hash.
constexpr std::size_t kReadableId = 48;

// One option of a run, from the fixed options or a parameter.
struct Given {
  const OptionInfo* option;
  const Value* value;  // nullptr for a fixed flag
  int line;
};

// Makes an input file's path absolute and normal, since a run starts in a folder of its own, where
// a relative path would lead elsewhere. With the folder /w/s, "../img/./a.bin" becomes
// /w/img/a.bin, so two spellings of one path give one command and one hash.
std::string resolved(const SweepFile& s, const OptionInfo& o, const std::string& text) {
  if (!o.input_file) return text;
  std::filesystem::path p = text;
  if (p.is_relative()) p = std::filesystem::path(s.folder) / p;
  return std::filesystem::absolute(p).lexically_normal().string();
}

// A value as a part of an id: a file by its name without folder or extension; letters, digits
// and '.' kept, every other run of characters one '-'.
std::string id_part(const OptionInfo& o, const std::string& text) {
  const std::string from = o.input_file ? std::filesystem::path(text).stem().string() : text;
  std::string out;
  for (char c : from) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    // No '-' goes in at the start, so "-5" and "5" both give "5"; the hash in the id tells such
    // runs apart.
    if (keep)
      out += c;
    else if (!out.empty() && out.back() != '-')
      out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// The image is looked up by its bare name, everything else with "--" in front. The result is
// dereferenced at once, so the name must be a known one.
const OptionInfo& option_of(const std::string& parameter) {
  std::string why;
  return *find_option(parameter == "image" ? parameter : "--" + parameter, &why);  // checked when read
}

}  // namespace

std::string shell_word(const std::string& arg) {
  // An empty argument has to be quoted too, or it would vanish from the line.
  const bool safe = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (safe) return arg;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and opens
  // it again: it's becomes 'it'\''s'.
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string shell_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + shell_word(a);
  return out;
}

Plan expand(const SweepFile& s, const std::string& boardsim) {
  const auto fail = [&](int line, const std::string& what) {
    throw LoadError(s.file + ":" + std::to_string(line > 0 ? line : 1) + ": " + what);
  };
  Plan plan;
  for (const auto& r : s.rows)
    for (const auto& [name, _] : r.values)
      if (std::find(plan.parameters.begin(), plan.parameters.end(), name) == plan.parameters.end())
        plan.parameters.push_back(name);
  // The varied names must stay the tail of the list, because the filling of values below counts
  // back from its end.
  for (const auto& p : s.vary) plan.parameters.push_back(p.name);

  // Without rows, one empty row lets the varied lists expand alone. Each of those lists must hold
  // at least one value.
  const std::vector<Row> rows = s.rows.empty() ? std::vector<Row>{Row{}} : s.rows;
  std::map<std::string, std::size_t> ids;  // id to run index, for runs that are the same
  for (std::size_t ri = 0; ri < rows.size(); ++ri) {
    // An odometer over the lists of `vary`, the last turning fastest.
    std::vector<std::size_t> at(s.vary.size(), 0);
    for (bool more = true; more;) {
      // nullptr means the row does not set the parameter, unlike a Value marked null, which the
      // label shows as "~". For an option, both leave it out of the command and end as an empty
      // string in run.values.
      std::vector<const Value*> values(plan.parameters.size(), nullptr);
      for (const auto& [name, v] : rows[ri].values)
        values[std::find(plan.parameters.begin(), plan.parameters.end(), name) - plan.parameters.begin()] = &v;
      for (std::size_t i = 0; i < s.vary.size(); ++i)
        values[plan.parameters.size() - s.vary.size() + i] = &s.vary[i].values[at[i]];

      std::vector<Given> given;
      for (const auto& f : s.options)
        given.push_back({&option_of(f.name.substr(2)), f.value ? &*f.value : nullptr, f.line});
      // An image among the parameters takes the place of the fixed one. One of the two must give
      // it, as the command cannot be built without.
      const Value* image = s.image ? &*s.image : nullptr;
      std::string label;  // "nodes=3, seed=2", for messages
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i]) continue;
        label += (label.empty() ? "" : ", ") + plan.parameters[i] + "=" + (values[i]->null ? "~" : values[i]->text);
        if (plan.parameters[i] == "image")
          image = values[i];
        else if (!values[i]->null)
          given.push_back({&option_of(plan.parameters[i]), values[i], values[i]->line});
      }

      // Decided for each run, so one sweep can hold both kinds: nodes=1 makes a lone board,
      // nodes=3 a fleet.
      bool fleet = false;
      for (const auto& g : given) {
        if (g.option->name == "--fleet") fleet = true;
        if (g.option->name == "--nodes" && g.value && g.value->text != "1") fleet = true;
      }
      const std::string kind = fleet ? "a fleet" : "a lone board";
      for (const auto& g : given)
        if (!(fleet ? g.option->fleet : g.option->board))
          fail(g.line, g.option->name + " is not for " + kind + ", as the run " + label + " is");

      Run run;
      run.fleet = fleet;
      // The image has to sit at index 1, where the list of images picks it up.
      run.argv = {boardsim, resolved(s, option_of("image"), image->text)};
      for (const auto& g : given) {
        // A flag goes in as its bare name or, when its value is "false", not at all.
        if (g.option->flag && g.value && g.value->text == "false") continue;
        run.argv.push_back(g.option->name);
        if (!g.option->flag) run.argv.push_back(resolved(s, *g.option, g.value->text));
      }
      bool energy = false;
      for (const auto& f : s.collect) {
        const auto& where = fleet ? f.fleet : f.board;
        if (!where)
          fail(f.line, "collect: '" + f.name + "' is not a figure of " + kind + ", as the run " + label + " is");
        energy |= where->source == Source::Energy;
      }
      if (fleet) {
        run.argv.insert(run.argv.end(), {"--json", kFleetJson});
      } else {
        run.argv.insert(run.argv.end(), {"--json", kRunJson});
        if (energy) run.argv.insert(run.argv.end(), {"--energy-json", kEnergyJson});
      }

      std::string readable;
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i] || values[i]->null) continue;
        const std::string part = id_part(option_of(plan.parameters[i]), values[i]->text);
        readable += (readable.empty() ? "" : "_") + plan.parameters[i] + "-" + part;
      }
      // With the '_' and ten characters of hash, an id is at most 59 characters.
      if (readable.size() > kReadableId) readable.resize(kReadableId);
      std::string hashed;
      // Starts at 1, so that the simulator's own path does not change the id. The '\0' ends each
      // argument; without it "ab", "c" and "a", "bc" would hash alike.
      for (std::size_t i = 1; i < run.argv.size(); ++i) hashed += run.argv[i] + '\0';
      run.id = (readable.empty() ? "run" : readable) + "_" + sha256_hex(hashed).substr(0, 10);
      for (const auto* v : values) run.values.push_back(v && !v->null ? v->text : "");
      if (const auto [it, fresh] = ids.emplace(run.id, plan.runs.size()); !fresh)
        fail(rows[ri].line    ? rows[ri].line
             : s.vary.empty() ? 1
                              : s.vary.front().line,
             "the run " + label + " is the same as an earlier one");
      if (std::find(plan.images.begin(), plan.images.end(), run.argv[1]) == plan.images.end())
        plan.images.push_back(run.argv[1]);
      plan.runs.push_back(std::move(run));

      more = false;
      // With lists of 2 and 3 values, {0,2} wraps the last place and becomes {1,0}; {1,2} wraps
      // both, so `more` stays false and the row is done. With nothing to vary, the row gives one
      // run.
      for (std::size_t i = s.vary.size(); i-- > 0;) {
        if (++at[i] < s.vary[i].values.size()) {
          more = true;
          break;
        }
        at[i] = 0;
      }
    }
  }
  return plan;
}

}  // namespace sim::sweep
