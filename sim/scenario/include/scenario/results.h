// Machine-readable results: JUnit XML (one test case per step or check, as CI servers read it)
// and a JSON summary of the run.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "kernel/diagnostics.h"
#include "scenario/runner.h"

namespace sim::scenario {

struct RunSummary {
  std::string name;  // the scenario's, or "boardsim"
  Picos simulated = 0;
  std::uint64_t instructions = 0;
  std::size_t console_lines = 0;
  std::size_t node_packets_sent = 0;  // by the node's radio (acknowledgements not counted)
  std::size_t packets_received = 0;   // by the base station
  std::size_t base_packets_sent = 0;  // by the base station
  std::array<std::size_t, kCategoryCount> reports{};
  std::string result;  // "passed", "failed", "timed out", "model error", "interrupted"
  int exit_code = 0;
};

// The files' texts. In JUnit a step that failed or timed out is a failure, an interrupted one
// an error (the run did not come to its verdict), and the steps after either are skipped.
std::string junit_text(const RunSummary& summary, const std::vector<StepResult>& steps);
std::string json_text(const RunSummary& summary, const std::vector<StepResult>& steps);

}  // namespace sim::scenario
