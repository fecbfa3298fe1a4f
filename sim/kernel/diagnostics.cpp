/*
 * Takes in the reports of the simulator's models, stamps them with time and pc, counts them by
 * category and source, and hands them to a sink and a bounded history. Diagnostics::report() is
 * the one way in, and a RepeatedReport sits before it, passing on the first few of a kind and just
 * counting the rest. report_repeats() later sums up what was held back, and snapshot() carries the
 * counts over to a restored board.
 */
#include "kernel/diagnostics.h"

#include "kernel/state_io.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace sim {
namespace {

struct CategoryName {
  Category category;
  std::string_view name;
  std::string_view short_name;
};
// Rows must stay in the order of the enum, because category_name() uses the category's value as
// the index.
constexpr CategoryName kNames[kCategoryCount] = {
    {Category::GuestError, "guest-error", "guest"},
    {Category::Unimplemented, "unimplemented", "unimp"},
    {Category::OutOfDatasheet, "out-of-datasheet", "datasheet"},
    {Category::Fault, "fault", "fault"},
    {Category::SimError, "sim-error", "sim"},
    {Category::Info, "info", "info"},
};

}  // namespace

std::string_view category_name(Category c) { return kNames[static_cast<std::size_t>(c)].name; }

std::optional<Category> parse_category(std::string_view name) {
  for (const auto& n : kNames)
    if (name == n.name || name == n.short_name) return n.category;
  return std::nullopt;
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Formatting uses up an argument list, so the measuring pass works on a copy and the original is
  // left for the real one.
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The extra 1 is for the terminating zero, which lands on the string's own terminator. An empty
  // or failed format gives an empty string.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

void Diagnostics::report(Category c, std::string_view source, std::string message) {
  if (debugger_access_ && c != Category::Info && c != Category::SimError) {
    // The text is made before `c` changes, since it names the category the firmware would have
    // got. The counts below then go to Info, so a debugger's access does not raise errors().
    message = "by the debugger (" + std::string(category_name(c)) + " for the firmware): " + message;
    c = Category::Info;
  }
  Report r;
  r.time = clock_.now();
  r.pc = pc_ ? pc_() : 0;
  r.category = c;
  r.source = std::string(source);
  r.message = std::move(message);
  ++counts_[static_cast<std::size_t>(c)];
  ++by_source_[{r.source, c}];
  // The sink comes before the history, because storing the report moves its strings away.
  if (sink_) sink_(r);
  if (keep_reports_) reports_.push_back(std::move(r));
}

std::size_t Diagnostics::count_from(std::string_view source, Category c) const {
  const auto it = by_source_.find(std::pair<std::string, Category>{std::string(source), c});
  return it == by_source_.end() ? 0 : it->second;
}

std::size_t Diagnostics::errors() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kCategoryCount; ++i)
    if (is_error(static_cast<Category>(i))) n += counts_[i];
  return n;
}

// With 3 shown and the note wanted, occurrences 1 to 3 are reported, the 4th carries the note, and
// the 5th onwards are counted silently.
void RepeatedReport::report(std::string message) {
  ++count_;
  if (count_ <= shown_) {
    diag_.report(category_, source_, std::move(message));
  } else if (say_ && count_ == shown_ + 1) {
    diag_.report(category_, source_, "further warnings like this are counted, not reported: " + message);
  }
}

std::size_t RepeatedReport::counted_only() const {
  const std::size_t reported = shown_ + (say_ ? 1u : 0u);
  // With 3 shown plus the note, 10 occurrences leave 6. The comparison keeps the unsigned
  // difference from wrapping while the limit is not yet reached.
  return count_ > reported ? count_ - reported : 0;
}

RepeatedReport& Diagnostics::repeated(std::string_view source, std::string_view key, Category c, unsigned shown,
                                      bool say_when_counting) {
  std::string id;
  id.reserve(source.size() + 1 + key.size());
  // The separator keeps pairs such as "ab" with "c" and "a" with "bc" apart; snapshot() also
  // splits the id at it.
  id.append(source).push_back('\x1f');
  id.append(key);
  auto it = repeated_.find(id);
  if (it == repeated_.end()) {
    // Category, limit and note setting are taken at the first call; later calls for the same id
    // get the existing limiter unchanged.
    auto r = std::make_unique<RepeatedReport>(*this, c, std::string(source), shown, say_when_counting);
    repeated_order_.push_back(r.get());
    it = repeated_.emplace(std::move(id), std::move(r)).first;
  }
  return *it->second;
}

std::size_t Diagnostics::counted_only(std::string_view source) const {
  std::size_t n = 0;
  for (const RepeatedReport* r : repeated_order_)
    if (r->source() == source) n += r->counted_only();
  return n;
}

void Diagnostics::report_repeats() {
  std::vector<std::string_view> sources;
  for (const RepeatedReport* r : repeated_order_) {
    if (r->counted_only() == 0) continue;
    // A source may own several limiters, one per key, but gets a single line with their sum.
    if (std::find(sources.begin(), sources.end(), r->source()) == sources.end()) sources.push_back(r->source());
  }
  for (std::string_view s : sources) {
    const std::string name(s);
    info(name, strprintf("%zu further warnings were not reported one by one", counted_only(name)));
  }
}

// The limiters are left alone, so a kind that has reached its limit stays quiet.
void Diagnostics::clear() {
  reports_.clear();
  counts_ = {};
  by_source_.clear();
}

std::string time_stamp(Picos t) { return strprintf("[%12.6f s]", to_seconds(t)); }
std::string log_time(Picos t) { return strprintf("%15.9f s", to_seconds(t)); }

std::string Diagnostics::format(const Report& r) {
  return strprintf("%s %s: %s (pc 0x%08x): %s", time_stamp(r.time).c_str(),
                   std::string(category_name(r.category)).c_str(), r.source.c_str(), r.pc, r.message.c_str());
}

void Diagnostics::snapshot(StateIo& io) {
  io(counts_, by_source_);
  std::vector<std::string> ids;
  // A limiter does not know its own key, so its id is found by pointer. Going through the creation
  // order lets a restored board create them in that same order.
  if (io.saving())
    for (const RepeatedReport* r : repeated_order_)
      for (const auto& [id, p] : repeated_)
        if (p.get() == r) ids.push_back(id);
  const std::size_t n = io.count(ids.size());
  if (io.loading()) {
    ids.resize(n);
    // Limiters that exist here but not in the state must start again from zero.
    for (auto& [id, r] : repeated_) r->count_ = 0;
  }
  for (auto& id : ids) {
    RepeatedReport* r = io.saving() ? repeated_.find(id)->second.get() : nullptr;
    Category c = r ? r->category_ : Category::Info;
    std::string source = r ? r->source_ : std::string();
    unsigned shown = r ? r->shown_ : 0;
    bool say = r && r->say_;
    std::size_t count = r ? r->count_ : 0;
    // The same call saves and loads: when loading, the defaults above are placeholders that it
    // overwrites.
    io(id, c, source, shown, say, count);
    if (!io.loading() || !io.ok()) continue;
    const auto sep = id.find('\x1f');
    // repeated() builds the id again from source and key, so an id that does not start with its
    // source would land on a different limiter.
    if (sep == std::string::npos || id.compare(0, sep, source) != 0) {
      io.fail("a report limiter in the state is not named by its source");
      return;
    }
    repeated(source, std::string_view(id).substr(sep + 1), c, shown, say).count_ = count;
  }
}

}  // namespace sim
