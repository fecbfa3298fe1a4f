#include "outcome.h"

#include <cstdio>
#include <fstream>

#include "scenario/results.h"

namespace {

using boardsim::ExitCode;
using sim::scenario::Outcome;
using sim::scenario::StepResult;

std::size_t error_reports(sim::Diagnostics& d) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < sim::kCategoryCount; ++i)
    if (sim::is_error(static_cast<sim::Category>(i))) n += d.count(static_cast<sim::Category>(i));
  return n;
}

}  // namespace

ExitCode finish_run(sim::Board& board, const sim::scenario::Runner& runner, const sim::scenario::Scenario* scenario,
                    bool checks, bool halted, int timeout_exit_code, const Outputs& outputs,
                    std::optional<int> program_exit) {
  std::vector<StepResult> steps = runner.results();
  sim::scenario::RunSummary summary;
  summary.name = scenario ? scenario->name : "boardsim";
  summary.simulated = board.clock().now();

  ExitCode code = ExitCode::Passed;
  if (checks) {
    code = runner.failed() ? ExitCode::Failed : runner.timed_out() ? ExitCode::TimedOut : ExitCode::Passed;
    summary.result = runner.failed() ? "failed" : runner.timed_out() ? "timed out" : "passed";
    for (const auto& s : steps)
      if (s.outcome == Outcome::Failed || s.outcome == Outcome::TimedOut)
        std::fprintf(stderr, "boardsim: %s: %s: %s: %s\n", s.where.c_str(), s.name.c_str(),
                     std::string(sim::scenario::outcome_name(s.outcome)).c_str(), s.message.c_str());
    std::size_t passed = 0;
    for (const auto& s : steps) passed += s.outcome == Outcome::Passed;
    const std::string who = scenario ? "scenario \"" + summary.name + "\": " : "";
    std::fprintf(stderr, "boardsim: %s%s (%zu of %zu passed)\n", who.c_str(), summary.result.c_str(), passed,
                 steps.size());
  } else {
    // A plain run passes when no model reported an error.
    const std::size_t errors = error_reports(board.diagnostics());
    const bool error = errors > 0 || halted;
    code = error ? ExitCode::ModelError : ExitCode::Passed;
    summary.result = error ? "model error" : "passed";
    StepResult r{
        "run without errors reported by the models", "command line", Outcome::Passed, "", 0, board.clock().now()};
    if (error) {
      r.outcome = Outcome::Failed;
      r.message = sim::strprintf("%zu error report(s) (guest-error, fault, sim-error)%s", errors,
                                 halted ? "; the core halted" : "");
    }
    steps.push_back(r);
    if (error) std::fprintf(stderr, "boardsim: a model reported an error: %s\n", r.message.c_str());
  }

  summary.exit_code = program_exit ? *program_exit : boardsim::exit_status(code, timeout_exit_code);
  if (program_exit && *program_exit != 0) summary.result = sim::strprintf("exited with status %d", *program_exit);
  summary.instructions = board.cpu().instructions();
  summary.console_lines = runner.console_lines();
  summary.node_packets_sent = runner.node_packets_sent();
  summary.packets_received = runner.packets_received();
  if (auto* base = board.base_station()) summary.base_packets_sent = base->sent_count();
  for (std::size_t i = 0; i < sim::kCategoryCount; ++i)
    summary.reports[i] = board.diagnostics().count(static_cast<sim::Category>(i));

  // Every file is checked: a result that could not be written must not look like a pass.
  bool written = true;
  auto complain = [&](const std::string& what) {
    std::fprintf(stderr, "boardsim: %s\n", what.c_str());
    written = false;
  };
  for (const auto& [stream, path] : outputs.streams) {
    if (path.empty()) continue;
    stream->flush();
    if (auto* file = dynamic_cast<std::ofstream*>(stream)) file->close();
    if (stream->fail()) complain("write error on " + path);
  }
  if (!board.close_outputs()) complain(board.output_error());
  std::string error;
  if (!outputs.junit_path.empty() && !sim::scenario::write_junit(outputs.junit_path, summary, steps, &error))
    complain(error);
  if (!outputs.json_path.empty() && !sim::scenario::write_json(outputs.json_path, summary, steps, &error))
    complain(error);
  return written ? code : ExitCode::Usage;
}
