/*
 * Packs the board, the extra parts and the outputs' marks into one snapshot file, and brings them
 * back from it. Each extra part has one callback for both directions: save_run hands it an empty
 * StateIo to fill, restore_run one built on the stored bytes.
 */
#include "run_snapshots.h"

namespace boardsim {

void BootWatch::byte(sim::Picos t, char c) {
  if (seen_) return;
  if (c != '\n') {
    // Twice the 24 characters of kBootLine bounds the buffer: a line that long can no longer
    // match, so its rest is dropped, while a trailing carriage return still fits.
    if (line_.size() < 2 * kBootLine.size()) line_ += c;
    return;
  }
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (line_ == kBootLine) {
    seen_ = true;
    at_ = t;
  }
  line_.clear();
}

void state_io(sim::StateIo& io, OutputMark& m) { io(m.option, m.path, m.bytes); }

bool save_run(sim::Board& board, const std::vector<ExtraState>& extra, const std::vector<OutputMark>& outputs,
              const std::string& path, std::string* error) {
  sim::Snapshot s = board.save();
  for (const auto& e : extra) {
    sim::StateIo io;
    e.io(io);
    s.put(e.section, std::move(io.bytes()));
  }
  sim::StateIo marks;
  // Copied because the same call also reads, so it needs marks it may change.
  auto copy = outputs;
  marks(copy);
  s.put("outputs", std::move(marks.bytes()));
  return s.write_file(path, error);
}

bool restore_run(sim::Board& board, const std::vector<ExtraState>& extra, const std::string& path,
                 std::vector<OutputMark>* outputs, std::string* error) {
  std::string why;
  const auto s = sim::Snapshot::read_file(path, &why);
  if (!s) {
    if (error) *error = "--restore: " + why;
    return false;
  }
  // Checked before board.restore, so a missing section is refused while the board is still
  // untouched.
  for (const auto& e : extra)
    if (e.required && !s->get(e.section)) {
      if (error)
        *error = "--restore: " + path + " has no " + e.section +
                 " (it was saved by a run without it); run without "
                 "the options that need it";
      return false;
    }
  if (!board.restore(*s, &why)) {
    if (error) *error = "--restore: " + path + ": " + why;
    return false;
  }
  for (const auto& e : extra) {
    const auto* bytes = s->get(e.section);
    if (!bytes) continue;
    sim::StateIo io(*bytes);
    e.io(io);
    if (!io.ok() || !io.at_end()) {
      if (error) *error = "--restore: " + path + ": its section '" + e.section + "' does not read";
      return false;
    }
  }
  if (outputs && s->get("outputs")) {
    sim::StateIo io(*s->get("outputs"));
    io(*outputs);
  }
  return true;
}

}  // namespace boardsim
