// Nordic nRF24L01+ 2.4 GHz transceiver, after its data sheet revision 1.0: SPI slave with CSN, CE
// and an active-low IRQ output; register file, 3-deep TX and RX FIFOs, the power-down / standby /
// TX / RX states with their settling times, and Enhanced ShockBurst (auto-acknowledge with its
// 250 us address window, retransmission after ARD, PID duplicate suppression, dynamic payload
// length, ACK payloads, NO_ACK, back-to-back packets with CE held high), and the RPD bit.
// Use outside the device's data sheet is reported through Diagnostics as a warning.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/air.h"
#include "kernel/diagnostics.h"
#include "kernel/due_events.h"
#include "kernel/register_block.h"
#include "kernel/scheduler.h"
#include "kernel/signal.h"
#include "kernel/wires.h"

namespace sim {

// One CSN-low..CSN-high frame on the radio's SPI port, decoded.
struct SpiFrameRecord {
  Picos start = 0;  // CSN fall
  Picos end = 0;    // CSN rise
  std::string device;
  std::string command;             // "W_REGISTER", "R_RX_PAYLOAD", ..., "(empty)" for a frame with no byte
  std::string reg;                 // register name for R_REGISTER / W_REGISTER, else empty
  std::uint8_t status = 0;         // STATUS clocked out with the command byte
  std::vector<std::uint8_t> mosi;  // every byte in, command included
  std::vector<std::uint8_t> miso;  // every byte out, STATUS included
};
// "   12.345678 ms  W_REGISTER CONFIG <- 0E  status 0E" (the device name after the time when asked)
std::string format_spi_frame(const SpiFrameRecord& f, bool with_device = false);
void state_io(StateIo& io, SpiFrameRecord& f);

class Nrf24l01p : public SpiDevice, public AirNode {
 public:
  enum class State {
    PowerDown,
    Startup,  // PWR_UP set, crystal starting (Tpd2stby)
    StandbyI,
    StandbyII,
    TxSettling,    // PLL settling before a packet goes out (Tstby2a)
    Tx,            // packet on the air
    TxTurnaround,  // PTX turning round from TX to RX for the acknowledgement (Tstby2a)
    TxAckWait,     // PTX listening for the acknowledgement
    ArdWait,       // PTX done listening, waiting for the retransmit delay to run out
    RxSettling,
    Rx,           // listening
    AckSettling,  // PRX turning round to send an acknowledgement
    AckTx,        // acknowledgement on the air
  };
  static std::string_view state_name(State s);

  // Timings of the device.
  static constexpr Picos kTpd2stby = 1'500 * kPicosPerUs;
  static constexpr Picos kTstby2a = 130 * kPicosPerUs;
  static constexpr Picos kCeMinPulse = 10 * kPicosPerUs;
  static constexpr Picos kMaxTxMode = 4 * kPicosPerMs;  // the PLL may stay in TX this long at a time
  static constexpr std::uint64_t kMaxSckHz = 10'000'000;
  static constexpr std::size_t kFifoDepth = 3;
  static constexpr std::size_t kMaxPayload = 32;
  // Warnings of one kind beyond this many are only counted, and summed up at the end of the run
  // (Diagnostics::report_repeats).
  static constexpr unsigned kWarningsPerKind = 10;
  // The interrupt flags follow the end of a packet by t_IRQ.
  static Picos irq_delay(DataRate r);
  // Kinds of misuse the model tells apart; each is counted, the first few reported.
  enum class Warn {
    SckFast,
    SpiMode,
    CePulse,
    RxEmpty,
    TxFull,
    RegWriteActive,
    Feature,
    PayloadWidth,
    PayloadLength,
    PartialWrite,
    AddressWidth,
    ReservedBits,
    UnknownRegister,
    UnknownCommand,
    NotSelected,
    ShortRead,
    Unimplemented,
    ReuseEmpty,
    RegisterLength,
    TxTooLong,
    AckTiming,
    Count_,
  };
  std::size_t warnings_of(Warn kind) const;
  // Warnings beyond the first kWarningsPerKind of each kind.
  std::size_t warnings_suppressed() const;

