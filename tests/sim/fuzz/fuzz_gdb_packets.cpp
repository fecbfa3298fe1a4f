// libFuzzer target: any bytes from a debugger, fed to the GDB packet reader in pieces whose
// sizes the input chooses. The reader's answer does not depend on how the bytes were cut; no
// packet passes the limit; every packet framed by the server's own framing reads back as what
// was framed; and the payload encodings read back what they wrote.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gdb/rsp.h"

namespace {

constexpr std::size_t kLimit = 256;

std::vector<sim::gdb::Incoming> read_all(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  sim::gdb::PacketReader reader(kLimit);
  std::vector<sim::gdb::Incoming> out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    const std::size_t n = std::min(cut, bytes.size() - at);
    reader.feed(bytes.substr(at, n));
    at += n;
    while (auto in = reader.next()) out.push_back(std::move(*in));
  }
  reader.feed(bytes.substr(at));
  while (auto in = reader.next()) out.push_back(std::move(*in));
  return out;
}

bool same(const std::vector<sim::gdb::Incoming>& a, const std::vector<sim::gdb::Incoming>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].payload != b[i].payload) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first bytes choose where the rest is cut (0 ends the list).
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  while (at < size && at < 16 && data[at] != 0) cuts.push_back(data[at++]);
  if (at < size) ++at;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + at, size - at);

  const auto whole = read_all(bytes, {});
  if (!same(read_all(bytes, cuts), whole)) std::abort();
  for (const auto& in : whole) {
    if (in.payload.size() > kLimit) std::abort();
    if (in.kind != sim::gdb::Incoming::Kind::Packet && !in.payload.empty()) std::abort();
  }

  // The server's framing of any payload reads back as that payload's escaped form.
  const std::string payload(bytes.substr(0, std::min<std::size_t>(bytes.size(), kLimit / 2)));
  const std::string framed = sim::gdb::frame(payload);
  const auto back = read_all(framed, cuts);
  if (back.size() != 1 || back[0].kind != sim::gdb::Incoming::Kind::Packet) std::abort();
  const auto unescaped = sim::gdb::unescape_binary(back[0].payload);
  if (!unescaped || *unescaped != payload) std::abort();

  // Hex both ways, and numbers that never pass 64 bits.
  const auto hex = sim::gdb::from_hex(sim::gdb::to_hex(payload));
  if (!hex || *hex != payload) std::abort();
  const std::string_view digits = bytes.substr(0, std::min<std::size_t>(bytes.size(), 20));
  if (sim::gdb::parse_hex(digits) && digits.size() > 16) std::abort();  // refused, not wrapped
  (void)sim::gdb::from_hex(bytes);
  (void)sim::gdb::unescape_binary(bytes);
  return 0;
}
