// A sweep file: what to run many times and what to read from each run. YAML, checked whole before
// anything runs, every error as "FILE:LINE: what". A parameter is a boardsim option named without
// its dashes ("loss" for --loss, "image" for the image); the runs are each row of `rows` (one
// empty row when there is none) times every combination of the lists in `vary`.
#pragma once
#include <cstddef>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sweep/figures.h"

namespace sim::sweep {

// "FILE:LINE: what is wrong".
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One value of a parameter as written; null leaves the option out (or a flag off).
struct Value {
  std::string text;
  bool null = false;
  int line = 0;
};

struct Parameter {
  std::string name;
  int line = 0;
  std::vector<Value> values;
};

// One row of an explicit table: a value for some of the parameters.
struct Row {
  std::vector<std::pair<std::string, Value>> values;
  int line = 0;
};

// An option every run gets: a flag, or an option and its value as written.
struct FixedOption {
  std::string name;  // "--loss"
  std::optional<Value> value;
  int line = 0;
};

struct PlotChoice {
  std::string figure;   // a figure of `collect`
  std::string against;  // a parameter
  int line = 0;
};

struct SweepFile {
  std::string file;    // as given, for messages
  std::string folder;  // relative paths in it are read from here
  std::string name;
  std::optional<Value> image;        // the image of every run, unless a parameter gives it
  std::vector<FixedOption> options;  // every run gets these
  std::vector<Row> rows;
  std::vector<Parameter> vary;
  std::vector<Figure> collect;
  std::set<int> accept{0};  // exit codes that are results; any other fails the run
  PlotChoice plot;          // figure empty: the first number collected against the first parameter
};

// The most a sweep file may hold.
inline constexpr std::size_t kMaxSweepBytes = std::size_t{1} << 20;
// The most runs a sweep may expand to.
inline constexpr std::size_t kMaxRuns = 100000;

SweepFile load_sweep_file(const std::string& path);
// `file` names the text in messages; relative paths are read from `folder`.
SweepFile load_sweep_text(const std::string& text, const std::string& file, const std::string& folder);

}  // namespace sim::sweep