  Nrf24l01p(Scheduler& clock, Diagnostics& diag, Air& air, std::string name);
  ~Nrf24l01p() override;
  Nrf24l01p(const Nrf24l01p&) = delete;
  Nrf24l01p& operator=(const Nrf24l01p&) = delete;

  // Pins.
  // The level CSN has when the radio is powered with the board: a level, not an edge, so a line
  // that starts low still needs a falling edge before the first command.
  void connect_csn(bool level);
  void set_csn(bool level);
  void set_ce(bool level);
  bool irq_level() const { return s_.irq_level; }  // active low: false = asserted
  Signal<bool> irq_changed;                        // the IRQ pin's new level

  // Power applied: every register to its reset value, FIFOs empty, powered down; SCK is
  // ignored until CSN has fallen once.
  void power_on_reset();

  // SpiDevice
  bool selected() const override;
  std::uint8_t exchange(const SpiByte& byte) override;

  // The first time the radio goes on the air (RX or a send) it says, as information, what its
  // channel and address mean on a real deployment (devices/radio_settings.h), if anything; off
  // for a radio that only serves the simulation (the base station's).
  void note_settings(bool on) { note_settings_ = on; }

  // Emitted when CSN rises, with the frame decoded.
  Signal<const SpiFrameRecord&> frame_ended;
  // Emitted on every change of the state machine's state (settling phases included).
  Signal<State> state_changed;

  // Peeks for tests and the board; no side effects.
  std::uint8_t reg(std::uint8_t addr) const;
  std::array<std::uint8_t, 5> addr_reg(std::uint8_t addr) const;
  std::size_t tx_fifo_count() const { return s_.tx_fifo.size(); }
  std::size_t rx_fifo_count() const { return s_.rx_fifo.size(); }
  State state() const { return s_.state; }
  std::string_view state_name() const { return state_name(s_.state); }
  const std::string& name() const { return name_; }
  bool ce() const { return s_.ce; }
  bool csn() const { return s_.csn; }

  // The earliest a packet of this radio can start on the air: one decided on now still waits for
  // its PLL to settle (Tstby2a); one settling already starts when that ends, and one on the air
  // may be followed at once (back-to-back). Boards sharing an air synchronise on this.
  Picos earliest_transmission() const { return earliest_transmission(clock_.now()); }
  // The same when nothing can drive the radio's pins or SPI before `driven_at`: a packet not yet
  // under way needs its microcontroller first. The radio's own timers are scheduled events, so
  // a caller that bounds `driven_at` by the next scheduled event covers them.
  Picos earliest_transmission(Picos driven_at) const;
  // Whether the radio is in a state that puts a packet on the air (settling for one, or sending).
  static bool transmitting(State s) {
    return s == State::TxSettling || s == State::AckSettling || s == State::Tx || s == State::AckTx;
  }
  // Packets go out when their timer was due and an acknowledgement is timed from the end of the
  // packet it answers, rather than from when the event is served (a core serves it a little
  // late): radios on separate clocks then answer the same packet at the same instant. Off by
  // default (one board on one clock needs no such care).
  void set_air_timed(bool on) { air_timed_ = on; }

  // AirNode
  std::string_view air_name() const override { return name_; }
  std::optional<Listening> air_listening() const override;
  std::optional<unsigned> air_pipe_for(std::span<const std::uint8_t> address) const override;
  unsigned air_expected_length(unsigned pipe, unsigned length_field) const override;
  RxOutcome air_deliver(const AirPacket& p, unsigned pipe, std::uint16_t crc) override;

