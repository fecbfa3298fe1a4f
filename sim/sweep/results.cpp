/*
 * Reads what each run left in its folder and turns it into a table, then into results.csv,
 * summary.csv, results.json and an SVG plot. build_table comes first: it judges each run as ok or
 * failed and groups the runs that differ only in their seed, with statistics for each figure.
 * write_tables and write_plot only format that table. Several lists run in parallel by index:
 * values follow plan.parameters and figures follow sweep.collect, in runs and groups alike. An
 * empty string stands for a parameter that is not set.
 */
#include "sweep/results.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "energy/svg_plot.h"
#include "kernel/text_in.h"
#include "kernel/text_out.h"
#include "scenario/yaml_document.h"
#include "sweep/figures.h"
#include "sweep/process.h"

namespace sim::sweep {

namespace {

// A number as JSON writes one; any other text ("0x10", "1.", "passed") is no number here.
bool json_number(const std::string& text) {
  static const std::regex kJsonNumber("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?");
  return std::regex_match(text, kJsonNumber);
}

// Both the form and the range have to fit, so a caller that gets a value can use it as a double
// without further checks.
std::optional<double> number_of(const std::string& text) {
  if (!json_number(text)) return std::nullopt;
  return scenario::scalar_number(text);  // nullopt past the range of a double
}

std::string num(double v) {
  char buf[40];
  // Ten significant digits hide the rounding noise of binary sums: 0.1 + 0.2 prints as 0.3.
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// The last line a run wrote on stderr, for its reason.
std::string last_error_line(const std::string& folder) {
  std::string why;
  const auto text = read_input_file(folder + "/" + kStderrFile, {"stderr", std::size_t{1} << 24}, &why);
  if (!text) return "";
  std::string last;
  for_each_line(*text, [&](std::string_view line, std::size_t) {
    // Blank lines are passed over, so that empty lines at the end do not hide the message.
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) last = line;
    return true;
  });
  // Keeps the reason to one readable cell: 200 bytes and the dots at most, before terminal_text.
  if (last.size() > 200) last = last.substr(0, 200) + "...";
  return terminal_text(last);
}

std::string csv_field(const std::string& s) {
  // Only a field with a comma, quote or line break needs quotes, and a quote inside is doubled:
  // a"b becomes "a""b".
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// A figure's value in JSON: a number as it is, anything else as a string.
std::string json_value(const std::optional<std::string>& v) {
  if (!v) return "null";
  // The text itself goes out, so 1.50 keeps its digits. A number too large for a double, such as
  // 1e999, is written as a string.
  return number_of(*v) ? *v : json_string(*v);
}

// Values are written as strings even when they look like numbers, so seed=2 gives "2", and an
// empty one gives null. The groups skip the seed, which has been cleared in their values.
std::string json_parameters(const Plan& plan, const std::vector<std::string>& values, bool skip_seed) {
  std::string o = "{";
  bool first = true;
  for (std::size_t i = 0; i < plan.parameters.size(); ++i) {
    if (skip_seed && plan.parameters[i] == "seed") continue;
    o += (first ? "" : ", ") + json_string(plan.parameters[i]) + ": " +
         (values[i].empty() ? std::string("null") : json_string(values[i]));
    first = false;
  }
  return o + "}";
}

std::string json_stats(const std::optional<Stats>& s) {
  if (!s) return "null";
  return "{\"n\": " + std::to_string(s->n) + ", \"mean\": " + num(s->mean) +
         ", \"standard_error\": " + (s->standard_error ? num(*s->standard_error) : std::string("null")) +
         ", \"min\": " + num(s->min) + ", \"max\": " + num(s->max) + "}";
}

// A value as an axis names it: a file by its name without folder and extension.
std::string short_name(const std::string& v) {
  const std::size_t slash = v.rfind('/');
  std::string name = slash == std::string::npos ? v : v.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // The extension goes only if there was a folder, so that a plain 1.5 is not cut to 1. A leading
  // dot is kept: /a/.cfg gives .cfg.
  if (dot != std::string::npos && dot > 0 && slash != std::string::npos) name.resize(dot);
  return name;
}

}  // namespace

// 127 is also what the process code reports when a run cannot be started. Above 128 the shell's
// convention is followed: 130 reads as signal 2, while 128 itself is a plain exit code.
std::string exit_meaning(int exit_code) {
  switch (exit_code) {
    case 0: return "passed";
    case 1: return "an expectation failed";
    case 2: return "bad usage, input or output";
    case 3: return "a model reported an error or a core halted";
    case 42: return "a timeout ended an expectation";
    case 127: return "the run's program could not be started";
    default:
      if (exit_code > 128) return "interrupted by signal " + std::to_string(exit_code - 128);
      return "exit code " + std::to_string(exit_code);
  }
}

// Gives one row for each run, in the order of the plan. The rows point into plan.runs, so the plan
// must outlive the table and keep its runs in place. `missing` maps a run's id to the reason it
// has no status.
Table build_table(const SweepFile& sweep, const Plan& plan, const std::string& out,
                  const std::map<std::string, std::string>& missing) {
  Table t;
  for (const Run& run : plan.runs) {
    RunRow r;
    r.run = &run;
    const std::string folder = out + "/runs/" + run.id;
    // Sized before anything can go wrong, so that a run without a status still has a place for
    // each figure.
    r.figures.resize(sweep.collect.size());
    const auto status = read_status(folder);
    if (!status) {
      const auto m = missing.find(run.id);
      r.reason = m != missing.end() ? m->second : "did not run";
      t.rows.push_back(std::move(r));
      continue;
    }
    r.ran = true;
    r.exit_code = status->exit_code;
    r.signal = status->signal;
    r.wall_seconds = status->wall_seconds;
    RunFiles files(folder);
    std::string first_missing;
    for (std::size_t i = 0; i < sweep.collect.size(); ++i) {
      const Figure& f = sweep.collect[i];
      const auto& where = run.fleet ? f.fleet : f.board;
      if (!where) continue;  // refused when the sweep was expanded
      if (where->source == Source::ExitCode) {
        // A run ended by a signal has no exit code, so the figure stays empty.
        if (!r.signal) r.figures[i] = std::to_string(r.exit_code);
        continue;
      }
      std::string why;
      r.figures[i] = files.value(*where, &why);
      // Only the first figure that cannot be read is named, but the others are still tried, so
      // that a failed run shows what it has.
      if (!r.figures[i] && first_missing.empty()) first_missing = "figure '" + f.name + "': " + why;
    }
    // The first cause that applies gives the reason: a signal, then an exit code that is not
    // accepted, then a missing figure. With 0 and 1 accepted, a run that exits with 1 is ok if its
    // figures are all there.
    if (r.signal) {
      r.reason = "ended by signal " + std::to_string(r.signal);
    } else if (!sweep.accept.count(r.exit_code)) {
      r.reason = "exit code " + std::to_string(r.exit_code) + " (" + exit_meaning(r.exit_code) + ")";
      if (const std::string line = last_error_line(folder); !line.empty()) r.reason += ": " + line;
    } else if (!first_missing.empty()) {
      r.reason = first_missing;
    } else {
      r.ok = true;
    }
    t.rows.push_back(std::move(r));
  }

  // Groups of the runs that differ only in their seed, in the order of their first run.
  std::map<std::vector<std::string>, std::size_t> by_values;
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    // The seed is blanked in the key, so nodes=3, seed=1 and nodes=3, seed=2 both become {"3", ""}
    // and share a group.
    std::vector<std::string> key = t.rows[i].run->values;
    for (std::size_t p = 0; p < plan.parameters.size(); ++p)
      if (plan.parameters[p] == "seed") key[p].clear();
    // The map holds an index and not a pointer, since t.groups may move as it grows.
    auto [it, fresh] = by_values.emplace(key, t.groups.size());
    if (fresh) t.groups.push_back({key, {}, 0, {}});
    Group& g = t.groups[it->second];
    g.rows.push_back(i);
    if (!t.rows[i].ok) ++g.failed;
  }
  for (Group& g : t.groups) {
    for (std::size_t f = 0; f < sweep.collect.size(); ++f) {
      std::vector<double> xs;
      bool numbers = true;
      for (std::size_t i : g.rows) {
        // Failed runs count in `failed` but never enter the statistics.
        if (!t.rows[i].ok) continue;
        const auto v = t.rows[i].figures[f] ? number_of(*t.rows[i].figures[f]) : std::nullopt;
        // One ok run whose figure is not a number leaves the whole group without statistics for
        // it, rather than a mean over some of its runs.
        if (!v) numbers = false;
        if (v) xs.push_back(*v);
      }
      if (!numbers || xs.empty()) {
        // An empty entry keeps the group's figures in step with sweep.collect.
        g.figures.emplace_back();
        continue;
      }
      Stats s;
      s.n = xs.size();
      double sum = 0;
      for (double x : xs) sum += x;
      s.mean = sum / static_cast<double>(s.n);
      s.min = *std::min_element(xs.begin(), xs.end());
      s.max = *std::max_element(xs.begin(), xs.end());
      // The sample deviation, divided by n - 1, over the root of n: for 1, 2 and 3 the mean is 2,
      // the deviation 1 and the error about 0.577. A single value says nothing of the spread, so
      // its error stays unset.
      if (s.n > 1) {
        double sq = 0;
        for (double x : xs) sq += (x - s.mean) * (x - s.mean);
        s.standard_error = std::sqrt(sq / static_cast<double>(s.n - 1)) / std::sqrt(static_cast<double>(s.n));
      }
      g.figures.push_back(s);
    }
  }
  return t;
}

// Writes the three files one after the other and stops at the first that fails; those already
// written stay.
bool write_tables(const SweepFile& sweep, const Plan& plan, const Table& table, const Provenance& provenance,
                  const std::string& out, std::string* error) {
  // results.csv: the wall time last, so that a comparison can leave it out.
  std::ostringstream csv;
  csv << "id";
  for (const auto& p : plan.parameters) csv << "," << csv_field(p);
  csv << ",status,exit_code";
  for (const auto& f : sweep.collect) csv << "," << csv_field(f.name);
  csv << ",reason,wall_seconds\n";
  for (const RunRow& r : table.rows) {
    csv << r.run->id;
    for (const auto& v : r.run->values) csv << "," << csv_field(v);
    // The exit code is blank for a run that did not run or was ended by a signal, so that a 0 here
    // is a real one.
    csv << "," << (r.ok ? "ok" : "failed") << "," << (r.ran && !r.signal ? std::to_string(r.exit_code) : "");
    for (const auto& v : r.figures) csv << "," << csv_field(v.value_or(""));
    char wall[32];
    std::snprintf(wall, sizeof wall, "%.3f", r.wall_seconds);
    csv << "," << csv_field(r.reason) << "," << (r.ran ? wall : "") << "\n";
  }
  if (!write_text_file(out + "/results.csv", csv.str(), error)) return false;

  std::ostringstream sum;
  for (const auto& p : plan.parameters)
    if (p != "seed") sum << csv_field(p) << ",";
  sum << "runs,failed";
  for (const auto& f : sweep.collect)
    for (const char* s : {" mean", " standard error", " min", " max"}) sum << "," << csv_field(f.name + s);
  sum << "\n";
  for (const Group& g : table.groups) {
    for (std::size_t p = 0; p < plan.parameters.size(); ++p)
      if (plan.parameters[p] != "seed") sum << csv_field(g.values[p]) << ",";
    sum << g.rows.size() << "," << g.failed;
    for (const auto& s : g.figures) {
      // Four commas for the four columns of this figure, so that the next figures stay under their
      // headings.
      if (!s)
        sum << ",,,,";
      else
        sum << "," << num(s->mean) << "," << (s->standard_error ? num(*s->standard_error) : "") << "," << num(s->min)
            << "," << num(s->max);
    }
    sum << "\n";
  }
  if (!write_text_file(out + "/summary.csv", sum.str(), error)) return false;

  std::ostringstream j;
  j << "{\n  \"sweep\": " << json_string(sweep.name)
    << ",\n  \"simulator\": {\"boardsim\": " << json_string(provenance.boardsim)
    << ", \"sha256\": " << json_string(provenance.boardsim_sha256)
    << ", \"version\": " << json_string(provenance.version) << "},\n  \"images\": [";
  for (std::size_t i = 0; i < provenance.images.size(); ++i)
    j << (i ? ", " : "") << "{\"path\": " << json_string(provenance.images[i].first)
      << ", \"sha256\": " << json_string(provenance.images[i].second) << "}";
  j << "],\n  \"parameters\": [";
  for (std::size_t i = 0; i < plan.parameters.size(); ++i) j << (i ? ", " : "") << json_string(plan.parameters[i]);
  j << "],\n  \"figures\": [";
  for (std::size_t i = 0; i < sweep.collect.size(); ++i) j << (i ? ", " : "") << json_string(sweep.collect[i].name);
  j << "],\n  \"accept\": [";
  bool first = true;
  for (int a : sweep.accept) j << (first ? "" : ", ") << a, first = false;
  j << "],\n  \"runs\": [\n";
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const RunRow& r = table.rows[i];
    j << "    {\"id\": " << json_string(r.run->id)
      << ", \"parameters\": " << json_parameters(plan, r.run->values, false) << ",\n     \"command\": [";
    for (std::size_t a = 0; a < r.run->argv.size(); ++a) j << (a ? ", " : "") << json_string(r.run->argv[a]);
    j << "],\n     \"status\": " << (r.ok ? "\"ok\"" : "\"failed\"")
      << ", \"exit_code\": " << (r.ran && !r.signal ? std::to_string(r.exit_code) : "null")
      << ", \"reason\": " << json_string(r.reason) << ",\n     \"figures\": {";
    // Each collected figure gets a key in each run, with null where there is no value.
    for (std::size_t f = 0; f < sweep.collect.size(); ++f)
      j << (f ? ", " : "") << json_string(sweep.collect[f].name) << ": " << json_value(r.figures[f]);
    char wall[32];
    std::snprintf(wall, sizeof wall, "%.3f", r.wall_seconds);
    // JSON allows no comma after the last element, hence the look ahead.
    j << "},\n     \"wall_seconds\": " << (r.ran ? wall : "null") << "}" << (i + 1 < table.rows.size() ? "," : "")
      << "\n";
  }
  j << "  ],\n  \"summary\": [\n";
  for (std::size_t gi = 0; gi < table.groups.size(); ++gi) {
    const Group& g = table.groups[gi];
    j << "    {\"parameters\": " << json_parameters(plan, g.values, true) << ", \"runs\": " << g.rows.size()
      << ", \"failed\": " << g.failed << ",\n     \"figures\": {";
    for (std::size_t f = 0; f < sweep.collect.size(); ++f)
      j << (f ? ", " : "") << json_string(sweep.collect[f].name) << ": " << json_stats(g.figures[f]);
    j << "}}" << (gi + 1 < table.groups.size() ? "," : "") << "\n";
  }
  j << "  ],\n  \"failed\": [";
  first = true;
  // Repeats the failed runs on their own, so that a reader need not search the full list.
  for (const RunRow& r : table.rows) {
    if (r.ok) continue;
    j << (first ? "\n" : ",\n") << "    {\"id\": " << json_string(r.run->id)
      << ", \"reason\": " << json_string(r.reason) << "}";
    first = false;
  }
  // With no failure the bracket closes on its own line of text, giving [].
  j << (first ? "]\n}\n" : "\n  ]\n}\n");
  return write_text_file(out + "/results.json", j.str(), error);
}

