/*
 * Runs a board in simulated time, either through a scenario's steps or until the command line's
 * texts are settled, and records a result for each step and check. The board calls back into the
 * console and packet watchers while advance() moves time forward. A watcher that settles the wait
 * sets decided_ and ends the board's run, and advance() then returns to the step that was waiting.
 * run_step() has to reset this shared state before each step, since the watchers read the current
 * step and needle from it. The halted, ended and output error states stay set once they occur, so
 * they also shape the final checks.
 */
#include "scenario/runner.h"

#include <algorithm>

#include "overloaded.h"
#include "scenario/duration.h"

namespace sim::scenario {

namespace {
constexpr std::size_t kLineKept = 200;             // of the line under way, for messages
constexpr Picos kPollInterval = 10 * kPicosPerMs;  // how often Ctrl-C is looked at

// Makes control bytes visible in messages: a tab becomes \x09. Bytes from 0x80 up pass unchanged,
// and the cast to unsigned char is what keeps them from looking like negative values below 0x20
// where char is signed.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      out += strprintf("\\x%02x", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out + "\"";
}

std::string at(Picos t) { return strprintf("%.6f s", to_seconds(t)); }
}  // namespace

std::string_view outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Passed: return "passed";
    case Outcome::Failed: return "failed";
    case Outcome::TimedOut: return "timed out";
    case Outcome::Skipped: return "skipped";
    case Outcome::Interrupted: return "interrupted";
  }
  // Reached only for a value outside the enum.
  return "?";
}

// Reads options_ and not the parameter, which has been moved from by now. expect_seen_ gets one
// flag per expect text, in the same order.
Runner::Runner(Board& board, RunOptions options) : board_(board), options_(std::move(options)) {
  expect_seen_.assign(options_.expect_texts.size(), false);
  // The handlers capture this, so the Runner has to stay at its address for as long as they are
  // connected.
  wiring_.push_back(board_.console_written.connect([this](Picos t, char c) { on_console(t, c); }));
  if (auto* base = board_.base_station())
    wiring_.push_back(base->packet_received.connect([this](const ReceivedPacket& p) { on_packet(p); }));
  // Counts the packets that the board's own radio sent to their end. Acknowledgements, aborted
  // packets and those of other senders on the air are left out.
  wiring_.push_back(board_.air().packet_ended.connect([this](const AirEvent& e) {
    const auto* radio = board_.radio();
    if (radio && e.sender == radio->air_name() && !e.packet.is_ack && !e.aborted) ++node_sent_;
  }));
}

// Looks at recorded results only, so a step still under way does not count. A timeout is not a
// failure here: timed_out() reports it separately.
bool Runner::failed() const {
  return std::any_of(results_.begin(), results_.end(), [](const auto& r) { return r.outcome == Outcome::Failed; });
}

bool Runner::interrupted() const {
  return std::any_of(results_.begin(), results_.end(), [](const auto& r) { return r.outcome == Outcome::Interrupted; });
}

bool Runner::timed_out() const {
  return std::any_of(results_.begin(), results_.end(), [](const auto& r) { return r.outcome == Outcome::TimedOut; });
}

// The longest text that may have to be matched now, and so the least number of recent characters
// that tail_ must keep.
std::size_t Runner::window() const {
  std::size_t w = needle_.text.size();
  for (const auto& t : options_.expect_texts) w = std::max(w, t.size());
  for (const auto& t : options_.fail_texts) w = std::max(w, t.size());
  return w;
}

// Tests whether the text ends exactly at the newest character, so it has to be asked after every
// character. The match must also begin at or after n.from: with from 10 and a text of 2
// characters, a match ending at position 11 began at 9 and is refused, while one ending at 12
// counts. The size test comes first and keeps position_ - len from going below zero.
bool Runner::found(const Needle& n) const {
  const std::size_t len = n.text.size();
  return len > 0 && tail_.size() >= len && position_ - len >= n.from &&
         tail_.compare(tail_.size() - len, len, n.text) == 0;
}