 private:
  enum class Cmd {
    None,
    R_REGISTER,
    W_REGISTER,
    R_RX_PAYLOAD,
    W_TX_PAYLOAD,
    FLUSH_TX,
    FLUSH_RX,
    REUSE_TX_PL,
    R_RX_PL_WID,
    W_ACK_PAYLOAD,
    W_TX_PAYLOAD_NOACK,
    NOP,
    Unknown,
  };
  // What the state machine's one timer does when it runs out.
  enum class Timer {
    None,
    Started,
    RxSettled,
    Send,
    TxEnd,
    Listening,
    AckWindowEnd,
    AckWaitEnd,
    Retransmit,
    GiveUp,
    AckTurnaround,
    AckTxEnd,
  };

 public:
  struct TxEntry {
    std::vector<std::uint8_t> payload;
    bool no_ack = false;
    bool ack_payload = false;
    unsigned pipe = 0;  // ACK payloads only
    friend void state_io(StateIo& io, TxEntry& e) { SIM_STATE_FIELDS(io, e, payload, no_ack, ack_payload, pipe); }
  };
  struct RxEntry {
    std::vector<std::uint8_t> payload;
    unsigned pipe = 0;
    friend void state_io(StateIo& io, RxEntry& e) { SIM_STATE_FIELDS(io, e, payload, pipe); }
  };
  struct LastRx {
    bool valid = false;
    std::uint8_t pid = 0;
    std::uint16_t crc = 0;
    friend void state_io(StateIo& io, LastRx& e) { SIM_STATE_FIELDS(io, e, valid, pid, crc); }
  };
  // Everything that changes while the radio runs, besides the register file (registers()): pins,
  // the SPI frame under way, the address registers' bytes, the FIFOs, the state machine with its
  // pending timer and flags as due times. The scheduler's events and the listeners are rebuilt
  // from it.
  struct ModelState {
    // Pins and SPI framing
    bool csn = true;
    bool ce = false;
    bool irq_level = true;
    bool csn_fell_since_power = false;
    bool in_frame = false;
    Cmd cmd = Cmd::None;
    std::uint8_t cmd_byte = 0;
    std::size_t data_index = 0;
    std::vector<std::uint8_t> write_data;
    bool payload_read_started = false;
    bool discard_payload = false;
    SpiFrameRecord frame;  // the frame under way, for the frame log

    // The 5-byte address registers, least significant byte first
    std::array<std::array<std::uint8_t, 5>, 2> rx_addr_p01{};
    std::array<std::uint8_t, 5> tx_addr{};
    bool rpd_live = false;   // in an RX period with nothing latched yet: RPD follows the carrier
    bool rx_period = false;  // PRX with CE high, the turn-rounds for acknowledgements included
    bool tx_reuse = false;

    std::deque<TxEntry> tx_fifo;
    std::deque<RxEntry> rx_fifo;

    // Enhanced ShockBurst
    State state = State::PowerDown;
    Picos listening_since = 0;
    Timer timer = Timer::None;  // the pending timer, due at timer_at
    Picos timer_at = 0;
    // What the acknowledgement turn-round timer answers.
    unsigned ack_pipe = 0;
    std::uint8_t ack_pid = 0;
    bool ack_resend_last = false;
    std::vector<Due<std::uint8_t>> flags_due;  // interrupt flags raised t_IRQ after their packet
    std::optional<Air::TxId> on_air;           // the air keeps the packet itself
    Picos ce_rise = 0;
    Picos tx_end = 0;         // end of the last packet sent: the retransmit delay runs from here
    Picos air_end = 0;        // the same, as the air has it
    Picos tx_mode_since = 0;  // start of the current stretch in TX mode
    bool tx_time_reported = false;
    std::uint8_t pid = 0;
    bool pid_fresh = true;  // the FIFO head has not been sent yet: the next send takes a new PID
    bool current_no_ack = false;
    bool ack_received = false;
    RadioTuning tx_tuning;  // latched when a packet goes out
    std::array<LastRx, 6> last_rx{};
    std::array<std::vector<std::uint8_t>, 6> last_ack_payload{};  // sent again with the ACK of a duplicate
    std::array<bool, 6> ack_payload_unconfirmed{};  // sent; TX_DS waits for the next new packet on the pipe
    bool settings_noted = false;                    // see note_settings
  };
  const ModelState& model_state() const { return s_; }
  const RegisterFile<std::uint8_t>& registers() const { return regs_; }
  // Saves or restores the registers, the state and the timer's and flags' events.
  void snapshot(StateIo& io);

