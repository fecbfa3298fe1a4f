#include "scenario/runner.h"

#include <algorithm>

#include "scenario/duration.h"

namespace sim::scenario {

namespace {
constexpr std::size_t kLineKept = 200;           // of the line under way, for messages
constexpr Picos kPollInterval = 10 * kPicosPerMs;  // how often Ctrl-C is looked at

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += strprintf("\\x%02x", static_cast<unsigned char>(c));
    else out += c;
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
  }
  return "?";
}

Runner::Runner(Board& board, RunOptions options) : board_(board), options_(std::move(options)) {
  expect_seen_.assign(options_.expect_texts.size(), false);
  wiring_.push_back(board_.console_written.connect([this](Picos t, char c) { on_console(t, c); }));
  if (auto* base = board_.base_station())
    wiring_.push_back(base->packet_received.connect([this](const ReceivedPacket& p) { on_packet(p); }));
  wiring_.push_back(board_.air().packet_ended.connect([this](const AirEvent& e) {
    const auto* radio = board_.radio();
    if (radio && e.sender == radio->air_name() && !e.packet.is_ack && !e.aborted) ++node_sent_;
  }));
}

bool Runner::failed() const {
  return std::any_of(results_.begin(), results_.end(), [](const auto& r) { return r.outcome == Outcome::Failed; });
}

bool Runner::timed_out() const {
  return std::any_of(results_.begin(), results_.end(), [](const auto& r) { return r.outcome == Outcome::TimedOut; });
}

std::size_t Runner::window() const {
  std::size_t w = needle_.text.size();
  for (const auto& t : options_.expect_texts) w = std::max(w, t.size());
  for (const auto& t : options_.fail_texts) w = std::max(w, t.size());
  return w;
}

bool Runner::found(const Needle& n) const {
  const std::size_t len = n.text.size();
  return len > 0 && tail_.size() >= len && position_ - len >= n.from &&
         tail_.compare(tail_.size() - len, len, n.text) == 0;
}

void Runner::on_console(Picos t, char c) {
  ++position_;
  tail_.push_back(c);
  if (const std::size_t w = window(); tail_.size() > 2 * w + 64) tail_.erase(0, tail_.size() - w);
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
  if (!step_ && !expect_seen_.empty() && std::all_of(expect_seen_.begin(), expect_seen_.end(), [](bool b) { return b; })) {
    decided_ = true;
    board_.end_run();
  }
  for (const auto& f : options_.fail_texts) {
    if (fail_text_hit_ || !found({f, 0})) continue;
    fail_text_hit_ = StepResult{"fail-text " + quoted(f), "command line", Outcome::Failed,
                                "fail text " + quoted(f) + " seen at " + at(t), t, t};
    decided_ = true;
    board_.end_run();
  }

  if (!step_ || decided_) return;
  switch (step_->type) {
    case StepType::WaitSerial:
      if (found(needle_)) {
        decided_ = true;
        board_.end_run();
      }
      break;
    case StepType::ExpectSerialAbsent:
      if (found(needle_)) {
        decided_ = true;
        verdict_ = quoted(needle_.text) + " seen at " + at(t) + ", in line " + quoted(line_);
        board_.end_run();
      }
      break;
    case StepType::ExpectPeriod: {
      if (!found(needle_)) break;
      if (period_hits_ > 0) {
        const Picos d = t - period_prev_;
        period_min_ = period_hits_ == 1 ? d : std::min(period_min_, d);
        period_max_ = std::max(period_max_, d);
        if (d < step_->min_period || d > step_->max_period) {
          decided_ = true;
          verdict_ = strprintf("lines with %s %.3f ms apart (from %s to %s), not within %.3f to %.3f ms",
                               quoted(needle_.text).c_str(), to_seconds(d) * 1e3, at(period_prev_).c_str(),
                               at(t).c_str(), to_seconds(step_->min_period) * 1e3, to_seconds(step_->max_period) * 1e3);
          board_.end_run();
        }
      }
      period_prev_ = t;
      ++period_hits_;
      break;
    }
    default: break;
  }
}

