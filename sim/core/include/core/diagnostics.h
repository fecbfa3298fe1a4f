// Every model reports what the firmware did that the chip would not like (a guest error, an
// access to a register no model implements, use of a device outside its data sheet) here,
// stamped with the simulated time and the guest PC. Nothing is silent, nothing aborts.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler.h"

namespace sim {

enum class Severity { Info, Warning, Error };

struct Report {
  Picos time = 0;
  std::uint32_t pc = 0;
  Severity severity = Severity::Info;
  std::string source;   // the model, e.g. "RCC" or "nRF24L01+"
  std::string message;
};

class Diagnostics {
 public:
  explicit Diagnostics(const Scheduler& clock) : clock_(clock) {}

  void set_pc_source(std::function<std::uint32_t()> pc) { pc_ = std::move(pc); }
  // Where reports go as they arrive (the command line prints them); they are kept either way.
  void set_sink(std::function<void(const Report&)> sink) { sink_ = std::move(sink); }

  void info(std::string_view source, std::string message) { add(Severity::Info, source, std::move(message)); }
  void warn(std::string_view source, std::string message) { add(Severity::Warning, source, std::move(message)); }
  void error(std::string_view source, std::string message) { add(Severity::Error, source, std::move(message)); }

  const std::vector<Report>& reports() const { return reports_; }
  std::size_t count(Severity s) const;
  std::size_t count_from(std::string_view source, Severity s) const;
  void clear() { reports_.clear(); }

  static std::string format(const Report& r);

 private:
  void add(Severity s, std::string_view source, std::string message);

  const Scheduler& clock_;
  std::function<std::uint32_t()> pc_;
  std::function<void(const Report&)> sink_;
  std::vector<Report> reports_;
};

// printf-style formatting into a std::string, for report messages.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sim
