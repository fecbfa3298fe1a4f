// Runs a scenario's steps on a board, and the command line's one-line checks (--expect-text,
// --fail-text) beside them. Watches the console and the base station as they go and keeps only
// what the checks need: a tail of the console as long as the longest text looked for, the last
// line and the last packet (for messages), and counts.
#pragma once
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "scenario/scenario.h"

namespace sim::scenario {

// Interrupted: a stop request (a signal, the debugger) broke the step or check off before it was
// decided.
enum class Outcome { Passed, Failed, TimedOut, Skipped, Interrupted };
std::string_view outcome_name(Outcome o);

struct StepResult {
  std::string name;   // what the step did, e.g. "wait-serial \"Data sent!\""
  std::string where;  // "file:line", or "command line"
  Outcome outcome = Outcome::Skipped;
  std::string message;  // for a failure: what it waited for, what it saw last, and when
  Picos start = 0, end = 0;
};

struct RunOptions {
  // The run's simulated-time limit; a wait still under way then times out. Nullopt: none.
  std::optional<Picos> limit;
  // How long a wait without a timeout of its own waits (Wokwi's default timeout).
  Picos default_wait = 30 * kPicosPerSecond;
  std::vector<std::string> expect_texts;  // all must be seen
  std::vector<std::string> fail_texts;    // any seen fails the run
  const std::atomic<bool>* interrupted = nullptr;
  // Runs the board to `t` in the runner's place (a debugger is served between stretches, its
  // stops held): none runs the board itself. nullopt: the run ends here (the debugger killed
  // it, the firmware exited).
  std::function<std::optional<Cpu::StopReason>(Picos t)> run_until;
  // Looked at as often as `interrupted`: the reason an output of the run failed ("" while none
  // has), which ends the step under way as failed; nothing more of that output can be kept.
  std::function<std::string()> output_error;
};

class Runner {
 public:
  // Installs its listeners on `board` (before the run starts).
  Runner(Board& board, RunOptions options);

  // Runs every step in order, each from the time the previous one ended; stops at the first
  // failure (the rest are Skipped). Without a scenario, runs to the limit or until every
  // expected text is seen or a fail text is.
  void run(const Scenario* scenario);

  const std::vector<StepResult>& results() const { return results_; }
  bool failed() const;       // a step or check failed other than by timing out
  bool timed_out() const;    // a wait or the run's limit ran out
  bool interrupted() const;  // a stop request broke a step or check off
  bool halted() const { return halted_; }
  // The run was ended from outside the board (RunOptions::run_until said so).
  bool ended() const { return ended_; }

  std::size_t console_lines() const { return lines_; }
  std::size_t node_packets_sent() const { return node_sent_; }
  std::size_t packets_received() const { return received_; }

 private:
  struct Needle {
    std::string text;
    std::uint64_t from = 0;  // stream position the match must start at or after
  };

  void on_console(Picos t, char c);
  void on_packet(const ReceivedPacket& p);
  bool found(const Needle& n) const;
  std::size_t window() const;

  void run_step(const Step& s, StepResult& r);
  // Runs to `deadline` (the limit may cut it short) or until a watcher ends the run. True when
  // the deadline or the limit was reached without the step being decided.
  bool advance(Picos deadline);
  bool stop_requested();  // a stop request or an output error (kept in output_error_)
  bool out_of_time() const;
  std::string seen_last_line() const;
  std::string seen_last_packet() const;
  void finish_checks();

  Board& board_;
  std::vector<Connection> wiring_;  // to the board's signals: gone with the runner
  RunOptions options_;
  std::vector<StepResult> results_;

  // The console: position, a tail for matching, the line under way and the last whole one.
  std::uint64_t position_ = 0;
  std::string tail_;
  std::string line_, last_line_;
  Picos last_line_time_ = 0;
  std::size_t lines_ = 0;
  std::vector<bool> expect_seen_;
  std::optional<StepResult> fail_text_hit_;

  std::size_t received_ = 0, node_sent_ = 0;
  std::optional<ReceivedPacket> last_packet_;

  // The step under way.
  const Step* step_ = nullptr;
  Needle needle_;
  bool decided_ = false;  // the step has its answer (found, or failed early)
  std::string verdict_;   // failure message when decided as failed
  Picos period_prev_ = 0;
  std::size_t period_hits_ = 0;
  Picos period_min_ = 0, period_max_ = 0;
  bool halted_ = false;
  bool ended_ = false;
  std::string output_error_;
};

}  // namespace sim::scenario
