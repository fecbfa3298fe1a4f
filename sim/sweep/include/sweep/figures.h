// The figures a sweep collects from each run: named ones ("delivery ratio", "average current")
// and any value of a result file by its path ("energy:battery.life_hours"), read from the JSON
// files boardsim writes into the run's folder.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::scenario {
class YamlDocument;
}

namespace sim::sweep {

// Where a figure comes from: the run's exit code, or a value in one of its result files.
enum class Source { ExitCode, Run, Energy, Fleet };

struct FigurePath {
  Source source = Source::ExitCode;
  std::string path;  // keys joined by '.', inside the file's object ("packets.base_received")
};

struct Figure {
  std::string name;  // as written: the column's name
  // Where a lone board's run and a fleet's have it; nullopt: that kind of run has no such figure.
  std::optional<FigurePath> board, fleet;
  int line = 0;
};

// The figure `name` names: one of the table, or "run:PATH", "energy:PATH", "fleet:PATH". nullopt,
// with `error` saying what is known, when it names none.
std::optional<Figure> figure_named(const std::string& name, std::string* error);

// The result files in a run's folder, by the option that writes them.
inline constexpr const char* kRunJson = "run.json";        // --json of a lone board
inline constexpr const char* kEnergyJson = "energy.json";  // --energy-json
inline constexpr const char* kFleetJson = "fleet.json";    // --json of a fleet

// The result files of one finished run, each read once.
class RunFiles {
 public:
  explicit RunFiles(std::string folder);
  ~RunFiles();
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;

  // The value at `p` as the file writes it ("0.5", "passed"), or nullopt with `error` saying why
  // not: the file is missing or is not JSON, or it has no such value. ExitCode is not read here.
  std::optional<std::string> value(const FigurePath& p, std::string* error);

 private:
  struct File;
  const File& file(Source s);

  std::string folder_;
  std::map<Source, std::unique_ptr<File>> files_;
};

}  // namespace sim::sweep
