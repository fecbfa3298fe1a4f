// The remote protocol's framing: checksums, escapes, the reader's handling of bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdb/rsp.h"

namespace {

using sim::gdb::Incoming;
using Kind = Incoming::Kind;

// Each expected checksum can be checked from the bytes as sent, not from the payload: OK gives
// 0x4F + 0x4B = 0x9A, and a#b goes out as 0x61 + 0x7D + 0x03 + 0x62 = 0x143, which keeps only 43.
TEST(RspFrame, ChecksumAndEscapes) {
  struct Case {
    // The last framed literal is split after \x03 because a hex escape in C++ takes in every hex
    // digit that follows, and b is one.
    std::string payload, framed;
  };
  // Checksums worked out by hand: the sum of the bytes sent between '$' and '#', modulo 256.
  const Case cases[] = {
      {"", "$#00"},
      {"OK", "$OK#9a"},
      {"S05", "$S05#b8"},
      {"}", "$}]#da"},     // '}' -> "}]" (0x7d ^ 0x20 = 0x5d)
      {"#", "$}\x03#80"},  // 0x23 ^ 0x20 = 0x03; 0x7d + 0x03
      {"$", "$}\x04#81"},
      {"*", "$}\x0a#87"},  // run-length marker escaped too
      {"a#b",
       "$a}\x03"
       "b#43"},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::gdb::frame(c.payload), c.framed) << "payload '" << c.payload << "'";
}

TEST(RspHex, EncodeDecodeAndRejects) {
  // The explicit length 3 is needed: the bytes start with a NUL, which would otherwise end the
  // string at once.
  EXPECT_EQ(sim::gdb::to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(sim::gdb::from_hex("007FfF"), std::string("\x00\x7f\xff", 3));
  // A byte needs two digits, so an odd count is refused as firmly as a digit that is not hex.
  EXPECT_FALSE(sim::gdb::from_hex("0"));
  EXPECT_FALSE(sim::gdb::from_hex("0g"));
  // parse_hex() reads one number with its highest digit first, where from_hex() turns pairs of
  // digits into bytes in the order they come.
  EXPECT_EQ(sim::gdb::parse_hex("20000378"), 0x20000378u);
  EXPECT_EQ(sim::gdb::parse_hex("ffffffffffffffff"), ~0ull);
  EXPECT_FALSE(sim::gdb::parse_hex(""));
  EXPECT_FALSE(sim::gdb::parse_hex("1ffffffffffffffff")) << "17 digits overflow";
  EXPECT_FALSE(sim::gdb::parse_hex("12,4"));
}

TEST(RspBinary, UnescapeAndTrailingEscape) {
  // The byte after '}' is XORed with 0x20, so 0x03 becomes '#' and ']' (0x5D) becomes '}'.
  EXPECT_EQ(sim::gdb::unescape_binary("a}\x03"
                                      "b}]"),
            "a#b}");
  EXPECT_EQ(sim::gdb::unescape_binary(""), "");
  EXPECT_FALSE(sim::gdb::unescape_binary("ab}")) << "an escape with nothing after it";
}

// Drains the reader until next() has no event. That also happens in the middle of a packet, so
// callers check mid_packet() or the event count as well.
std::vector<Incoming> read_all(sim::gdb::PacketReader& r) {
  std::vector<Incoming> out;
  while (auto in = r.next()) out.push_back(*in);
  return out;
}

TEST(RspReader, StreamsToEvents) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Incoming> expected;
  };
  const Case cases[] = {
      {"one packet", "$OK#9a", {{Kind::Packet, "OK"}}},
      {"ack then packet", "+$g#67", {{Kind::Ack, ""}, {Kind::Packet, "g"}}},
      {"nack", "-", {{Kind::Nack, ""}}},
      {"interrupt outside a packet", "\x03", {{Kind::Interrupt, ""}}},
      {"wrong checksum", "$g#68", {{Kind::BadChecksum, ""}}},
      {"checksum not hex", "$g#6z", {{Kind::BadChecksum, ""}}},
      {"upper-case checksum digits", "$OK#9A", {{Kind::Packet, "OK"}}},
      {"a packet cut by a new start", "$m0,4$g#67", {{Kind::BadChecksum, ""}, {Kind::Packet, "g"}}},
      {"0x03 inside a packet is data", "$\x03#03", {{Kind::Packet, "\x03"}}},
      {"escaped bytes stay escaped", "$X0,1:}\x03#9f", {{Kind::Packet, "X0,1:}\x03"}}},
      {"junk before a packet", "hi$?#3f", {{Kind::Packet, "?"}}},
  };
  for (const auto& c : cases) {
    sim::gdb::PacketReader r;
    r.feed(c.bytes);
    const auto got = read_all(r);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.expected[i].kind) << c.name << " event " << i;
      EXPECT_EQ(got[i].payload, c.expected[i].payload) << c.name << " event " << i;
    }
    // Every stream here ends on a complete event, so even a bad checksum must leave the reader
    // outside a packet.
    EXPECT_FALSE(r.mid_packet()) << c.name;
  }
}

TEST(RspReader, JunkIsCounted) {
  sim::gdb::PacketReader r;
  r.feed("hello");
  EXPECT_TRUE(read_all(r).empty());
  // Bytes outside a packet give no event; the count is the one trace they leave.
  EXPECT_EQ(r.skipped(), 5u);
}

TEST(RspReader, PacketSplitAcrossReadsAndMidPacket) {
  sim::gdb::PacketReader r;
  r.feed("$O");
  EXPECT_TRUE(r.mid_packet());
  EXPECT_FALSE(r.next());
  r.feed("K#9");
  EXPECT_TRUE(r.mid_packet()) << "still waiting for the second checksum digit";
  r.feed("a");
  const auto in = r.next();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, Kind::Packet);
  EXPECT_EQ(in->payload, "OK");
  EXPECT_FALSE(r.mid_packet());
}

TEST(RspReader, OverlongPacketIsRefusedAndTheNextOneStillReads) {
  sim::gdb::PacketReader r(4);
  // The limit is 4 payload bytes. Both checksums are right (0x31 + 0x32 + 0x33 + 0x34 = 0xCA, and
  // 0x35 more makes 0xFF), so the first packet is refused for its length alone and the second
  // shows that exactly 4 still fit.
  r.feed("$12345#ff$1234#ca");
  const auto got = read_all(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::TooLong);
  EXPECT_EQ(got[1].kind, Kind::Packet);
  EXPECT_EQ(got[1].payload, "1234");
}

}  // namespace
