// boardsim: runs a firmware image on the simulated sensor node board and prints its console as it
// comes, with the base station's reports beside it.
#include <CLI/CLI.hpp>

#include <atomic>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "fleet_cli.h"

namespace {

std::atomic<bool> interrupted{false};

void on_sigint(int) { interrupted = true; }

// Parses "SECONDS:TEXT" into a base station send.
bool parse_send(const std::string& arg, sim::BaseStationSend& out) {
  const auto colon = arg.find(':');
  if (colon == std::string::npos) return false;
  try {
    const double seconds = std::stod(arg.substr(0, colon));
    if (seconds < 0) return false;
    out.time = static_cast<sim::Picos>(seconds * double(sim::kPicosPerSecond));
  } catch (...) {
    return false;
  }
  const std::string text = arg.substr(colon + 1);
  if (text.empty() || text.size() > 32) return false;
  out.payload.assign(text.begin(), text.end());
  return true;
}

// Console bytes go out as they come; a base station report that arrives in the middle of a
// console line waits for its end so that the two never mix within one line.
class SideBySide {
 public:
  explicit SideBySide(bool timestamps) : timestamps_(timestamps) {}

  void console(sim::Picos t, char c) {
    if (c == '\r') return;  // the line feed ends the line on a terminal; --raw keeps every byte
    if (at_line_start_ && timestamps_) std::printf("[%12.6f s] ", sim::to_seconds(t));
    std::fputc(c, stdout);
    at_line_start_ = (c == '\n');
    if (at_line_start_) flush_reports();
    std::fflush(stdout);
  }

  void report(const std::string& line) {
    pending_.push_back(line);
    if (at_line_start_) flush_reports();
  }

  void finish() {
    if (!at_line_start_) std::fputc('\n', stdout);
    at_line_start_ = true;
    flush_reports();
  }

 private:
  void flush_reports() {
    for (const auto& r : pending_) std::printf("%48s%s\n", "", r.c_str());
    pending_.clear();
    std::fflush(stdout);
  }

  bool timestamps_;
  bool at_line_start_ = true;
  std::vector<std::string> pending_;
};

}  // namespace