// Takes one console character. The counters and buffers are updated first, then the command line's
// texts are tested, and the current step comes last, so a fail text that ends on the same
// character as the step's text wins.
void Runner::on_console(Picos t, char c) {
  ++position_;
  tail_.push_back(c);
  // Trims in bulk instead of at every character: with a window of 10 the tail grows to 84
  // characters, and the next one cuts it back to 10. A step with a longer text loses nothing,
  // since its match may only use characters that come after the step began.
  if (const std::size_t w = window(); tail_.size() > 2 * w + 64) tail_.erase(0, tail_.size() - w);
  // A newline turns the line under way into the last full line, stamped with the newline's time.
  // Carriage returns are dropped, and characters past kLineKept are left out of line_ but still
  // reach tail_, so matching does not suffer.
  if (c == '\n') {
    ++lines_;
    last_line_ = line_;
    last_line_time_ = t;
    line_.clear();
  } else if (c != '\r' && line_.size() < kLineKept) {
    line_.push_back(c);
  }

  for (std::size_t i = 0; i < expect_seen_.size(); ++i)
    if (!expect_seen_[i] && found({options_.expect_texts[i], 0})) expect_seen_[i] = true;
  // Seeing all the expect texts ends the run only when no step is under way. During a scenario the
  // flags are just kept for finish_checks(). The test for an empty list is needed because all_of
  // is true for one.
  if (!step_ && !expect_seen_.empty() &&
      std::all_of(expect_seen_.begin(), expect_seen_.end(), [](bool b) { return b; })) {
    decided_ = true;
    board_.end_run();
  }
  for (const auto& f : options_.fail_texts) {
    if (fail_text_hit_ || !found({f, 0})) continue;
    // The first hit is kept and later ones are passed over. finish_checks() finds the hit again by
    // this name, so both places must build it alike.
    fail_text_hit_ = StepResult{"fail-text " + quoted(f),
                                "command line",
                                Outcome::Failed,
                                "fail text " + quoted(f) + " seen at " + at(t),
                                t,
                                t};
    decided_ = true;
    board_.end_run();
  }

  // Once decided_ is set, characters that still arrive before the board stops cannot change the
  // step's verdict.
  if (!step_ || decided_) return;
  // The steps that watch the console; the others wait for time or a packet, or take none.
  std::visit(Overloaded{
                 [&](const steps::WaitSerial&) {
                   // No verdict is written: for this kind of step, being decided means it passed.
                   if (!found(needle_)) return;
                   decided_ = true;
                   board_.end_run();
                 },
                 [&](const steps::ExpectSerialAbsent&) {
                   if (!found(needle_)) return;
                   decided_ = true;
                   verdict_ = quoted(needle_.text) + " seen at " + at(t) + ", in line " + quoted(line_);
                   board_.end_run();
                 },
                 [&](const steps::ExpectPeriod& p) {
                   if (!found(needle_)) return;
                   // The first hit has no predecessor and just sets period_prev_. With hits at
                   // 100, 200 and 310 ms and limits of 90 to 105 ms, the distance of 100 passes
                   // and the one of 110 fails the step at once. The minimum starts from the first
                   // distance, because its reset value of 0 would win every comparison.
                   if (period_hits_ > 0) {
                     const Picos d = t - period_prev_;
                     period_min_ = period_hits_ == 1 ? d : std::min(period_min_, d);
                     period_max_ = std::max(period_max_, d);
                     if (d < p.min_period || d > p.max_period) {
                       decided_ = true;
                       verdict_ =
                           strprintf("lines with %s %.3f ms apart (from %s to %s), not within %.3f to %.3f ms",
                                     quoted(needle_.text).c_str(), to_seconds(d) * 1e3, at(period_prev_).c_str(),
                                     at(t).c_str(), to_seconds(p.min_period) * 1e3, to_seconds(p.max_period) * 1e3);
                       board_.end_run();
                     }
                   }
                   period_prev_ = t;
                   ++period_hits_;
                 },
                 [](const auto&) {},
             },
             step_->what);
}

// The count and the last packet are updated whatever step is under way, since the summary and the
// timeout messages draw on them.
void Runner::on_packet(const ReceivedPacket& p) {
  ++received_;
  last_packet_ = p;
  const auto* wait = step_ ? std::get_if<steps::WaitPacket>(&step_->what) : nullptr;
  if (!wait || decided_) return;
  const std::string text(p.payload.begin(), p.payload.end());
  // An empty text accepts the next packet to arrive, whatever it carries. Otherwise the text may
  // stand anywhere in the payload.
  if (wait->text.empty() || text.find(wait->text) != std::string::npos) {
    decided_ = true;
    board_.end_run();
  }
}

