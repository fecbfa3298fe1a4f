/*
 * Paces typed bytes to the receiver: type() fills the queue and each arrival starts the next byte,
 * so one at most is on the wire.
 */
#include "board/serial_input.h"

namespace sim {

void SerialInput::type(std::string_view bytes) {
  s_.queue.insert(s_.queue.end(), bytes.begin(), bytes.end());
  if (s_.on_wire.empty()) send_next();
}

Picos SerialInput::done_at() const {
  if (s_.on_wire.empty()) return clock_.now();
  // Each queued byte adds a whole frame.
  return s_.on_wire.front().at + static_cast<Picos>(s_.queue.size()) * kFrame;
}

void SerialInput::send_next() {
  if (s_.queue.empty()) return;
  const char c = s_.queue.front();
  s_.queue.pop_front();
  events_.add(clock_.now() + kFrame, c);
}

void SerialInput::arrived(char c) {
  usart_.receive(static_cast<unsigned char>(c));
  send_next();
}

}  // namespace sim
