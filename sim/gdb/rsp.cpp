/*
 * Translates between the bytes of GDB's remote protocol and the payloads they carry, with the hex
 * and escape codings used inside them. Received bytes go through a state machine whose state
 * outlives each call, so a packet may arrive in pieces; what it recognises is queued and taken out
 * with next(). Acknowledging and resending are left to the caller.
 */
#include "gdb/rsp.h"

namespace sim::gdb {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::uint8_t checksum(std::string_view payload) {
  unsigned sum = 0;
  for (unsigned char c : payload) sum += c;
  return static_cast<std::uint8_t>(sum);
}

// Escapes first and sums afterwards, because the checksum covers the bytes as sent: '}' (0x7D)
// goes out as 0x7D 0x5D. '*' is escaped too, as GDB would otherwise read it as run-length coding.
// "OK" sums to 0x4F + 0x4B = 0x9A and becomes $OK#9a.
std::string frame(std::string_view payload) {
  std::string body;
  body.reserve(payload.size() + 8);
  for (char c : payload) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      body.push_back('}');
      body.push_back(static_cast<char>(c ^ 0x20));
    } else {
      body.push_back(c);
    }
  }
  const std::uint8_t sum = checksum(body);
  return "$" + body + "#" + kDigits[sum >> 4] + kDigits[sum & 0xF];
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// An odd length or one bad digit refuses the whole string; empty input gives an empty string.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view hex) {
  // Sixteen digits fill the 64 bits exactly, so the shift loses nothing; an empty field is refused
  // and not read as 0.
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : hex) {
    const int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return v;
}

std::optional<std::string> unescape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '}') {
      out.push_back(data[i]);
      continue;
    }
    if (++i == data.size()) return std::nullopt;
    out.push_back(static_cast<char>(data[i] ^ 0x20));
  }
  return out;
}

void PacketReader::push(Incoming::Kind kind, std::string payload) { out_.push_back({kind, std::move(payload)}); }

void PacketReader::feed(std::string_view bytes) {
  for (char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Payload;
          payload_.clear();
          overflow_ = false;
        } else if (c == '\x03') {
          push(Incoming::Kind::Interrupt);
        } else if (c == '+') {
          push(Incoming::Kind::Ack);
        } else if (c == '-') {
          push(Incoming::Kind::Nack);
        } else {
          ++skipped_;
        }
        break;
      case State::Payload:
        if (c == '#') {
          state_ = State::Check1;
        } else if (c == '$') {
          // A new start inside a packet: the earlier one was cut off.
          push(Incoming::Kind::BadChecksum);
          payload_.clear();
          overflow_ = false;
        } else if (payload_.size() < max_payload_) {
          payload_.push_back(c);
        } else {
          // The excess is dropped but still read up to '#', so that the tail of a long packet is
          // not taken for new input.
          overflow_ = true;
        }
        break;
      case State::Check1:
        check1_ = c;
        state_ = State::Check2;
        break;
      case State::Check2: {
        state_ = State::Idle;
        const int hi = hex_value(check1_), lo = hex_value(c);
        // Tested before the checksum, which means nothing for a payload that was cut short.
        if (overflow_)
          push(Incoming::Kind::TooLong);
        else if (hi < 0 || lo < 0 || checksum(payload_) != (hi << 4 | lo))
          push(Incoming::Kind::BadChecksum);
        else
          push(Incoming::Kind::Packet, std::move(payload_));
        payload_.clear();
        break;
      }
    }
  }
}

std::optional<Incoming> PacketReader::next() {
  if (out_.empty()) return std::nullopt;
  Incoming in = std::move(out_.front());
  out_.pop_front();
  return in;
}

}  // namespace sim::gdb