// Runs the board until the deadline, a watcher's decision, a halt, an end or a stop request. True
// means the deadline, or the run's limit if that is earlier, was reached. The steps ignore the
// return value and look at the flags and the clock instead.
bool Runner::advance(Picos deadline) {
  if (options_.limit) deadline = std::min(deadline, *options_.limit);
  while (!decided_ && !ended_) {
    // Asked before the time is compared, so a stop request is noticed even when the deadline has
    // already passed.
    if (stop_requested()) return false;
    const Picos now = board_.clock().now();
    if (now >= deadline) return true;
    // Time goes in slices so that a stop request is seen soon: from 0, a wait of 25 ms is asked
    // for up to 10, then 20, then 25 ms.
    const Picos to = std::min(deadline, now + kPollInterval);
    const auto reason = options_.run_until ? options_.run_until(to) : board_.run_until(to);
    // No reason at all means the run is over for good. ended_ is not reset, so further calls
    // return without running the board.
    if (!reason) {
      ended_ = true;
      return false;
    }
    // Any other reason goes round the loop again, where decided_ and the deadline settle whether
    // to go on.
    if (*reason == Cpu::StopReason::Halted) {
      halted_ = true;
      return false;
    }
  }
  return false;
}

// The first output error is kept and not asked for again. It is looked at only when there is no
// interruption.
bool Runner::stop_requested() {
  if (options_.interrupted && *options_.interrupted) return true;
  if (options_.output_error && output_error_.empty()) output_error_ = options_.output_error();
  return !output_error_.empty();
}

bool Runner::out_of_time() const { return options_.limit && board_.clock().now() >= *options_.limit; }

// Prefers the unfinished line to the last full one, as it holds the newest output, such as a
// prompt with no newline.
std::string Runner::seen_last_line() const {
  if (lines_ == 0 && line_.empty()) return "nothing on the console";
  if (!line_.empty()) return "the line under way " + quoted(line_);
  return "the line " + quoted(last_line_) + " at " + at(last_line_time_);
}

std::string Runner::seen_last_packet() const {
  if (!board_.base_station()) return "no base station on this board";
  if (!last_packet_) return "no packet at all";
  return "the packet " + quoted(std::string(last_packet_->payload.begin(), last_packet_->payload.end())) + " at " +
         at(last_packet_->time);
}

// Without a scenario, runs for the command line's texts alone. With one, takes the steps in order
// until one does not pass. Both ways end in finish_checks().
void Runner::run(const Scenario* scenario) {
  if (!scenario) {
    // The texts may already have been seen before this call, and then no time needs to pass. With
    // no expect texts there is nothing to finish early for, so the board runs on to the limit.
    const bool done_at_once =
        !expect_seen_.empty() && std::all_of(expect_seen_.begin(), expect_seen_.end(), [](bool b) { return b; });
    if (!done_at_once) advance(options_.limit.value_or(~Picos{0}));
    finish_checks();
    return;
  }
  bool stop = false;
  for (const auto& s : scenario->steps) {
    StepResult r;
    r.name = s.name.empty() ? describe(s) : s.name + ": " + describe(s);
    r.where = scenario->file + ":" + std::to_string(s.line);
    // Steps after the one that stopped the run are still listed, with the outcome StepResult
    // starts out with and no time spent.
    if (stop) {
      r.start = r.end = board_.clock().now();
      results_.push_back(std::move(r));
      continue;
    }
    run_step(s, r);
    r.end = board_.clock().now();
    stop = r.outcome != Outcome::Passed;
    results_.push_back(std::move(r));
  }
  // The pointer leads into the scenario and tells the watchers that a step is under way, so it is
  // cleared after the last one.
  step_ = nullptr;
  finish_checks();
}

// The one-line checks, after the scenario or at the end of the run.
void Runner::finish_checks() {
  const Picos now = board_.clock().now();
  for (std::size_t i = 0; i < expect_seen_.size(); ++i) {
    // These checks cover the whole run, so they start at 0 and not at some step's start.
    StepResult r{"expect-text " + quoted(options_.expect_texts[i]), "command line", Outcome::Passed, "", 0, now};
    if (!expect_seen_[i]) {
      const bool cut = options_.interrupted && *options_.interrupted;
      // A halt or an end comes before an interruption, and an interruption before an output error.
      // A text is timed out only when none of these cut the run short. The reason in the message
      // follows the same order.
      r.outcome = halted_ || ended_ || (!cut && !output_error_.empty()) ? Outcome::Failed
                  : cut                                                 ? Outcome::Interrupted
                                                                        : Outcome::TimedOut;
      const std::string why = halted_  ? " (the core halted)"
                              : ended_ ? " (the run was ended)"
                              : cut    ? " (interrupted)"
                                       : (output_error_.empty() ? "" : " (stopped: " + output_error_ + ")");
      r.message = quoted(options_.expect_texts[i]) + " not seen by " + at(now) + why + "; saw last " + seen_last_line();
    }
    results_.push_back(std::move(r));
  }
  for (const auto& f : options_.fail_texts) {
    // Only the text that ended the run has a hit on record. The others are listed as passed.
    if (fail_text_hit_ && fail_text_hit_->name == "fail-text " + quoted(f)) {
      results_.push_back(*fail_text_hit_);
      continue;
    }
    results_.push_back({"fail-text " + quoted(f), "command line", Outcome::Passed, "", 0, now});
  }
}

