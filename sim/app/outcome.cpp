/*
 * Turns a finished lone-board run into a verdict, a summary and a list of steps, and writes the
 * result files that state them. judge_board_run comes first and leaves the summary's result and
 * exit code unfilled; board_junit and board_json set them on a copy from whatever Verdict they are
 * handed. write_results hands its verdict to each file's text function and changes it when a write
 * fails, so a text is built anew at each write and not once beforehand.
 */
#include "outcome.h"

#include <cstdio>

#include "interrupt.h"
#include "kernel/text_out.h"

namespace boardsim {
namespace {

using sim::scenario::Outcome;
using sim::scenario::StepResult;

// One line on stderr; the texts in it come from scenario files and the console, shown escaped.
void say(const std::string& line) { std::fprintf(stderr, "boardsim: %s\n", sim::terminal_text(line).c_str()); }

// Categories that is_error turns down still reach summary.reports but cannot fail a plain run.
std::size_t error_reports(sim::Diagnostics& d) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < sim::kCategoryCount; ++i)
    if (sim::is_error(static_cast<sim::Category>(i))) n += d.count(static_cast<sim::Category>(i));
  return n;
}

// The summary and steps for the files: the final result and status, and the outputs that failed.
std::pair<sim::scenario::RunSummary, std::vector<StepResult>> for_files(const BoardOutcome& o, const Verdict& v) {
  // Copies, because write_results may have the same outcome rendered several times: appending to
  // o.steps itself would add the failed step once more with each rendering.
  auto summary = o.summary;
  summary.result = v.result;
  summary.exit_code = v.status;
  auto steps = o.steps;
  if (!v.output_errors.empty()) {
    std::string why;
    for (const auto& e : v.output_errors) why += (why.empty() ? "" : "; ") + e;
    // However many outputs failed, they share one step, and both its times are the end of the run.
    steps.push_back(
        {"write the outputs", "command line", Outcome::Failed, why, o.summary.simulated, o.summary.simulated});
  }
  return {summary, steps};
}

}  // namespace

void Verdict::interrupted() {
  code = ExitCode::Interrupted;
  result = "interrupted";
  status = interrupted_status();
}

// Code and result depend only on zero or not, while status keeps the number itself: 3 gives
// Failed, "failed" and 3. The parameter hides the function exit_status in this body.
void Verdict::program_exited(int exit_status) {
  code = exit_status == 0 ? ExitCode::Passed : ExitCode::Failed;
  result = exit_status == 0 ? "passed" : "failed";
  status = exit_status;
}

// Replaces an interrupted verdict too, so it must come after interrupted() and program_exited():
// either of those called later would overwrite the result while output_errors still listed the
// failure.
void Verdict::output_failed(std::string why) {
  output_errors.push_back(std::move(why));
  code = ExitCode::Usage;
  result = "failed";
  status = exit_status(ExitCode::Usage);
}

void write_results(const std::vector<ResultFile>& files, Verdict& verdict) {
  // A file that failed is not tried again, so each repeated pass has one file fewer and the loop
  // ends after at most files.size() + 1 passes. With A, B and C where B fails, the first pass
  // writes A with the old verdict and C with the new one; the second writes A and C again, meets
  // no failure and stops.
  std::vector<bool> failed(files.size(), false);
  // Each pass that meets a new failure changes the verdict: the next writes them all again.
  for (bool again = true; again;) {
    again = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].path.empty() || failed[i]) continue;
      std::string error;
      if (sim::write_text_file(files[i].path, files[i].text(verdict), &error)) continue;
      failed[i] = true;
      again = true;
      const std::string why = files[i].option + ": " + error;
      say(why);
      verdict.output_failed(why);
    }
  }
}

BoardOutcome judge_board_run(sim::Board& board, const sim::scenario::Runner& runner,
                             const sim::scenario::Scenario* scenario, bool checks, bool halted, bool interrupted,
                             int timeout_exit_code) {
  BoardOutcome o;
  o.steps = runner.results();
  auto& summary = o.summary;
  summary.name = scenario ? scenario->name : "boardsim";
  summary.simulated = board.clock().now();
  const std::string cut =
      "interrupted by " + interrupt_cause() + " at " + sim::strprintf("%.6f s", sim::to_seconds(board.clock().now()));

  Verdict& v = o.verdict;
  if (checks) {
    // A failed check outranks a timeout when the runner reports both. timeout_exit_code matters
    // only in this branch.
    v.code = runner.failed() ? ExitCode::Failed : runner.timed_out() ? ExitCode::TimedOut : ExitCode::Passed;
    v.result = runner.failed() ? "failed" : runner.timed_out() ? "timed out" : "passed";
    v.status = exit_status(v.code, timeout_exit_code);
    // Changes the verdict alone: the steps keep their own outcomes, and the passed count below is
    // still taken from them.
    if (interrupted) v.interrupted();
    for (const auto& s : o.steps)
      if (s.outcome == Outcome::Failed || s.outcome == Outcome::TimedOut || s.outcome == Outcome::Interrupted)
        say(s.where + ": " + s.name + ": " + std::string(sim::scenario::outcome_name(s.outcome)) + ": " + s.message);
    std::size_t passed = 0;
    for (const auto& s : o.steps) passed += s.outcome == Outcome::Passed;
    const std::string who = scenario ? "scenario \"" + summary.name + "\": " : "";
    say(who + v.result + sim::strprintf(" (%zu of %zu passed)", passed, o.steps.size()));
  } else {
    // A plain run passes when no model reported an error.
    const std::size_t errors = error_reports(board.diagnostics());
    // A halted core fails the run even with no error report; the message then starts with "0 error
    // report(s)" and ends with "; the core halted".
    const bool error = errors > 0 || halted;
    v.code = error ? ExitCode::ModelError : ExitCode::Passed;
    v.result = error ? "model error" : "passed";
    v.status = exit_status(v.code);
    if (interrupted) v.interrupted();
    StepResult r{
        "run without errors reported by the models", "command line", Outcome::Passed, "", 0, board.clock().now()};
    if (error) {
      r.outcome = Outcome::Failed;
      r.message = sim::strprintf("%zu error report(s) (guest-error, fault, sim-error)%s", errors,
                                 halted ? "; the core halted" : "");
      // The step stays Failed although the verdict says "interrupted", so the message carries both
      // facts.
      if (interrupted) r.message += "; " + cut;
    } else if (interrupted) {
      r.outcome = Outcome::Interrupted;
      r.message = cut;
    }
    o.steps.push_back(r);
    if (error) say("a model reported an error: " + r.message);
  }

  summary.instructions = board.cpu().instructions();
  summary.console_lines = runner.console_lines();
  summary.node_packets_sent = runner.node_packets_sent();
  summary.packets_received = runner.packets_received();
  // Without a base station the count keeps its default.
  if (auto* base = board.base_station()) summary.base_packets_sent = base->sent_count();
  for (std::size_t i = 0; i < sim::kCategoryCount; ++i)
    summary.reports[i] = board.diagnostics().count(static_cast<sim::Category>(i));
  return o;
}

std::string board_junit(const BoardOutcome& outcome, const Verdict& verdict) {
  const auto [summary, steps] = for_files(outcome, verdict);
  return sim::scenario::junit_text(summary, steps);
}

std::string board_json(const BoardOutcome& outcome, const Verdict& verdict) {
  const auto [summary, steps] = for_files(outcome, verdict);
  return sim::scenario::json_text(summary, steps);
}

}  // namespace boardsim
