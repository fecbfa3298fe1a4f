// The TX and RX FIFOs (three payloads each) and what STATUS and FIFO_STATUS say about them.
#include "devices/nrf24l01p.h"

#include <algorithm>

#include "nrf24l01p_regs.h"

namespace sim {

using namespace nrf24;

// Keeps the radio's queued payloads and derives from them the pipe number and the full and empty
// bits that the host reads. Entries join at the back and leave from the front, except that an
// acknowledgement payload is picked out by its pipe. The TX queue mixes ordinary and
// acknowledgement payloads, so both count towards full. The reuse flag keeps a sent payload at the
// front; a flush or a new payload ends it.
std::uint8_t Nrf24l01p::status() const {
  const unsigned pipe = rx_fifo_.empty() ? 7u : rx_fifo_.front().pipe;
  return static_cast<std::uint8_t>(status_flags_ | (pipe << RX_P_NO_SHIFT) |
                                   (tx_fifo_.size() >= kFifoDepth ? STATUS_TX_FULL : 0));
}

std::uint8_t Nrf24l01p::fifo_status() const {
  // With both FIFOs empty and no reuse this gives TX_EMPTY | RX_EMPTY, 0x10 | 0x01 = 0x11.
  std::uint8_t v = 0;
  if (tx_reuse_) v |= TX_REUSE;
  if (tx_fifo_.size() >= kFifoDepth) v |= FIFO_TX_FULL;
  if (tx_fifo_.empty()) v |= TX_EMPTY;
  if (rx_fifo_.size() >= kFifoDepth) v |= RX_FULL;
  if (rx_fifo_.empty()) v |= RX_EMPTY;
  return v;
}

void Nrf24l01p::flush_tx() {
  tx_fifo_.clear();
  tx_reuse_ = false;
  pid_fresh_ = true;
}

void Nrf24l01p::flush_rx() { rx_fifo_.clear(); }

void Nrf24l01p::push_tx_payload(std::vector<std::uint8_t> payload, bool no_ack) {
  if (tx_reuse_) {  // a new payload ends reuse; the reused one is dropped
    tx_reuse_ = false;
    if (!tx_fifo_.empty()) tx_fifo_.pop_front();
  }
  if (tx_fifo_.empty()) pid_fresh_ = true;
  tx_fifo_.push_back({std::move(payload), no_ack, false, 0});
}

void Nrf24l01p::push_ack_payload(std::vector<std::uint8_t> payload, unsigned pipe) {
  tx_fifo_.push_back({std::move(payload), false, true, pipe});
}

// The payload just sent leaves the FIFO, unless it is to be reused.
void Nrf24l01p::pop_sent_payload() {
  if (!tx_reuse_ && !tx_fifo_.empty()) tx_fifo_.pop_front();
}

bool Nrf24l01p::ack_payload_queued(unsigned pipe) const {
  return std::any_of(tx_fifo_.begin(), tx_fifo_.end(),
                     [pipe](const TxEntry& e) { return e.ack_payload && e.pipe == pipe; });
}

std::optional<std::vector<std::uint8_t>> Nrf24l01p::take_ack_payload(unsigned pipe) {
  auto it = std::find_if(tx_fifo_.begin(), tx_fifo_.end(),
                         [pipe](const TxEntry& e) { return e.ack_payload && e.pipe == pipe; });
  if (it == tx_fifo_.end()) return std::nullopt;
  // The payload is moved out before erase() destroys its entry, which may sit behind entries for
  // other pipes; those keep their order.
  std::vector<std::uint8_t> payload = std::move(it->payload);
  tx_fifo_.erase(it);
  return payload;
}

void Nrf24l01p::push_rx_payload(std::vector<std::uint8_t> payload, unsigned pipe) {
  rx_fifo_.push_back({std::move(payload), pipe});
}

void Nrf24l01p::pop_rx_payload() {
  if (!rx_fifo_.empty()) rx_fifo_.pop_front();
}

}  // namespace sim