void Runner::on_packet(const ReceivedPacket& p) {
  ++received_;
  last_packet_ = p;
  if (!step_ || decided_ || step_->type != StepType::WaitPacket) return;
  const std::string text(p.payload.begin(), p.payload.end());
  if (step_->text.empty() || text.find(step_->text) != std::string::npos) {
    decided_ = true;
    board_.end_run();
  }
}

bool Runner::advance(Picos deadline) {
  if (options_.limit) deadline = std::min(deadline, *options_.limit);
  while (!decided_) {
    if (options_.interrupted && *options_.interrupted) return false;
    const Picos now = board_.clock().now();
    if (now >= deadline) return true;
    if (board_.run_until(std::min(deadline, now + kPollInterval)) == Cpu::StopReason::Halted) {
      halted_ = true;
      return false;
    }
  }
  return false;
}

bool Runner::out_of_time() const { return options_.limit && board_.clock().now() >= *options_.limit; }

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

void Runner::run(const Scenario* scenario) {
  if (!scenario) {
    const bool done_at_once = !expect_seen_.empty() && std::all_of(expect_seen_.begin(), expect_seen_.end(), [](bool b) { return b; });
    if (!done_at_once) advance(options_.limit.value_or(~Picos{0}));
    finish_checks();
    return;
  }
  bool stop = false;
  for (const auto& s : scenario->steps) {
    StepResult r;
    r.name = s.name.empty() ? describe(s) : s.name + ": " + describe(s);
    r.where = scenario->file + ":" + std::to_string(s.line);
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
  step_ = nullptr;
  finish_checks();
}

// The one-line checks, after the scenario or at the end of the run.
void Runner::finish_checks() {
  const Picos now = board_.clock().now();
  for (std::size_t i = 0; i < expect_seen_.size(); ++i) {
    StepResult r{"expect-text " + quoted(options_.expect_texts[i]), "command line", Outcome::Passed, "", 0, now};
    if (!expect_seen_[i]) {
      r.outcome = halted_ ? Outcome::Failed : Outcome::TimedOut;
      r.message = quoted(options_.expect_texts[i]) + " not seen by " + at(now) +
                  (halted_ ? " (the core halted)" : "") + "; saw last " + seen_last_line();
    }
    results_.push_back(std::move(r));
  }
  for (const auto& f : options_.fail_texts) {
    if (fail_text_hit_ && fail_text_hit_->name == "fail-text " + quoted(f)) {
      results_.push_back(*fail_text_hit_);
      continue;
    }
    results_.push_back({"fail-text " + quoted(f), "command line", Outcome::Passed, "", 0, now});
  }
}

void Runner::run_step(const Step& s, StepResult& r) {
  const Picos start = board_.clock().now();
  r.start = start;
  step_ = &s;
  decided_ = false;
  verdict_.clear();
  needle_ = {s.type == StepType::WaitPacket ? std::string() : s.text, position_};
  period_hits_ = 0;
  period_min_ = period_max_ = 0;

  auto now = [this] { return board_.clock().now(); };
  auto fail = [&](Outcome o, const std::string& what) {
    r.outcome = o;
    r.message = what;
  };
  // A step under way can be broken off by the core halting, Ctrl-C or a fail text.
  auto broken_off = [&] {
    if (halted_) fail(Outcome::Failed, "the core halted at " + at(now()) + " (see the reports)");
    else if (options_.interrupted && *options_.interrupted) fail(Outcome::Failed, "interrupted at " + at(now()));
    else if (fail_text_hit_) fail(Outcome::Failed, fail_text_hit_->message);
    else return false;
    return true;
  };
  const auto waited = [&](Picos target) {
    return (out_of_time() && now() < target ? "the run's limit reached after " : "timed out after ") +
           format_duration(now() - start);
  };
  r.outcome = Outcome::Passed;

  switch (s.type) {
    case StepType::Delay: {
      const Picos target = start + s.duration;
      advance(target);
      if (broken_off()) return;
      if (now() < target) fail(Outcome::TimedOut, waited(target) + " of " + format_duration(s.duration) + " at " + at(now()));
      return;
    }
    case StepType::WaitSerial:
    case StepType::WaitPacket: {
      const Picos target = start + s.timeout.value_or(options_.default_wait);
      advance(target);
      if (broken_off() || decided_) return;
      const bool serial = s.type == StepType::WaitSerial;
      const std::string what = serial ? "console text " + quoted(s.text)
                                      : (s.text.empty() ? "any packet" : "a packet with " + quoted(s.text));
      fail(Outcome::TimedOut, "waited for " + what + " from " + at(start) + ": " + waited(target) + " at " + at(now()) +
                                  "; saw last " + (serial ? seen_last_line() : seen_last_packet()));
      return;
    }
    case StepType::ExpectSerialAbsent:
    case StepType::ExpectPeriod: {
      const Picos target = start + s.duration;
      advance(target);
      if (broken_off()) return;
      if (decided_) return fail(Outcome::Failed, verdict_);
      if (now() < target) return fail(Outcome::TimedOut, waited(target) + " of " + format_duration(s.duration));
      if (s.type == StepType::ExpectPeriod && period_hits_ < 2)
        fail(Outcome::Failed, strprintf("%zu line(s) with %s from %s to %s: no period to check; saw last %s",
                                        period_hits_, quoted(s.text).c_str(), at(start).c_str(), at(now()).c_str(),
                                        seen_last_line().c_str()));
      return;
    }
    case StepType::SetSensor:
      board_.set_sensor(s.temperature ? TemperatureSensor::degrees(*s.temperature)
                                      : TemperatureSensor::counts(static_cast<std::uint16_t>(*s.counts)));
      return;
    case StepType::BaseSend:
      if (!board_.base_station()) return fail(Outcome::Failed, "no base station on this board to send from");
      board_.base_station()->send(std::vector<std::uint8_t>(s.text.begin(), s.text.end()));
      return;
    case StepType::Fault:
      board_.schedule_fault({s.fault, s.fault_params, start, s.fault_for});
      return;
    case StepType::FaultClear:
      board_.stop_fault(s.fault);
      return;
    case StepType::ExpectPin: {
      const bool level = board_.mcu().gpio(s.port).pin_level(s.pin);
      if (level != s.level)
        fail(Outcome::Failed, strprintf("P%c%d is %d at %s, expected %d", s.port, s.pin, level, at(now()).c_str(), s.level));
      return;
    }
    case StepType::ExpectSymbol: {
      const auto addr = board_.symbol(s.symbol);
      if (!addr) return fail(Outcome::Failed, "no symbol '" + s.symbol + "' in the image");
      if (!s.value) {
        std::string got(s.text.size(), '\0');
        if (!board_.cpu().read_mem(*addr, got.data(), got.size()))
          return fail(Outcome::Failed, strprintf("cannot read %zu bytes of '%s' at 0x%08x", got.size(), s.symbol.c_str(), *addr));
        if (got != s.text) fail(Outcome::Failed, s.symbol + " holds " + quoted(got) + " at " + at(now()) + ", expected " + quoted(s.text));
        return;
      }
      std::uint8_t bytes[4] = {};
      if (!board_.cpu().read_mem(*addr, bytes, s.value_size))
        return fail(Outcome::Failed, strprintf("cannot read '%s' at 0x%08x", s.symbol.c_str(), *addr));
      std::uint32_t v = 0;
      for (unsigned i = 0; i < s.value_size; ++i) v |= std::uint32_t{bytes[i]} << (8 * i);
      if (v != *s.value)
        fail(Outcome::Failed, strprintf("%s holds %u (0x%x) at %s, expected %u", s.symbol.c_str(), v, v, at(now()).c_str(), *s.value));
      return;
    }
    case StepType::ExpectReport: {
      const std::size_t n = board_.diagnostics().count(s.category);
      const bool ok = s.count ? n == *s.count : n <= *s.max;
      if (!ok)
        fail(Outcome::Failed, strprintf("%zu %s report(s) by %s, expected %s %zu", n, std::string(category_name(s.category)).c_str(),
                                        at(now()).c_str(), s.count ? "exactly" : "at most", s.count ? *s.count : *s.max));
      return;
    }
  }
}

}  // namespace sim::scenario
