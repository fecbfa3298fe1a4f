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
  std::string result;  // "passed", "failed", "timed out", "model error"
  int exit_code = 0;
};

// Both return false, with `error`, when the file cannot be written whole.
bool write_junit(const std::string& path, const RunSummary& summary, const std::vector<StepResult>& steps,
                 std::string* error);
bool write_json(const std::string& path, const RunSummary& summary, const std::vector<StepResult>& steps,
                std::string* error);

}  // namespace sim::scenario
