// Value Change Dump output at bit level, for waveform viewers and logic-analyser protocol
// decoders. Wires are one bit wide: 0, 1, or z while nothing drives them. Changes may be
// recorded slightly out of time order (an SPI byte is rendered when it completes, after a later
// CSN edge may already be known); they are buffered and written sorted once they are older than
// the reorder window.
#pragma once
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kernel/sim_time.h"
#include "kernel/text_out.h"
#include "kernel/wires.h"

namespace sim {

class VcdWriter {
 public:
  using Signal = std::size_t;
  enum class Level : char { Low = '0', High = '1', Undriven = 'z' };

  // Writes to `path`; `resolution` is the timescale (1, 10 or 100 of ps, ns, us, ms or s). A
  // change is written at its time rounded down to the resolution.
  explicit VcdWriter(const std::string& path, Picos resolution = kPicosPerNs);
  // Writes to a stream the caller keeps alive.
  explicit VcdWriter(std::ostream& out, Picos resolution = kPicosPerNs);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  bool ok() const { return out_ != nullptr && out_->good(); }
  // ": REASON" when writing the file failed with one (the system's), else "".
  std::string failure_reason() const { return file_ ? file_->reason() : std::string(); }

  // Declares a one-bit wire with its level at time 0; all wires must be declared before the
  // first change is written.
  Signal add_wire(const std::string& name, bool initial) { return add_wire(name, initial ? Level::High : Level::Low); }
  Signal add_wire(const std::string& name, Level initial);

  void change(Signal s, Picos t, bool level) { change(s, t, level ? Level::High : Level::Low); }
  void change(Signal s, Picos t, Level level);
  // SCK edges and MOSI/MISO bits of one byte, as the mode (CPOL/CPHA) and bit order put them.
  void spi_byte(const SpiByte& b, Signal sck, Signal mosi, Signal miso);
  // Start bit, data bits least significant first, stop bit(s), on an idle-high line.
  void uart_frame(const UartFrame& f, Signal tx);

  // How far back a change may still arrive (an SPI byte or UART frame is rendered when it is
  // complete, with edges up to a frame in the past); default 1 ms.
  void set_reorder_window(Picos window) { window_ = window; }
  // Time has reached `t`: writes every change older than `t` minus the reorder window, so that
  // a byte still being shifted at `t` can be put in its place when it completes.
  void flush_before(Picos t);
  // Writes everything, ends the file at `end` (the end of the run; the last change when
  // earlier) and flushes it; later changes are ignored.
  void close(Picos end = 0);

  // Changes that came in for a time already written; they were written at that time instead.
  std::size_t late_changes() const { return late_; }

  // The file stops before a change would take it past `bytes` (0: no limit): it ends there
  // with a last time stamp, a complete waveform of the time before, and later changes are
  // ignored. A waveform grows by about 13 KB a simulated second of the sensor node.
  void set_size_limit(std::uint64_t bytes) { limit_ = bytes; }
  std::uint64_t bytes_written() const { return bytes_; }
  // The limit stopped the file: from `stopped_at()` on nothing is written.
  bool limit_reached() const { return limit_reached_; }
  Picos stopped_at() const { return stopped_at_; }

 private:
  struct Wire {
    std::string name;
    std::string id;
    Level initial;
    Level value;
  };
  void write_header();
  void write_up_to(Picos t);
  void write_change(Picos t, Signal s, Level level);
  void put(const std::string& text);
  void end_file();

  std::unique_ptr<OutFile> file_;
  std::ostream* out_ = nullptr;
  Picos resolution_;
  Picos window_ = kPicosPerMs;
  std::vector<Wire> wires_;
  std::multimap<Picos, std::pair<Signal, Level>> pending_;
  bool header_written_ = false;
  std::size_t declared_ = 0;
  bool closed_ = false;
  Picos newest_ = 0;
  Picos written_up_to_ = 0;  // everything before this has been written
  std::uint64_t last_stamp_ = 0;
  bool stamp_written_ = false;
  std::size_t late_ = 0;
  std::uint64_t limit_ = 0, bytes_ = 0;
  bool limit_reached_ = false;
  Picos stopped_at_ = 0;
};

}  // namespace sim
