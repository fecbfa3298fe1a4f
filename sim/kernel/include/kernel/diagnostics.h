// Every model reports what it sees here, stamped with the simulated time and the guest PC, and
// filed under a category (after QEMU's log masks) so that a user can show or hide each kind and
// a test can ask "how many guest errors from SPI1" without matching message text.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/history.h"
#include "kernel/scheduler.h"

namespace sim {

enum class Category {
  GuestError,      // the firmware did something the hardware forbids or ignores
  Unimplemented,   // a register or mode no model covers
  OutOfDatasheet,  // a device used outside its ratings (SCK above 10 MHz, a short CE pulse)
  Fault,           // the core faulted, locked up or halted
  SimError,        // the simulator itself could not do what was asked (a file, a model bug)
  Info,            // worth knowing, nothing wrong
};
inline constexpr std::size_t kCategoryCount = 6;

// "guest-error", "unimplemented", "out-of-datasheet", "fault", "sim-error", "info".
std::string_view category_name(Category c);
// The full names above and the short ones "guest", "unimp", "datasheet", "sim".
std::optional<Category> parse_category(std::string_view name);
// Categories that make a plain run fail: the firmware did wrong or the core stopped.
constexpr bool is_error(Category c) {
  return c == Category::GuestError || c == Category::Fault || c == Category::SimError;
}

struct Report {
  Picos time = 0;
  std::uint32_t pc = 0;
  Category category = Category::Info;
  std::string source;  // the model, e.g. "RCC" or "nRF24L01+"
  std::string message;
};

class Diagnostics;
class StateIo;

// One kind of report of one source that may repeat without bound (a warning with every SPI
// byte, an overrun with every character typed, a polling loop's misuse): the first `shown` are
// reported as they come, the rest only counted, and Diagnostics::report_repeats() sums up
// what was only counted at the end of a run. With `say_when_counting`, the first report left
// out is reported once with a note that the rest are counted.
class RepeatedReport {
 public:
  RepeatedReport(Diagnostics& diag, Category c, std::string source, unsigned shown, bool say_when_counting)
      : diag_(diag), category_(c), source_(std::move(source)), shown_(shown), say_(say_when_counting) {}

  void report(std::string message);
  // For a report that may come with every byte: its text is made only when it is reported.
  template <class MakeText>
  void report_with(MakeText&& text) {
    if (count_ < shown_ + (say_ ? 1u : 0u)) {
      report(text());
    } else {
      ++count_;
    }
  }
  std::size_t count() const { return count_; }  // every occurrence, reported or not
  std::size_t counted_only() const;             // the ones that were not reported one by one
  const std::string& source() const { return source_; }
  Category category() const { return category_; }

 private:
  friend class Diagnostics;
  Diagnostics& diag_;
  Category category_;
  std::string source_;
  unsigned shown_;
  bool say_;
  std::size_t count_ = 0;
};

class Diagnostics {
 public:
  explicit Diagnostics(const Scheduler& clock) : clock_(clock) {}

  void set_pc_source(std::function<std::uint32_t()> pc) { pc_ = std::move(pc); }
  // While on, a debugger reads or writes the models (through the bus): what they report is its
  // doing, not the firmware's, and is filed as information saying so (a simulator error stays one).
  void set_debugger_access(bool on) { debugger_access_ = on; }
  // Where reports go as they arrive (the command line prints them); they are counted either way.
  void set_sink(std::function<void(const Report&)> sink) { sink_ = std::move(sink); }

  void report(Category c, std::string_view source, std::string message);
  void guest_error(std::string_view source, std::string message) {
    report(Category::GuestError, source, std::move(message));
  }
  void unimplemented(std::string_view source, std::string message) {
    report(Category::Unimplemented, source, std::move(message));
  }
  void out_of_datasheet(std::string_view source, std::string message) {
    report(Category::OutOfDatasheet, source, std::move(message));
  }
  void fault(std::string_view source, std::string message) { report(Category::Fault, source, std::move(message)); }
  void sim_error(std::string_view source, std::string message) {
    report(Category::SimError, source, std::move(message));
  }
  void info(std::string_view source, std::string message) { report(Category::Info, source, std::move(message)); }

  // The limiter of one kind of repeated report, made on first use and kept for the run; the
  // same (source, key) always gives the same one, so a model can look it up once and keep it.
  RepeatedReport& repeated(std::string_view source, std::string_view key, Category c, unsigned shown,
                           bool say_when_counting = true);
  // The end-of-run summary: for each source with reports only counted, one info report of how
  // many (in the order the sources first repeated).
  void report_repeats();
  std::size_t counted_only(std::string_view source) const;

  // The newest reports (a bounded number); count() and count_from() count every one.
  const History<Report>& reports() const { return reports_; }
  void set_history_limit(std::size_t n) { reports_.set_limit(n); }
  // Off: reports() stays empty; the counts and the sink still see every report.
  void keep_reports(bool keep) { keep_reports_ = keep; }
  std::size_t count(Category c) const { return counts_[static_cast<std::size_t>(c)]; }
  std::size_t count_from(std::string_view source, Category c) const;
  std::size_t errors() const;
  void clear();

  static std::string format(const Report& r);
  // Saves or restores the counts and the limiters' counts, so that a restored board reports
  // what the saved one would have and holds back what it would have held back (the reports
  // themselves are output).
  void snapshot(StateIo& io);

 private:
  const Scheduler& clock_;
  std::function<std::uint32_t()> pc_;
  std::function<void(const Report&)> sink_;
  History<Report> reports_{256};
  std::array<std::size_t, kCategoryCount> counts_{};
  std::map<std::pair<std::string, Category>, std::size_t, std::less<>> by_source_;
  std::map<std::string, std::unique_ptr<RepeatedReport>, std::less<>> repeated_;  // by source and key
  std::vector<const RepeatedReport*> repeated_order_;  // as made, for a summary in a fixed order
  bool keep_reports_ = true;
  bool debugger_access_ = false;
};

// printf-style formatting into a std::string, for report messages.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The simulated time as every line of a run stamps it (--timestamps, reports, the base station):
// "[    1.234567 s]", to the microsecond.
std::string time_stamp(Picos t);
// The same unit to the nanosecond, for the logs of SPI frames, air events and register accesses,
// whose events come tens of nanoseconds apart: "    1.234567890 s".
std::string log_time(Picos t);

}  // namespace sim