// Draws the mean of one figure against one parameter, with the standard error of each group. A
// wrong name is refused with a message before anything is drawn.
bool write_plot(const SweepFile& sweep, const Plan& plan, const Table& table, const PlotChoice& choice,
                const std::string& path, std::string* error) {
  // The size of the list serves as "not found".
  std::size_t figure = sweep.collect.size();
  for (std::size_t i = 0; i < sweep.collect.size(); ++i)
    if (sweep.collect[i].name == choice.figure) figure = i;
  if (figure == sweep.collect.size()) {
    *error = "plot: '" + choice.figure + "' is not a figure the sweep collects";
    return false;
  }
  const auto against_it = std::find(plan.parameters.begin(), plan.parameters.end(), choice.against);
  // The seed is refused because the groups have blanked it, so there would be no values to draw
  // against.
  if (against_it == plan.parameters.end() || choice.against == "seed") {
    *error = "plot: '" + choice.against + "' is not a parameter of the sweep (other than the seed)";
    return false;
  }
  const std::size_t against = static_cast<std::size_t>(against_it - plan.parameters.begin());

  // The x of each value of the parameter: the value when all are numbers, else its place.
  std::vector<std::string> xs_text;
  // Taken from all groups, even those without statistics for this figure, so the axis keeps a
  // place for a value whose runs failed. The order is that of the first appearance.
  for (const Group& g : table.groups)
    if (std::find(xs_text.begin(), xs_text.end(), g.values[against]) == xs_text.end())
      xs_text.push_back(g.values[against]);
  // One value that is not set, or is a name, makes the whole axis go by place: "1", "2", "10" lie
  // at 1, 2 and 10, but "1", "" and "10" at 0, 1 and 2.
  const bool numeric = std::all_of(xs_text.begin(), xs_text.end(), [](const std::string& s) { return number_of(s); });
  energy::Plot plot;
  plot.title = sweep.name;
  plot.x_label = choice.against;
  const auto x_of = [&](const std::string& v) {
    return numeric ? *number_of(v)
                   : static_cast<double>(std::find(xs_text.begin(), xs_text.end(), v) - xs_text.begin());
  };
  if (!numeric)
    for (std::size_t i = 0; i < xs_text.size(); ++i)
      plot.x_labels.emplace_back(static_cast<double>(i), xs_text[i].empty() ? "~" : short_name(xs_text[i]));
  double lo = 0, hi = 0;
  bool any = false;
  for (const auto& v : xs_text) {
    const double x = x_of(v);
    // The first value sets both ends, so that the starting 0 does not stretch the range.
    lo = any ? std::min(lo, x) : x;
    hi = any ? std::max(hi, x) : x;
    any = true;
  }
  // Adds a twentieth of the range on each side: 1 to 5 is drawn from 0.8 to 5.2. A single value
  // has no range and gets half a unit, so 3 lies between 2.5 and 3.5.
  const double pad = hi > lo ? 0.05 * (hi - lo) : 0.5;
  plot.x_min = lo - pad;
  plot.x_max = hi + pad;

  // A series for each combination of the parameters other than this one and the seed.
  const char* colors[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"};
  energy::PlotPanel panel;
  panel.title = choice.figure;
  std::map<std::vector<std::string>, std::size_t> series_of;
  for (const Group& g : table.groups) {
    const auto& s = g.figures[figure];
    // Leaves a gap, as there is no mean to draw.
    if (!s) continue;
    std::vector<std::string> key = g.values;
    // The seed is blank already, so with this one cleared too, the key holds just what sets one
    // series apart from another.
    key[against].clear();
    auto [it, fresh] = series_of.emplace(key, panel.series.size());
    if (fresh) {
      energy::PlotSeries series;
      for (std::size_t p = 0; p < plan.parameters.size(); ++p)
        if (p != against && plan.parameters[p] != "seed")
          series.name += (series.name.empty() ? "" : ", ") + plan.parameters[p] + "=" +
                         (key[p].empty() ? "~" : short_name(key[p]));
      // With nothing else to tell series apart, there is just one, named after the figure.
      if (series.name.empty()) series.name = choice.figure;
      // The eight colors are used in turn; a ninth series takes the first again.
      series.color = colors[panel.series.size() % std::size(colors)];
      if (!numeric) series.style = energy::PlotSeries::Style::Points;  // no line between names
      series.write_values = true;
      panel.series.push_back(std::move(series));
    }
    // Looked up after the push_back above, which may move the series and would leave an earlier
    // reference dangling.
    energy::PlotSeries& series = panel.series[it->second];
    series.points.emplace_back(x_of(g.values[against]), s->mean);
    // A group with a single value has no error and gets 0, to keep `errors` as long as `points`.
    series.errors.push_back(s->standard_error.value_or(0.0));
  }
  for (auto& series : panel.series) {
    // Groups come in the order of the sweep, so values given as 4, 1, 2 would make the line double
    // back. The indices are sorted, and not the points, so that each error moves along with its
    // point.
    std::vector<std::size_t> order(series.points.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, because two texts can share an x, as "1" and "1.0" do; they then keep the order of
    // the sweep.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return series.points[a].first < series.points[b].first; });
    decltype(series.points) points;
    std::vector<double> errors;
    for (std::size_t i : order) points.push_back(series.points[i]), errors.push_back(series.errors[i]);
    series.points = std::move(points);
    series.errors = std::move(errors);
  }
  plot.panels.push_back(std::move(panel));
  return energy::write_svg(plot, path, error);
}

}  // namespace sim::sweep
