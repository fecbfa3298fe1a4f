// The host's side of the console's receive line: what a terminal or a scenario types reaches
// USART2's receiver one character at a time, each a frame after the one before, as a host
// sending 115200 8N1 puts them on the wire. The firmware's USART settings do not change how fast
// the host sends; a receiver that is off loses what arrives.
#pragma once
#include <cstddef>
#include <deque>
#include <string_view>
#include <vector>

#include "kernel/due_events.h"
#include "kernel/scheduler.h"
#include "mcu/usart.h"

namespace sim {

class SerialInput {
 public:
  static constexpr std::uint64_t kBaud = 115200;
  // Start, eight data bits and a stop bit at kBaud.
  static constexpr Picos kFrame = (10 * kPicosPerSecond + kBaud / 2) / kBaud;

  SerialInput(Scheduler& clock, Usart& usart)
      : clock_(clock), usart_(usart), events_(clock, s_.on_wire, [this](char c) { arrived(c); }) {}

  // Sends `bytes` after those already waiting.
  void type(std::string_view bytes);
  // Bytes not yet at the receiver.
  std::size_t waiting() const { return s_.queue.size() + s_.on_wire.size(); }
  // When the last byte typed so far reaches the receiver (now, when none waits).
  Picos done_at() const;

  struct ModelState {
    std::deque<char> queue;          // typed, not yet sent
    std::vector<Due<char>> on_wire;  // the byte being sent, due at the receiver at the end of its frame
  };
  const ModelState& model_state() const { return s_; }

 private:
  void send_next();
  void arrived(char c);

  Scheduler& clock_;
  Usart& usart_;
  ModelState s_;
  DueEvents<char> events_;
};

}  // namespace sim
