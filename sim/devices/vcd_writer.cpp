#include "devices/vcd_writer.h"

#include <algorithm>

namespace sim {

namespace {
// Identifier codes: printable characters '!'..'~', more than one for many wires.
std::string vcd_id(std::size_t n) {
  // Base 94, lowest digit first: 0 gives "!", 93 gives "~", and 94 is the first to need two
  // characters.
  std::string id;
  do {
    id += static_cast<char>('!' + n % 94);
    n /= 94;
  } while (n != 0);
  return id;
}

// Moves up a unit only while whole thousands divide out: 10'000 gives "10 ns", 1'500 stays "1500
// ps".
std::string timescale_text(Picos resolution) {
  static const char* units[] = {"ps", "ns", "us", "ms", "s"};
  unsigned unit = 0;
  Picos r = resolution == 0 ? 1 : resolution;
  while (r % 1000 == 0 && unit < 4) {
    r /= 1000;
    ++unit;
  }
  return std::to_string(r) + " " + units[unit];
}
}  // namespace

VcdWriter::VcdWriter(const std::string& path, Picos resolution)
    : file_(std::make_unique<OutFile>(path)), out_(file_.get()), resolution_(resolution ? resolution : 1) {}

// The stream stays the caller's and must outlive the writer, whose destructor may still write to
// it.
VcdWriter::VcdWriter(std::ostream& out, Picos resolution) : out_(&out), resolution_(resolution ? resolution : 1) {}

VcdWriter::~VcdWriter() { close(); }

VcdWriter::Signal VcdWriter::add_wire(const std::string& name, Level initial) {
  wires_.push_back({name, vcd_id(wires_.size()), initial, initial});
  return wires_.size() - 1;
}

void VcdWriter::change(Signal s, Picos t, Level level) {
  // A wire declared after the header went out has no identifier in the file.
  if (closed_ || s >= wires_.size() || (header_written_ && s >= declared_)) return;
  pending_.emplace(t, std::make_pair(s, level));
  if (t > newest_) newest_ = t;
  flush_before(newest_);
}

// With start 5000 and bit_period 1000, the first bit's clock edges fall at 5000 and 5500; its data
// goes out at 4500 for CPHA 0 and at 5000 for CPHA 1.
void VcdWriter::spi_byte(const SpiByte& b, Signal sck, Signal mosi, Signal miso) {
  const Picos period = b.bit_period;
  const Picos half = period / 2;
  for (unsigned i = 0; i < 8; ++i) {
    const unsigned bit = b.lsb_first ? i : 7 - i;
    const Picos lead = b.start + i * period;
    const Picos trail = lead + half;
    // CPHA 0: data is set up half a period before the sampling (leading) edge;
    // CPHA 1: data changes on the leading edge and is sampled on the trailing one.
    const Picos data_at = b.cpha ? lead : (lead >= half ? lead - half : 0);
    change(mosi, data_at, (b.mosi >> bit) & 1u);
    change(miso, data_at, (b.miso >> bit) & 1u);
    change(sck, lead, !b.cpol);
    change(sck, trail, b.cpol);
  }
}

// Least significant bit first: with start 0 and bit_period 100, eight data bits begin at 100 to
// 800 and the line goes high for the stop bit at 900.
void VcdWriter::uart_frame(const UartFrame& f, Signal tx) {
  change(tx, f.start, false);
  for (unsigned i = 0; i < f.data_bits; ++i) change(tx, f.start + (1 + i) * f.bit_period, (f.value >> i) & 1u);
  change(tx, f.start + (1 + f.data_bits) * f.bit_period, true);
}

void VcdWriter::put(const std::string& text) {
  *out_ << text;
  bytes_ += text.size();
}

void VcdWriter::write_header() {
  if (header_written_ || !out_) return;
  header_written_ = true;
  std::string h = "$version sensor node board simulator $end\n";
  h += "$timescale " + timescale_text(resolution_) + " $end\n";
  h += "$scope module board $end\n";
  declared_ = wires_.size();
  for (const auto& w : wires_) h += "$var wire 1 " + w.id + ' ' + w.name + " $end\n";
  h += "$upscope $end\n$enddefinitions $end\n";
  h += "#0\n$dumpvars\n";
  for (const auto& w : wires_) h += static_cast<char>(w.initial) + w.id + '\n';
  h += "$end\n";
  put(h);
  stamp_written_ = true;
  last_stamp_ = 0;
}

void VcdWriter::write_change(Picos t, Signal s, Level level) {
  if (limit_reached_) return;
  Wire& w = wires_[s];
  if (w.value == level) return;
  const std::uint64_t stamp = t / resolution_;
  std::string text;
  if (!stamp_written_ || stamp != last_stamp_) text = '#' + std::to_string(stamp) + '\n';
  text += static_cast<char>(level) + w.id + '\n';
  // Room is kept for the last time stamp close() writes (at most 22 bytes).
  constexpr std::uint64_t kLastStamp = 22;
  if (limit_ != 0 && bytes_ + text.size() + kLastStamp > limit_) {
    limit_reached_ = true;
    stopped_at_ = t;
    return;
  }
  w.value = level;
  put(text);
  last_stamp_ = stamp;
  stamp_written_ = true;
}

void VcdWriter::flush_before(Picos t) { write_up_to(t > window_ ? t - window_ : 0); }

void VcdWriter::write_up_to(Picos t) {
  if (!out_ || closed_) return;
  write_header();
  auto end = pending_.lower_bound(t);
  for (auto it = pending_.begin(); it != end; ++it) {
    Picos when = it->first;
    // A change older than what is already printed is moved up to that point and counted, since
    // stamps in the file must not go back.
    if (when < written_up_to_) {
      ++late_;
      when = written_up_to_;
    }
    write_change(when, it->second.first, it->second.second);
  }
  pending_.erase(pending_.begin(), end);
  if (t > written_up_to_) written_up_to_ = t;
}

void VcdWriter::close(Picos end) {
  if (closed_ || !out_) return;
  write_up_to(pending_.empty() ? newest_ + 1 : pending_.rbegin()->first + 1);
  // A last stamp, so that viewers and decoders take the final levels up to the end of the run
  // (or up to where a limit stopped the file: nothing after it is known).
  const std::uint64_t stamp = limit_reached_
                                  ? std::max<std::uint64_t>(stopped_at_ / resolution_, last_stamp_) + 1
                                  : std::max<std::uint64_t>(std::max(end, newest_) / resolution_, last_stamp_ + 1);
  put('#' + std::to_string(stamp) + '\n');
  out_->flush();
  closed_ = true;
}

}  // namespace sim
