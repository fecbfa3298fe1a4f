// Reads a sweep file on the scenario parser's YAML tree and checks it whole: every key known,
// every parameter an option of boardsim with values it can take, every input file present.
#include "sweep/sweep_file.h"

#include <yaml-cpp/exceptions.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "kernel/text_in.h"
#include "scenario/scenario.h"
#include "scenario/yaml_document.h"
#include "sweep/boardsim_options.h"

namespace sim::sweep {

namespace {

using scenario::scalar_number;
using scenario::scalar_whole;
using scenario::YamlNode;

// Shown in the unknown-key message only; a key added to the chain in document() has to be added
// here as well.
constexpr const char* kKeys =
    "name, description, image, seconds, scenario, options, vary, rows, seeds, collect, accept, plot";

// Turns one YAML tree into a SweepFile. document() drives the other methods, which hold no state
// between calls: results go into the SweepFile passed along, and the first problem ends the parse
// by throwing from fail().
class Parser {
 public:
  Parser(std::string file, std::string folder) : file_(std::move(file)), folder_(std::move(folder)) {}

  SweepFile document(const YamlNode& root);

 private:
  [[noreturn]] void fail(const YamlNode& at, const std::string& what) const { fail(at.line(), what); }
  // Every error takes the form file:line: message. A line of zero or less is reported as 1. The
  // callers rely on this never returning, as they use the checked value straight afterwards.
  [[noreturn]] void fail(int line, const std::string& what) const {
    throw LoadError(file_ + ":" + std::to_string(line > 0 ? line : 1) + ": " + what);
  }

  std::string text(const YamlNode& n, const std::string& what) const {
    if (!n.is_scalar()) fail(n, what + ": expected text");
    return n.scalar();
  }
  unsigned whole(const YamlNode& n, const std::string& what, unsigned max) const;
  double number(const YamlNode& n, const std::string& what) const;

  // A parameter's value: a scalar or null, checked against its option.
  Value value(const YamlNode& n, const std::string& name, const OptionInfo& option) const;
  Value value(const std::string& text, int line, const std::string& name, const OptionInfo& option) const;
  const OptionInfo& parameter(const YamlNode& key, const std::string& name) const;
  // The values of `vary: NAME: ...`: a list, one value, or a range {from, to, step}.
  Parameter values(const YamlNode& key, const YamlNode& v, const std::string& name) const;
  std::vector<Value> range(const YamlNode& v, const std::string& name) const;
  void options(const YamlNode& n, SweepFile& out) const;
  void add_parameter(SweepFile& out, Parameter p) const;
  // A key that takes one value (an option of every run) or a list (a parameter).
  void fixed_or_varied(const YamlNode& key, const YamlNode& v, const std::string& name, SweepFile& out) const;

