#include "core/diagnostics.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The first vsnprintf only measures, but it uses up its argument list; it gets the copy so that
  // the second can still read ap.
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

void Diagnostics::add(Severity s, std::string_view source, std::string message) {
  Report r;
  r.time = clock_.now();
  r.pc = pc_ ? pc_() : 0;
  r.severity = s;
  r.source = std::string(source);
  r.message = std::move(message);
  reports_.push_back(r);
  if (sink_) sink_(reports_.back());
}

std::size_t Diagnostics::count(Severity s) const {
  std::size_t n = 0;
  for (const auto& r : reports_) n += r.severity == s;
  return n;
}

std::size_t Diagnostics::count_from(std::string_view source, Severity s) const {
  std::size_t n = 0;
  for (const auto& r : reports_) n += (r.severity == s && r.source == source);
  return n;
}

std::string Diagnostics::format(const Report& r) {
  static const char* names[] = {"info", "warning", "error"};
  return strprintf("[%12.6f ms] %s: %s (pc 0x%08x): %s", to_ms(r.time), names[static_cast<int>(r.severity)],
                   r.source.c_str(), r.pc, r.message.c_str());
}

}  // namespace sim
