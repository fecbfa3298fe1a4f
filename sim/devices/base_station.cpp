#include "devices/base_station.h"

namespace sim {

namespace {
// Commands and registers of the radio, as the base station's host uses them.
constexpr std::uint8_t R_REGISTER = 0x00, W_REGISTER = 0x20, R_RX_PAYLOAD = 0x61, W_TX_PAYLOAD = 0xA0, FLUSH_TX = 0xE1,
                       FLUSH_RX = 0xE2, R_RX_PL_WID = 0x60, NOP = 0xFF;
constexpr std::uint8_t CONFIG = 0x00, EN_AA = 0x01, EN_RXADDR = 0x02, SETUP_AW = 0x03, SETUP_RETR = 0x04, RF_CH = 0x05,
                       RF_SETUP = 0x06, STATUS = 0x07, RX_ADDR_P0 = 0x0A, TX_ADDR = 0x10, RX_PW_P0 = 0x11,
                       FIFO_STATUS = 0x17, DYNPD = 0x1C, FEATURE = 0x1D;
constexpr std::uint8_t kConfigPrx = 0x0F;  // EN_CRC, CRCO (2 bytes), PWR_UP, PRIM_RX; all IRQs on
constexpr std::uint8_t kConfigPtx = 0x0E;
constexpr std::uint8_t RX_DR = 0x40, TX_DS = 0x20, MAX_RT = 0x10, RX_EMPTY = 0x01;
constexpr Picos kSpiBit = 125 * kPicosPerNs;  // 8 MHz
constexpr Picos kBusyRetry = 100 * kPicosPerUs;
}  // namespace

namespace {
// "8 bytes "    23.4" 20 20 20 20 32 33 2E 34": the payload as text (a dot for what is not
// printable) and in hex.
std::string payload_text(const std::vector<std::uint8_t>& payload) {
  std::string text;
  for (auto b : payload) text += (b >= 0x20 && b < 0x7F && b != '"') ? static_cast<char>(b) : '.';
  std::string line = strprintf("%zu bytes \"%s\"", payload.size(), text.c_str());
  for (auto b : payload) line += strprintf(" %02X", b);
  return line;
}
}  // namespace

std::string format_received_packet(const ReceivedPacket& p, const std::string& who) {
  return time_stamp(p.time) + " " + who + ": " + payload_text(p.payload);
}

std::string format_sent_packet(const SentPacket& p, const std::string& who) {
  return time_stamp(p.time) + " " + who + ": sent " + payload_text(p.payload) +
         (p.acknowledged ? ", acknowledged" : ", not acknowledged");
}

BaseStation::BaseStation(Scheduler& clock, Diagnostics& diag, Air& air, Options options)
    : clock_(clock),
      options_(std::move(options)),
      radio_(clock, diag, air, options_.name),
      events_(clock, s_.pending, [this](const Pending& p) { run_step(p); }) {
  radio_.set_csn(true);
  radio_.note_settings(false);  // the node's radio says what its settings mean
  radio_.irq_changed.connect_forever([this](bool level) {
    if (!level) schedule_service(options_.reaction);
  });
  s_.acknowledge = options_.acknowledge;
  events_.add(options_.power_up_at, {Step::Configure});
  for (std::size_t i = 0; i < options_.sends.size(); ++i) events_.add(options_.sends[i].time, {Step::Send, i});
}

void BaseStation::run_step(const Pending& p) {
  switch (p.step) {
    case Step::Configure: configure(); break;
    case Step::Send: send(options_.sends[p.send].payload); break;
    case Step::Acknowledge: apply_acknowledge(); break;
    case Step::NextSend: start_next_send(); break;
  }
}

BaseStation::~BaseStation() {
  if (service_event_) clock_.cancel(*service_event_);
}

std::vector<std::uint8_t> BaseStation::frame(std::vector<std::uint8_t> bytes) {
  // The host is quick: a whole frame takes no simulated time.
  radio_.set_csn(false);
  for (auto& b : bytes) {
    SpiByte sb;
    sb.start = clock_.now();
    sb.bit_period = kSpiBit;
    sb.sck_hz = 8'000'000;
    sb.mosi = b;
    b = radio_.exchange(sb);
  }
  radio_.set_csn(true);
  return bytes;
}

std::uint8_t BaseStation::read(std::uint8_t reg) { return frame({static_cast<std::uint8_t>(R_REGISTER | reg), 0})[1]; }

void BaseStation::write(std::uint8_t reg, std::uint8_t value) {
  frame({static_cast<std::uint8_t>(W_REGISTER | reg), value});
}

void BaseStation::configure() {
  radio_.set_ce(false);
  write(EN_AA, s_.acknowledge ? 0x01 : 0x00);
  write(EN_RXADDR, 0x01);
  write(SETUP_AW, 0x03);
  write(SETUP_RETR,
        static_cast<std::uint8_t>((options_.retransmit_delay & 0xF) << 4 | (options_.retransmit_count & 0xF)));
  write(RF_CH, options_.channel & 0x7F);
  write(RF_SETUP, 0x0E);  // 2 Mbit/s, 0 dBm
  std::vector<std::uint8_t> addr{static_cast<std::uint8_t>(W_REGISTER | RX_ADDR_P0)};
  addr.insert(addr.end(), std::begin(kAddress), std::end(kAddress));
  frame(addr);
  addr[0] = W_REGISTER | TX_ADDR;
  frame(addr);
  write(RX_PW_P0, 8);
  write(DYNPD, 0x01);
  write(FEATURE, 0x07);  // EN_DPL, EN_ACK_PAY, EN_DYN_ACK
  write(STATUS, RX_DR | TX_DS | MAX_RT);
  frame({FLUSH_RX});
  frame({FLUSH_TX});
  write(CONFIG, kConfigPrx);
  radio_.set_ce(true);  // listening once the crystal and the PLL have settled
}

void BaseStation::schedule_service(Picos delay) {
  if (service_event_) return;
  s_.service_due = clock_.now() + delay;
  service_event_ = clock_.after(delay, [this] { service_now(); });
}

void BaseStation::service_now() {
  service_event_.reset();
  s_.service_due.reset();
  service();
}

void BaseStation::service() {
  const std::uint8_t status = frame({NOP})[0];
  bool later = false;
  if (status & RX_DR) {
    while (!(read(FIFO_STATUS) & RX_EMPTY)) {
      const std::uint8_t s = frame({NOP})[0];
      const unsigned pipe = (s >> 1) & 0x7;
      const std::uint8_t width = frame({R_RX_PL_WID, 0})[1];
      // Nothing to read out of an empty payload (another radio's acknowledgement), and a width
      // above 32 is corrupt: either way the FIFO is flushed, or the loop would never end; not
      // while the radio acknowledges that very packet, though (the flush would upset it).
      if (width == 0 || width > 32) {
        using S = Nrf24l01p::State;
        later = radio_.state() == S::AckSettling || radio_.state() == S::AckTx;
        if (!later) frame({FLUSH_RX});
        break;
      }
      std::vector<std::uint8_t> cmd(1 + width, 0);
      cmd[0] = R_RX_PAYLOAD;
      auto got = frame(cmd);
      ReceivedPacket p{clock_.now(), {got.begin() + 1, got.end()}, pipe};
      ++s_.received_count;
      packet_received(p);
      if (keep_history_) packets_.push_back(std::move(p));
    }
    if (!later) write(STATUS, RX_DR);
  }
  if (status & (TX_DS | MAX_RT)) {
    if (status & MAX_RT) frame({FLUSH_TX});
    write(STATUS, TX_DS | MAX_RT);
    if (s_.sending) {
      SentPacket s{clock_.now(), s_.in_flight, (status & TX_DS) != 0};
      ++s_.sent_count;
      packet_sent(s);
      if (keep_history_) sent_.push_back(std::move(s));
      s_.sending = false;
      radio_.set_ce(false);
      write(CONFIG, kConfigPrx);
      radio_.set_ce(true);
    }
  }
  if (later)
    schedule_service(kBusyRetry);
  else if (!radio_.irq_level())
    schedule_service(options_.reaction);  // a flag came up meanwhile
  start_next_send();
}

void BaseStation::set_acknowledge(bool ack) {
  s_.acknowledge = ack;
  apply_acknowledge();
}

// Registers change only in power-down or standby: wait out a send or an acknowledgement under
// way, then drop CE for the write.
void BaseStation::apply_acknowledge() {
  using S = Nrf24l01p::State;
  const S st = radio_.state();
  if (st == S::PowerDown) {
    write(EN_AA, s_.acknowledge ? 0x01 : 0x00);
    return;
  }
  if (s_.sending || st == S::Startup || st == S::AckSettling || st == S::AckTx) {
    events_.add(clock_.now() + kBusyRetry, {Step::Acknowledge});
    return;
  }
  radio_.set_ce(false);
  write(EN_AA, s_.acknowledge ? 0x01 : 0x00);
  radio_.set_ce(true);
}

void BaseStation::send(std::vector<std::uint8_t> payload) {
  s_.queue.push_back(std::move(payload));
  start_next_send();
}

void BaseStation::start_next_send() {
  if (s_.sending || s_.queue.empty()) return;
  using S = Nrf24l01p::State;
  const S st = radio_.state();
  if (st == S::PowerDown || st == S::Startup || st == S::AckSettling || st == S::AckTx) {
    // Not ready, or answering the node: try again shortly.
    events_.add(clock_.now() + kBusyRetry, {Step::NextSend});
    return;
  }
  s_.sending = true;
  s_.in_flight = std::move(s_.queue.front());
  s_.queue.pop_front();
  radio_.set_ce(false);
  write(CONFIG, kConfigPtx);
  std::vector<std::uint8_t> cmd{W_TX_PAYLOAD};
  cmd.insert(cmd.end(), s_.in_flight.begin(), s_.in_flight.end());
  frame(cmd);
  radio_.set_ce(true);  // kept high until the radio reports the outcome
}

void BaseStation::snapshot(StateIo& io) {
  radio_.snapshot(io);
  SIM_STATE_FIELDS(io, s_, acknowledge, sending, queue, in_flight, service_due, pending, received_count, sent_count);
  io.times(s_.service_due);
  io.event(clock_, service_event_, [this] { service_now(); });
  io.events(events_);
}

}  // namespace sim