int main(int argc, char** argv) {
  if (auto fleet_exit = boardsim::maybe_run_fleet(argc, argv)) return *fleet_exit;
  CLI::App app{"Runs a firmware image on the simulated STM32L432 sensor node board."};

  std::string image;
  double seconds = 10.0;
  bool timestamps = false;
  bool raw_console = false;
  std::optional<double> temperature;
  std::optional<unsigned> counts;
  std::string profile;
  bool no_base = false;
  bool base_no_ack = false;
  std::vector<std::string> base_sends;
  double loss = 0.0;
  double ber = 0.0;
  std::uint64_t seed = 1;
  bool miso_zeros = false;
  bool miso_ones = false;
  std::string spi_log_path;
  std::string air_log_path;
  std::string vcd_path;
  std::string trace_mmio;
  bool stats = false;
  bool quiet_diag = false;
  unsigned nodes = 1;

  app.add_option("image", image, "firmware ELF file")->required()->check(CLI::ExistingFile);
  app.add_option("--nodes", nodes, "nodes on one air; more than 1 runs a fleet (see --nodes 2 --help)")
      ->check(CLI::Range(1u, 1u));
  app.add_option("--seconds,-s", seconds, "simulated seconds to run; 0 runs until interrupted")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--timestamps,-t", timestamps, "prefix console lines with the simulated time");
  app.add_flag("--raw", raw_console, "write console bytes exactly as sent, carriage returns included");
  auto* opt_temp = app.add_option("--temperature", temperature, "sensor: constant temperature in degrees");
  auto* opt_counts = app.add_option("--counts", counts, "sensor: constant converter counts (0 to 4095)")
                         ->check(CLI::Range(0u, 4095u));
  auto* opt_profile = app.add_option("--profile", profile, "sensor: time profile file, lines \"seconds degrees\"")
                          ->check(CLI::ExistingFile);
  opt_temp->excludes(opt_counts)->excludes(opt_profile);
  opt_counts->excludes(opt_profile);
  app.add_flag("--no-base-station", no_base, "no base station on the air (nothing acknowledges)");
  app.add_flag("--base-no-ack", base_no_ack, "the base station listens but does not acknowledge");
  app.add_option("--base-send", base_sends, "the base station sends TEXT to the node at SECONDS (SECONDS:TEXT)");
  app.add_option("--loss", loss, "probability that a packet is lost on the air")->check(CLI::Range(0.0, 1.0));
  app.add_option("--ber", ber, "bit error rate on the air")->check(CLI::Range(0.0, 1.0));
  app.add_option("--seed", seed, "seed of the air's loss and bit errors");
  auto* opt_zeros = app.add_flag("--no-radio-miso-zeros", miso_zeros, "no radio: its data line reads all zeros");
  auto* opt_ones = app.add_flag("--no-radio-miso-ones", miso_ones, "no radio: its data line reads all ones");
  opt_zeros->excludes(opt_ones);
  app.add_option("--spi-log", spi_log_path, "write a decoded log of every SPI frame to FILE");
  app.add_option("--air-log", air_log_path, "write a log of every air event to FILE");
  app.add_option("--vcd", vcd_path, "write a bit-level waveform (CSN SCK MOSI MISO CE IRQ USART2_TX) to FILE");
  app.add_option("--trace-mmio", trace_mmio, "log every register access of one peripheral (or 'all') to stderr");
  app.add_flag("--stats", stats, "print simulated time, instructions and speed at the end");
  app.add_flag("--quiet", quiet_diag, "print only errors (guest-error, fault, sim-error) as they come");
  std::string report_list = "all";
  app.add_option("--report", report_list,
                 "categories of model reports to print as they come, comma-separated: guest-error (guest), "
                 "unimplemented (unimp), out-of-datasheet (datasheet), fault, sim-error (sim), info; 'all' or 'none'")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  sim::BoardConfig config;
  if (temperature) config.sensor = sim::TemperatureSensor::degrees(*temperature);
  if (counts) config.sensor = sim::TemperatureSensor::counts(static_cast<std::uint16_t>(*counts));
  if (!profile.empty()) {
    std::string error;
    auto s = sim::TemperatureSensor::from_profile(profile, &error);
    if (!s) {
      std::cerr << "boardsim: " << error << "\n";
      return 2;
    }
    config.sensor = *s;
  }
  config.base_station = !no_base;
  config.base.acknowledge = !base_no_ack;
  for (const auto& arg : base_sends) {
    sim::BaseStationSend send;
    if (!parse_send(arg, send)) {
      std::cerr << "boardsim: --base-send expects SECONDS:TEXT with 1 to 32 characters, got '" << arg << "'\n";
      return 2;
    }
    config.base.sends.push_back(send);
  }
  config.loss_rate = loss;
  config.bit_error_rate = ber;
  config.seed = seed;
  if (miso_zeros || miso_ones) {
    config.radio_present = false;
    config.absent_radio_miso = miso_zeros ? 0x00 : 0xFF;
  }
  config.vcd_path = vcd_path;

  std::array<bool, sim::kCategoryCount> shown{};
  if (report_list == "all") {
    shown.fill(true);
  } else if (report_list != "none") {
    std::stringstream list(report_list);
    for (std::string name; std::getline(list, name, ',');) {
      const auto c = sim::parse_category(name);
      if (!c) {
        std::cerr << "boardsim: --report: unknown category '" << name
                  << "' (guest-error, unimplemented, out-of-datasheet, fault, sim-error, info, all, none)\n";
        return 2;
      }
      shown[static_cast<std::size_t>(*c)] = true;
    }
  }
  if (quiet_diag)
    for (std::size_t i = 0; i < shown.size(); ++i) shown[i] = shown[i] && sim::is_error(static_cast<sim::Category>(i));

  sim::Board board(config);
  SideBySide out(timestamps && !raw_console);

  board.diagnostics().set_sink([&](const sim::Report& r) {
    if (!shown[static_cast<std::size_t>(r.category)]) return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", sim::Diagnostics::format(r).c_str());
  });
  if (raw_console) {
    board.on_console([](sim::Picos, char c) {
      std::fputc(c, stdout);
      std::fflush(stdout);
    });
  } else {
    board.on_console([&](sim::Picos t, char c) { out.console(t, c); });
  }
  if (auto* base = board.base_station()) {
    base->on_packet([&](const sim::ReceivedPacket& p) {
      // In raw mode stdout carries the console's bytes alone.
      if (raw_console)
        std::fprintf(stderr, "%s\n", sim::format_received_packet(p).c_str());
      else
        out.report(sim::format_received_packet(p));
    });
  }

  std::ofstream spi_log, air_log;
  if (!spi_log_path.empty()) {
    spi_log.open(spi_log_path);
    if (!spi_log) {
      std::cerr << "boardsim: cannot write " << spi_log_path << "\n";
      return 2;
    }
    if (auto* radio = board.radio())
      radio->on_frame([&](const sim::SpiFrameRecord& f) { spi_log << sim::format_spi_frame(f) << "\n"; });
  }
  if (!air_log_path.empty()) {
    air_log.open(air_log_path);
    if (!air_log) {
      std::cerr << "boardsim: cannot write " << air_log_path << "\n";
      return 2;
    }
    board.air().on_event([&](const sim::AirEvent& e) { air_log << sim::format_air_event(e) << "\n"; });
  }
  if (!trace_mmio.empty()) {
    board.cpu().trace_mmio(trace_mmio, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  }

  std::string error;
  if (!board.load(image, &error)) {
    std::cerr << "boardsim: " << error << "\n";
    return 2;
  }

  std::signal(SIGINT, on_sigint);
  const auto wall_start = std::chrono::steady_clock::now();
  const sim::Picos end = seconds > 0 ? static_cast<sim::Picos>(seconds * double(sim::kPicosPerSecond)) : 0;
  const sim::Picos step = 10 * sim::kPicosPerMs;  // how often Ctrl-C is looked at
  bool halted = false;
  while (!interrupted && (end == 0 || board.clock().now() < end)) {
    sim::Picos next = board.clock().now() + step;
    if (end != 0 && next > end) next = end;
    if (board.run_until(next) == sim::Cpu::StopReason::Halted) {
      halted = true;
      break;
    }
  }
  out.finish();
  if (auto* radio = board.radio()) radio->report_suppressed();
  if (auto* base = board.base_station()) base->radio().report_suppressed();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  if (halted) std::fprintf(stderr, "boardsim: the core halted (see the report above)\n");
  if (interrupted) std::fprintf(stderr, "boardsim: interrupted\n");
  if (auto* base = board.base_station()) {
    std::fprintf(stderr, "boardsim: base station received %zu packet(s)\n", base->packets().size());
  }
  std::string summary;
  for (std::size_t i = 0; i < sim::kCategoryCount; ++i) {
    const auto c = static_cast<sim::Category>(i);
    if (c == sim::Category::Info || board.diagnostics().count(c) == 0) continue;
    summary += (summary.empty() ? "" : ", ") + std::to_string(board.diagnostics().count(c)) + " " +
               std::string(sim::category_name(c));
  }
  if (!summary.empty()) std::fprintf(stderr, "boardsim: reports: %s\n", summary.c_str());
  if (stats) {
    const double sim_s = sim::to_seconds(board.clock().now());
    const auto instructions = board.cpu().instructions();
    std::fprintf(stderr,
                 "stats: simulated %.6f s, %llu instructions, wall %.3f s, %.2f simulated s per wall s, %.1f MIPS\n",
                 sim_s, static_cast<unsigned long long>(instructions), wall, wall > 0 ? sim_s / wall : 0.0,
                 wall > 0 ? double(instructions) / wall / 1e6 : 0.0);
  }
  return halted ? 1 : 0;
}