  // file_ is used for messages and copied to the result; folder_ is the base for relative input
  // file names.
  std::string file_, folder_;
};

// Takes the scalar's text first and converts it afterwards, so the message can quote exactly what
// was written. max is inclusive.
unsigned Parser::whole(const YamlNode& n, const std::string& what, unsigned max) const {
  const std::string s = text(n, what);
  const auto v = scalar_whole(s, max);
  if (!v) fail(n, what + ": expected a whole number from 0 to " + std::to_string(max) + ", got '" + s + "'");
  return *v;
}

double Parser::number(const YamlNode& n, const std::string& what) const {
  const std::string s = text(n, what);
  const auto v = scalar_number(s);
  if (!v) fail(n, what + ": expected a number, got '" + s + "'");
  return *v;
}

// Looks up the option behind a parameter name: 'loss' is searched as '--loss', while 'image' is
// searched bare because it is not a dashed option. A leading dash is refused first, or '--loss'
// would be searched as '----loss'.
const OptionInfo& Parser::parameter(const YamlNode& key, const std::string& name) const {
  if (name.empty() || name.front() == '-')
    fail(key, "parameter '" + name + "': name it as the option without its dashes ('loss' for --loss)");
  std::string why;
  const OptionInfo* o = find_option(name == "image" ? name : "--" + name, &why);
  if (!o) fail(key, "parameter '" + name + "': " + why);
  return *o;
}

Value Parser::value(const YamlNode& n, const std::string& name, const OptionInfo& option) const {
  if (n.is_null()) {
    if (name == "image") fail(n, "image: every run needs one");
    // Null means that the run goes without this option, which is different from an empty text. The
    // image has no such form, so it was refused above.
    Value v;
    v.null = true;
    v.line = n.line();
    return v;
  }
  if (!n.is_scalar()) fail(n, name + ": expected one value, or ~ to leave the option out");
  return value(n.scalar(), n.line(), name, option);
}

// Checks text that may come from a YAML value or from the part after '=' in an options entry,
// hence the separate line argument. Flags and input files are tested here; the value returned
// keeps the text as written, not the resolved path.
Value Parser::value(const std::string& text, int line, const std::string& name, const OptionInfo& option) const {
  if (option.flag && text != "true" && text != "false")
    fail(line, name + ": " + option.name + " is a flag: expected true or false, got '" + text + "'");
  if (option.input_file) {
    if (text.empty()) fail(line, name + ": expected a file name");
    std::filesystem::path p = text;
    // A relative name is looked up from folder_, not from the working directory. With folder
    // 'sweeps', 'a.yaml' is tested as 'sweeps/a.yaml'.
    if (p.is_relative()) p = std::filesystem::path(folder_) / p;
    // The error_code overload does not throw on a file system error; it returns false, so such a
    // path ends in the same message as an absent file.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) fail(line, name + ": no file " + p.string());
    // The scenario is loaded only to see whether it parses, and the result is dropped. Its own
    // LoadError is turned into this parser's, so the message starts with the sweep file's line
    // that names the scenario.
    if (name == "scenario") {
      try {
        (void)scenario::load_scenario_file(p.string());
      } catch (const scenario::LoadError& e) {
        fail(line, std::string("scenario: ") + e.what());
      }
    }
  }
  return {text, false, line};
}

// Expands {from, to, step} into a list of texts, with both ends included when the steps land on
// them. from: 10, to: 30, step: 10 gives 10, 20, 30; equal ends give one value.
std::vector<Value> Parser::range(const YamlNode& v, const std::string& name) const {
  std::optional<double> from, to, step;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto [k, x] = v.pair(i);
    const std::string key = text(k, name + " key");
    // Picks the variable that the key fills, so the unknown-key and given-twice tests are written
    // once for all three.
    std::optional<double>* slot = key == "from" ? &from : key == "to" ? &to : key == "step" ? &step : nullptr;
    if (!slot) fail(k, name + ": unknown key '" + key + "' of a range (from, to, step)");
    if (*slot) fail(k, name + ": key '" + key + "' given twice");
    *slot = number(x, name + ": " + key);
  }
  if (!from || !to) fail(v, name + ": a range needs from and to (and step, 1 when not given)");
  const double s = step.value_or(1.0);
  // Written as a negated comparison so that a NaN step fails too; step < = 0 would let it pass.
  if (!(s > 0)) fail(v, name + ": step must be above 0");
  if (*to < *from) fail(v, name + ": to must not be below from");
  // The small addition makes up for rounding in the division. For 0 to 0.3 by 0.1 the quotient is
  // 2.9999999999999996, which floor alone would cut to 2 and lose the last value; with it the
  // count is 4. The limit is tested while the count is still a double, ahead of the conversion to
  // int in the loop.
  const double count = std::floor((*to - *from) / s + 1e-9) + 1;
  if (count > static_cast<double>(kMaxRuns))
    fail(v, name + ": the range has more than " + std::to_string(kMaxRuns) + " values");
  // Whole numbers stay whole; others are written with as few digits as they need, so that 0.1
  // steps give 0.3 and not 0.30000000000000004.
  const bool whole_numbers = *from == std::floor(*from) && s == std::floor(s);
  std::vector<Value> out;
  for (int i = 0; i < static_cast<int>(count); ++i) {
    char buf[40];
    // Each value is worked out from its index rather than by adding the step repeatedly, so
    // rounding errors do not pile up along the range.
    const double x = *from + i * s;
    std::snprintf(buf, sizeof buf, whole_numbers ? "%.0f" : "%.10g", x);
    out.push_back({buf, false, v.line()});
  }
  return out;
}

// Accepts the three shapes of a parameter and yields a list with at least one value. The name is
// resolved first, so an unknown parameter is reported at its key before its values are looked at.
Parameter Parser::values(const YamlNode& key, const YamlNode& v, const std::string& name) const {
  const OptionInfo& option = parameter(key, name);
  Parameter p;
  p.name = name;
  p.line = key.line();
  if (v.is_sequence()) {
    if (v.size() == 0) fail(v, name + ": expected one value or more");
    for (std::size_t i = 0; i < v.size(); ++i) p.values.push_back(value(v.item(i), name, option));
  } else if (v.is_map()) {
    // Values from range() do not go through value(), so the options that need its checks, flags
    // and input files, are turned away here.
    if (option.flag || option.input_file) fail(v, name + ": a range is for numbers, not " + option.name);
    p.values = range(v, name);
  } else {
    p.values.push_back(value(v, name, option));
  }
  return p;
}

// The one way into out.vary, which keeps names there unique. It serves vary, the top-level keys
// holding a list, and seeds alike.
void Parser::add_parameter(SweepFile& out, Parameter p) const {
  for (const auto& q : out.vary)
    if (q.name == p.name) fail(p.line, "parameter '" + p.name + "' given twice");
  out.vary.push_back(std::move(p));
}

void Parser::fixed_or_varied(const YamlNode& key, const YamlNode& v, const std::string& name, SweepFile& out) const {
  Parameter p = values(key, v, name);
  // The shape decides, not the length: 'seconds: 5' becomes an option of every run, while
  // 'seconds: [5]' becomes a parameter with one value.
  if (v.is_sequence() || v.is_map()) {
    add_parameter(out, std::move(p));
    return;
  }
  if (name == "image") {
    // The image has its own field because it is not a dashed option and cannot sit in out.options.
    out.image = p.values.front();
    return;
  }
  // One value: the same option for every run.
  out.options.push_back({"--" + name, p.values.front(), key.line()});
}

// Reads the list as command line arguments. '--loss=5' as one item and '--loss' followed by '5' as
// two items give the same entry; a flag stands alone.
void Parser::options(const YamlNode& n, SweepFile& out) const {
  if (!n.is_sequence()) fail(n, "options: expected a list of boardsim's options, as on its command line");
  for (std::size_t i = 0; i < n.size(); ++i) {
    const YamlNode item = n.item(i);
    const std::string arg = text(item, "options");
    if (arg.rfind("-", 0) != 0) fail(item, "options: expected an option, got '" + arg + "' (the image is 'image:')");
    // Splits at the first '=', so a value may contain more of them. Without one, eq is npos and
    // substr returns the whole argument.
    const std::size_t eq = arg.find('=');
    const std::string written = arg.substr(0, eq);
    std::string why;
    const OptionInfo* o = find_option(written, &why);
    if (!o) fail(item, "options: " + why);
    if (o->flag) {
      if (eq != std::string::npos) fail(item, "options: " + o->name + " is a flag and takes no value");
      // Stored under the name from the option table rather than the text as written, since
      // document() later compares these names with the parameters. A flag has no value at all,
      // which differs from a null one.
      out.options.push_back({o->name, std::nullopt, item.line()});
      continue;
    }
    // Drops the two dashes, so that '--scenario' reaches value() as 'scenario' and gets the same
    // loading check as the top-level key.
    const std::string param = o->name.substr(2);
    if (eq != std::string::npos) {
      out.options.push_back({o->name, value(arg.substr(eq + 1), item.line(), param, *o), item.line()});
      continue;
    }
    if (i + 1 == n.size()) fail(item, "options: " + o->name + " needs a value after it");
    // Moves the loop on past the value, which would otherwise be read as the next option. It is
    // taken as the value even when it starts with a dash.
    const YamlNode v = n.item(++i);
    out.options.push_back({o->name, value(text(v, "options: " + o->name), v.line(), param, *o), item.line()});
  }
}

// Works in two passes. The loop stores what can be judged alone; rows, seeds, collect and plot are
// only remembered and handled below, so the order of keys in the file does not matter to checks
// that compare them with one another.
SweepFile Parser::document(const YamlNode& root) {
  if (!root.is_map()) fail(root, "a sweep is a map with name, image, vary and collect");
  SweepFile out;
  out.file = file_;
  out.folder = folder_;
  std::vector<std::string> seen;
  YamlNode seeds, vary, rows, collect, plot;
  int root_line = root.line();
  for (std::size_t i = 0; i < root.size(); ++i) {
    const auto [k, v] = root.pair(i);
    const std::string key = text(k, "key");
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) fail(k, "key '" + key + "' given twice");
    seen.push_back(key);
    if (key == "name") {
      out.name = text(v, "name");
    } else if (key == "description") {
      (void)text(v, "description");
    } else if (key == "image" || key == "seconds" || key == "scenario") {
      fixed_or_varied(k, v, key, out);
    } else if (key == "options") {
      options(v, out);
    } else if (key == "vary") {
      vary = v;
      if (!v.is_map() || v.size() == 0) fail(v, "vary: expected a map of parameters, each with its values");
      for (std::size_t j = 0; j < v.size(); ++j) {
        const auto [pk, pv] = v.pair(j);
        add_parameter(out, values(pk, pv, text(pk, "vary key")));
      }
    } else if (key == "rows") {
      rows = v;
    } else if (key == "seeds") {
      seeds = v;
    } else if (key == "collect") {
      collect = v;
    } else if (key == "accept") {
      if (!v.is_sequence() || v.size() == 0) fail(v, "accept: expected a list of exit codes");
      // The list given replaces whatever the set held before instead of adding to it. So with
      // accept: [3], 0 is accepted only if it is listed too.
      out.accept.clear();
      for (std::size_t j = 0; j < v.size(); ++j) out.accept.insert(static_cast<int>(whole(v.item(j), "accept", 255)));
    } else if (key == "plot") {
      plot = v;
    } else {
      fail(k, "unknown key '" + key + "' (" + kKeys + "; a parameter goes under vary)");
    }
  }
  if (out.name.empty()) fail(root_line, "name: a sweep needs a name");

