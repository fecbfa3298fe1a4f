// The TX and RX FIFOs (three payloads each) and what STATUS and FIFO_STATUS say about them.
#include "devices/nrf24l01p.h"

#include <algorithm>

#include "nrf24l01p_regs.h"

namespace sim {

using namespace nrf24;

std::uint8_t Nrf24l01p::status() const {
  const unsigned pipe = s_.rx_fifo.empty() ? 7u : s_.rx_fifo.front().pipe;
  return static_cast<std::uint8_t>(flags() | Status::RX_P_NO.put(pipe) | Status::TX_FULL.put(tx_full()));
}

std::uint8_t Nrf24l01p::fifo_status() const {
  std::uint8_t v = 0;
  if (s_.tx_reuse) v |= FifoStatus::TX_REUSE.mask();
  if (s_.tx_fifo.size() >= kFifoDepth) v |= FifoStatus::TX_FULL.mask();
  if (s_.tx_fifo.empty()) v |= FifoStatus::TX_EMPTY.mask();
  if (s_.rx_fifo.size() >= kFifoDepth) v |= FifoStatus::RX_FULL.mask();
  if (s_.rx_fifo.empty()) v |= FifoStatus::RX_EMPTY.mask();
  return v;
}

void Nrf24l01p::flush_tx() {
  s_.tx_fifo.clear();
  s_.tx_reuse = false;
  s_.pid_fresh = true;
}

void Nrf24l01p::flush_rx() { s_.rx_fifo.clear(); }

void Nrf24l01p::push_tx_payload(std::vector<std::uint8_t> payload, bool no_ack) {
  if (s_.tx_reuse) {  // a new payload ends reuse; the reused one is dropped
    s_.tx_reuse = false;
    if (!s_.tx_fifo.empty()) s_.tx_fifo.pop_front();
  }
  if (s_.tx_fifo.empty()) s_.pid_fresh = true;
  s_.tx_fifo.push_back({std::move(payload), no_ack, false, 0});
}

void Nrf24l01p::push_ack_payload(std::vector<std::uint8_t> payload, unsigned pipe) {
  s_.tx_fifo.push_back({std::move(payload), false, true, pipe});
}

// The payload just sent leaves the FIFO, unless it is to be reused.
void Nrf24l01p::pop_sent_payload() {
  if (!s_.tx_reuse && !s_.tx_fifo.empty()) s_.tx_fifo.pop_front();
}

bool Nrf24l01p::ack_payload_queued(unsigned pipe) const {
  return std::any_of(s_.tx_fifo.begin(), s_.tx_fifo.end(),
                     [pipe](const TxEntry& e) { return e.ack_payload && e.pipe == pipe; });
}

std::optional<std::vector<std::uint8_t>> Nrf24l01p::take_ack_payload(unsigned pipe) {
  auto it = std::find_if(s_.tx_fifo.begin(), s_.tx_fifo.end(),
                         [pipe](const TxEntry& e) { return e.ack_payload && e.pipe == pipe; });
  if (it == s_.tx_fifo.end()) return std::nullopt;
  std::vector<std::uint8_t> payload = std::move(it->payload);
  s_.tx_fifo.erase(it);
  return payload;
}

void Nrf24l01p::push_rx_payload(std::vector<std::uint8_t> payload, unsigned pipe) {
  s_.rx_fifo.push_back({std::move(payload), pipe});
}

void Nrf24l01p::pop_rx_payload() {
  if (!s_.rx_fifo.empty()) s_.rx_fifo.pop_front();
}

}  // namespace sim
