// The framing of GDB's remote serial protocol: packets "$payload#cc" with a two-digit
// checksum, answered "+" (received) or "-" (send again), and the interrupt byte 0x03 outside
// any packet. Payload encodings used by several packets (hex, the binary escape) are here too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace sim::gdb {

// Sum of the bytes modulo 256.
std::uint8_t checksum(std::string_view payload);
// "$payload#cc", with '$', '#', '}' and '*' escaped as '}' followed by the byte XOR 0x20.
std::string frame(std::string_view payload);

std::string to_hex(std::string_view bytes);
// nullopt on an odd length or a character that is not a hex digit.
std::optional<std::string> from_hex(std::string_view hex);
// A number in hex (as in addresses and lengths); nullopt when empty, not hex, or too long.
std::optional<std::uint64_t> parse_hex(std::string_view hex);
// Removes the escape of binary data ("}" then the byte XOR 0x20); nullopt on a trailing '}'.
std::optional<std::string> unescape_binary(std::string_view data);

struct Incoming {
  enum class Kind {
    Packet,       // a packet with a good checksum: `payload` is what lay between '$' and '#'
    Interrupt,    // 0x03 outside a packet
    Ack,          // '+'
    Nack,         // '-': the last packet must be sent again
    BadChecksum,  // a packet whose checksum does not match (or is not hex): answer '-'
    TooLong,      // a packet longer than the limit, dropped
  };
  Kind kind;
  std::string payload;
};

// Splits the byte stream from the debugger into packets and single-byte signals. Bytes outside
// a packet that mean nothing are skipped and counted.
class PacketReader {
 public:
  explicit PacketReader(std::size_t max_payload = 16384) : max_payload_(max_payload) {}

  void feed(std::string_view bytes);
  std::optional<Incoming> next();

  // A packet has started and not ended (a client that leaves now leaves mid-packet).
  bool mid_packet() const { return state_ != State::Idle; }
  std::size_t skipped() const { return skipped_; }

 private:
  enum class State { Idle, Payload, Check1, Check2 };
  void push(Incoming::Kind kind, std::string payload = {});

  std::size_t max_payload_;
  State state_ = State::Idle;
  std::string payload_;
  bool overflow_ = false;
  char check1_ = 0;
  std::size_t skipped_ = 0;
  std::deque<Incoming> out_;
};

}  // namespace sim::gdb