  if (rows.defined()) {
    if (!rows.is_sequence() || rows.size() == 0) fail(rows, "rows: expected a list of rows, each a map of parameters");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const YamlNode r = rows.item(i);
      if (!r.is_map() || r.size() == 0) fail(r, "rows: expected a map of parameters and their values");
      Row row;
      row.line = r.line();
      for (std::size_t j = 0; j < r.size(); ++j) {
        const auto [pk, pv] = r.pair(j);
        const std::string name = text(pk, "rows key");
        for (const auto& [n, _] : row.values)
          if (n == name) fail(pk, "rows: parameter '" + name + "' given twice");
        // out.vary already holds everything from vary and from top-level lists here, wherever
        // those keys stood in the file. Only seeds is still to come, and it checks the rows
        // itself.
        for (const auto& p : out.vary)
          if (p.name == name)
            fail(pk, "rows: parameter '" + name + "' is also varied (line " + std::to_string(p.line) + ")");
        row.values.push_back({name, value(pv, name, parameter(pk, name))});
      }
      out.rows.push_back(std::move(row));
    }
  }
  if (seeds.defined()) {
    // A count, not a list: seeds: 3 becomes a parameter 'seed' with the values 1, 2 and 3. The
    // upper bound also limits how many entries the loop below builds.
    const unsigned n = whole(seeds, "seeds", kMaxRuns);
    if (n == 0) fail(seeds, "seeds: expected 1 or more");
    Parameter p;
    p.name = "seed";
    p.line = seeds.line();
    for (unsigned s = 1; s <= n; ++s) p.values.push_back({std::to_string(s), false, seeds.line()});
    for (const auto& r : out.rows)
      for (const auto& [name, _] : r.values)
        if (name == "seed") fail(seeds, "seeds: the rows give a seed already");
    // If vary already has a 'seed', this call reports it as given twice.
    add_parameter(out, std::move(p));
  }

  // A parameter is varied or fixed, not both.
  if (out.image) {
    for (const auto& p : out.vary)
      if (p.name == "image")
        fail(p.line, "image: given for every run already (line " + std::to_string(out.image->line) + ")");
    for (const auto& r : out.rows)
      for (const auto& [name, v] : r.values)
        if (name == "image")
          fail(v.line, "rows: image is given for every run already (line " + std::to_string(out.image->line) + ")");
  }
  // Option names carry their dashes and parameter names do not, so '--' is added to compare them.
  // 'loss' under vary together with '--loss=5' under options stops here, as a run would otherwise
  // get the option twice.
  for (const auto& o : out.options) {
    for (const auto& p : out.vary)
      if (o.name == "--" + p.name)
        fail(p.line, "parameter '" + p.name + "' is also one of the options every run gets (line " +
                         std::to_string(o.line) + ")");
    for (const auto& r : out.rows)
      for (const auto& [name, v] : r.values)
        if (o.name == "--" + name)
          fail(v.line, "rows: parameter '" + name + "' is also one of the options every run gets (line " +
                           std::to_string(o.line) + ")");
  }

  // True when every run has an image from the sweep itself, fixed or varied. Otherwise each row
  // must bring its own, and one row having it does not help the next. Without rows there is
  // nowhere else to get it.
  bool image = out.image.has_value();
  for (const auto& p : out.vary) image |= p.name == "image";
  for (const auto& r : out.rows) {
    bool here = image;
    for (const auto& [name, _] : r.values) here |= name == "image";
    if (!here) fail(r.line, "rows: this row has no image, and neither has the sweep ('image:')");
  }
  if (!image && out.rows.empty()) fail(root_line, "image: a sweep needs the firmware image to run");

  // Every row is combined with every value of every parameter: 2 rows, 3 losses and 5 seeds make
  // 30 runs. No rows count as one, so the product does not become 0. Testing after each factor
  // stops at the parameter that goes over the limit, before the product grows further.
  std::size_t runs = std::max<std::size_t>(out.rows.size(), 1);
  for (const auto& p : out.vary) {
    runs *= p.values.size();
    if (runs > kMaxRuns) fail(p.line, "the sweep has more than " + std::to_string(kMaxRuns) + " runs");
  }

  if (!collect.defined()) fail(root_line, "collect: a sweep needs the figures to collect from each run");
  if (!collect.is_sequence() || collect.size() == 0) fail(collect, "collect: expected a list of figures");
  for (std::size_t i = 0; i < collect.size(); ++i) {
    const YamlNode c = collect.item(i);
    std::string why;
    auto f = figure_named(text(c, "collect"), &why);
    if (!f) fail(c, "collect: " + why);
    // Compares the names that figure_named() returned, not the text in the file, so two spellings
    // that resolve to one figure would count as the same.
    for (const auto& g : out.collect)
      if (g.name == f->name) fail(c, "collect: '" + f->name + "' given twice");
    f->line = c.line();
    out.collect.push_back(std::move(*f));
  }

  if (plot.defined()) {
    if (!plot.is_map()) fail(plot, "plot: expected a map with figure and against");
    for (std::size_t i = 0; i < plot.size(); ++i) {
      const auto [k, v] = plot.pair(i);
      const std::string key = text(k, "plot key");
      if (key == "figure")
        out.plot.figure = text(v, "plot: figure");
      else if (key == "against")
        out.plot.against = text(v, "plot: against");
      else
        fail(k, "plot: unknown key '" + key + "' (figure, against)");
    }
    out.plot.line = plot.line();
    // An empty text counts as not given, so a plot has both names or is refused.
    if (out.plot.figure.empty() || out.plot.against.empty()) fail(plot, "plot: give both figure and against");
  }
  return out;
}

}  // namespace