 private:
  static Category category_of(Warn kind);
  static std::string_view cmd_name(Cmd c);
  RepeatedReport& limiter(Warn kind);
  void warn(Warn kind, std::string message) { limiter(kind).report(std::move(message)); }
  // The same, for a warning that may come with every byte: its text is only made when it is
  // reported, not when it is only counted.
  template <class MakeText>
  void warn_with(Warn kind, MakeText&& text) {
    limiter(kind).report_with(std::forward<MakeText>(text));
  }

  // SPI
  void begin_command(std::uint8_t cmd);
  std::uint8_t data_byte(std::uint8_t mosi);
  void end_frame();

  // Register file
  void reset_registers();
  std::uint8_t read_register_byte(std::uint8_t addr, std::size_t index) const;
  void write_register(std::uint8_t addr, const std::vector<std::uint8_t>& data);
  unsigned address_width() const;
  RadioTuning tuning() const;
  std::vector<std::uint8_t> pipe_address(unsigned pipe) const;
  bool dynamic_payload(unsigned pipe) const;
  unsigned payload_width(unsigned pipe) const;  // RX_PW_Px
  std::string reg_name(std::uint8_t addr) const;
  bool rf_config_locked() const;
  std::uint8_t flags() const;
  std::uint8_t& observe_tx();
  void say_settings(bool sending);

  // FIFOs
  std::uint8_t status() const;
  std::uint8_t fifo_status() const;
  bool tx_full() const { return s_.tx_fifo.size() >= kFifoDepth; }
  bool rx_full() const { return s_.rx_fifo.size() >= kFifoDepth; }
  void flush_tx();
  void flush_rx();
  void push_tx_payload(std::vector<std::uint8_t> payload, bool no_ack);
  void push_ack_payload(std::vector<std::uint8_t> payload, unsigned pipe);
  void pop_sent_payload();
  bool ack_payload_queued(unsigned pipe) const;
  std::optional<std::vector<std::uint8_t>> take_ack_payload(unsigned pipe);
  void push_rx_payload(std::vector<std::uint8_t> payload, unsigned pipe);
  void pop_rx_payload();

  // IRQ
  void update_irq();
  void set_flags(std::uint8_t flags);
  void set_flags_after(std::uint8_t flags, Picos delay);

  // States
  void enter(State s);
  void evaluate();
  void power_down();
  void start_transaction();
  void send_packet();
  void on_tx_end();
  void listen_for_ack();
  void on_ack_window_end();
  void end_ack_wait();
  void retransmit();
  void give_up();
  void finish_transaction(bool sent, std::uint8_t more_flags);
  void next_packet();
  void check_tx_time();
  Picos retransmit_delay() const;
  Picos ack_window() const;
  int max_ack_payload() const;
  void end_rx_period();
  bool rpd() const;
  void on_ack_turnaround(unsigned pipe, std::uint8_t pid, bool resend_last);
  void cancel_timer();
  void timer_after(Picos delay, Timer what);
  void timer_ran();

  Scheduler& clock_;
  Diagnostics& diag_;
  Air& air_;
  std::string name_;
  bool air_timed_ = false;     // configuration, set once by the board
  bool note_settings_ = true;  // the same

  RegisterFile<std::uint8_t> regs_;
  ModelState s_;

  // Bookkeeping rebuilt from the state: the scheduler's events of the timer and of the flags
  // due, the limiters of each warning kind.
  std::optional<Scheduler::EventId> timer_event_;
  DueEvents<std::uint8_t> flag_events_;
  std::array<RepeatedReport*, static_cast<std::size_t>(Warn::Count_)> limiters_{};
};

}  // namespace sim