namespace {
// The console text a step watches for; none for the others.
std::string watched_text(const steps::Kind& what) {
  return std::visit(Overloaded{
                        [](const steps::WaitSerial& s) { return s.text; },
                        [](const steps::ExpectSerialAbsent& s) { return s.text; },
                        [](const steps::ExpectPeriod& s) { return s.lines; },
                        [](const auto&) { return std::string(); },
                    },
                    what);
}
}  // namespace

// Carries out one step and fills in the outcome and message. The caller sets the name, place and
// end time, and stops the scenario unless the outcome is Passed.
void Runner::run_step(const Step& s, StepResult& r) {
  const Picos start = board_.clock().now();
  r.start = start;
  step_ = &s;
  decided_ = false;
  verdict_.clear();
  // The search starts at the current position, so text printed before the step does not count. If
  // 500 characters have come, a match has to begin with the next one or later.
  needle_ = {watched_text(s.what), position_};
  period_hits_ = 0;
  period_min_ = period_max_ = 0;

  auto now = [this] { return board_.clock().now(); };
  auto fail = [&](Outcome o, const std::string& what) {
    r.outcome = o;
    r.message = what;
  };
  // A step under way can be broken off by the core halting, a stop request, an output that
  // failed or a fail text.
  auto broken_off = [&] {
    // The first state that holds names the failure. A halt is therefore reported as such even when
    // an interruption came with it.
    if (halted_)
      fail(Outcome::Failed, "the core halted at " + at(now()) + " (see the reports)");
    else if (ended_)
      fail(Outcome::Failed, "the run was ended at " + at(now()) + " (the debugger killed it, or the firmware exited)");
    else if (options_.interrupted && *options_.interrupted)
      fail(Outcome::Interrupted, "interrupted at " + at(now()));
    else if (!output_error_.empty())
      fail(Outcome::Failed, "stopped at " + at(now()) + ": " + output_error_);
    else if (fail_text_hit_)
      fail(Outcome::Failed, fail_text_hit_->message);
    else
      return false;
    return true;
  };
  // Tells a wait cut by the run's limit from one that used up its own time. With a limit of 5 s, a
  // wait of 3 s begun at 4 s has its target at 7 s but stops at 5 s, so the limit is named, after
  // 1 s.
  const auto waited = [&](Picos target) {
    return (out_of_time() && now() < target ? "the run's limit reached after " : "timed out after ") +
           format_duration(now() - start);
  };
  // A wait for console text or a packet: done when a watcher decided it; `seen_last` tells, when
  // it timed out, what came last.
  const auto wait_for = [&](std::optional<Picos> timeout, const std::string& what, auto seen_last) {
    const Picos target = later(start, timeout.value_or(options_.default_wait));
    advance(target);
    // broken_off() has to come first, because a fail text sets decided_ too. If a watcher alone
    // decided it, the outcome stays Passed.
    if (broken_off() || decided_) return;
    fail(Outcome::TimedOut, "waited for " + what + " from " + at(start) + ": " + waited(target) + " at " + at(now()) +
                                "; saw last " + seen_last());
  };
  // A watch of the console for `duration`: failed when a watcher decided it; true when it ran
  // its whole time undecided.
  const auto watch_for = [&](Picos duration) {
    const Picos target = later(start, duration);
    advance(target);
    if (broken_off()) return false;
    if (decided_) {
      fail(Outcome::Failed, verdict_);
      return false;
    }
    // The clock stands short of the target without a decision or a break, so the run's limit cut
    // the watch. That is a timeout, as the time left was not observed.
    if (now() < target) {
      fail(Outcome::TimedOut, waited(target) + " of " + format_duration(duration));
      return false;
    }
    return true;
  };
  // The steps below change the outcome only when something goes wrong, so it has to be set before
  // them.
  r.outcome = Outcome::Passed;

  std::visit(
      Overloaded{
          [&](const steps::Delay& d) {
            const Picos target = later(start, d.duration);
            advance(target);
            if (broken_off()) return;
            if (now() < target)
              fail(Outcome::TimedOut, waited(target) + " of " + format_duration(d.duration) + " at " + at(now()));
          },
          [&](const steps::WaitSerial& w) {
            wait_for(w.timeout, "console text " + quoted(w.text), [this] { return seen_last_line(); });
          },
          [&](const steps::WaitPacket& w) {
            wait_for(w.timeout, w.text.empty() ? "any packet" : "a packet with " + quoted(w.text),
                     [this] { return seen_last_packet(); });
          },
          [&](const steps::ExpectSerialAbsent& e) { watch_for(e.duration); },
          [&](const steps::ExpectPeriod& e) {
            // When watch_for() returns false it has already written the failure. After a full
            // watch, fewer than two hits leave no distance to judge, and that fails too.
            if (watch_for(e.over) && period_hits_ < 2)
              fail(Outcome::Failed,
                   strprintf("%zu line(s) with %s from %s to %s: no period to check; saw last %s", period_hits_,
                             quoted(e.lines).c_str(), at(start).c_str(), at(now()).c_str(), seen_last_line().c_str()));
          },
          [&](const steps::SetSensor& e) {
            // The parser sets exactly one of temperature and counts, so counts holds a value
            // whenever temperature does not.
            board_.set_sensor(e.temperature ? TemperatureSensor::degrees(*e.temperature)
                                            : TemperatureSensor::counts(static_cast<std::uint16_t>(*e.counts)));
          },
          [&](const steps::BaseSend& e) {
            if (!board_.base_station()) return fail(Outcome::Failed, "no base station on this board to send from");
            board_.base_station()->send(std::vector<std::uint8_t>(e.text.begin(), e.text.end()));
          },
          [&](const steps::Fault& e) {
            // The fault begins at the step's start and the step does not wait for it to end, so
            // the next steps run while it is active.
            board_.schedule_fault({e.kind, e.params, start, e.duration});
          },
          [&](const steps::FaultClear& e) { board_.stop_fault(e.kind); },
          [&](const steps::ExpectPin& e) {
            const bool level = board_.mcu().gpio(e.port).pin_level(e.pin);
            if (level != e.level)
              fail(Outcome::Failed,
                   strprintf("%s is %d at %s, expected %d", pin_label(e).c_str(), level, at(now()).c_str(), e.level));
          },
          [&](const steps::WriteSerial& e) {
            auto& input = board_.console_input();
            input.type(e.bytes);
            // Typing takes simulated time. Waiting for its end makes the next step begin after the
            // last byte has gone in.
            const Picos target = input.done_at();
            advance(target);
            if (broken_off()) return;
            if (now() < target)
              fail(Outcome::TimedOut,
                   waited(target) + " of typing " + std::to_string(e.bytes.size()) + " byte(s) at " + at(now()));
          },
          [&](const steps::ExpectSymbol& e) {
            const auto addr = board_.symbol(e.symbol);
            if (!addr) return fail(Outcome::Failed, "no symbol '" + e.symbol + "' in the image");
            if (!e.value) {
              // Reads just as many bytes as the expected text has, so "OK" also matches memory
              // that holds "OKAY".
              std::string got(e.text.size(), '\0');
              if (!board_.cpu().read_mem(*addr, got.data(), got.size()))
                return fail(Outcome::Failed,
                            strprintf("cannot read %zu bytes of '%s' at 0x%08x", got.size(), e.symbol.c_str(), *addr));
              if (got != e.text)
                fail(Outcome::Failed,
                     e.symbol + " holds " + quoted(got) + " at " + at(now()) + ", expected " + quoted(e.text));
              return;
            }
            std::uint8_t bytes[4] = {};
            if (!board_.cpu().read_mem(*addr, bytes, e.value_size))
              return fail(Outcome::Failed, strprintf("cannot read '%s' at 0x%08x", e.symbol.c_str(), *addr));
            std::uint32_t v = 0;
            // Puts the bytes together with the lowest first: 0x34 then 0x12 at size 2 give 0x1234.
            // The size is at most 4, which the parser ensures and the buffer requires.
            for (unsigned i = 0; i < e.value_size; ++i) v |= std::uint32_t{bytes[i]} << (8 * i);
            if (v != *e.value)
              fail(Outcome::Failed, strprintf("%s holds %u (0x%x) at %s, expected %u", e.symbol.c_str(), v, v,
                                              at(now()).c_str(), *e.value));
          },
          [&](const steps::ExpectReport& e) {
            const std::size_t n = board_.diagnostics().count(e.category);
            // Compares the count as it stands now, without waiting. A max of 0 therefore means no
            // such report up to this moment.
            const bool ok = e.count ? n == *e.count : n <= *e.max;
            if (!ok)
              fail(Outcome::Failed, strprintf("%zu %s report(s) by %s, expected %s %zu", n,
                                              std::string(category_name(e.category)).c_str(), at(now()).c_str(),
                                              e.count ? "exactly" : "at most", e.count ? *e.count : *e.max));
          },
      },
      s.what);
}

}  // namespace sim::scenario