SweepFile load_sweep_text(const std::string& text, const std::string& file, const std::string& folder) {
  // Optional so that the tree can be built inside the try block and still be alive for the parser
  // after it.
  std::optional<scenario::YamlDocument> yaml;
  try {
    yaml.emplace(text);
  } catch (const YAML::ParserException& e) {
    // yaml-cpp counts lines from 0, hence the added 1. Rethrowing as LoadError gives syntax errors
    // the same file:line form as the parser's own.
    throw LoadError(file + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  if (!yaml->root().defined()) throw LoadError(file + ":1: the file is empty; a sweep needs name, image and collect");
  SweepFile sweep = Parser(file, folder).document(yaml->root());
  // Asked only after the first document has passed, so mistakes in that one are reported first.
  if (const auto second = yaml->second_document())
    throw LoadError(file + ":" + std::to_string(*second) +
                    ": a second YAML document starts here; a sweep file holds one");
  return sweep;
}

SweepFile load_sweep_file(const std::string& path) {
  std::string why;
  const auto text = read_input_file(path, {"sweep file", kMaxSweepBytes}, &why);
  if (!text) throw LoadError(path + ": " + why);
  // Input files named in the sweep are found relative to the sweep file: 'sweeps/a.yaml' gives
  // 'sweeps'. A bare 'a.yaml' has an empty parent, which becomes '.', the working directory.
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  return load_sweep_text(*text, path, folder.string());
}

}  // namespace sim::sweep
