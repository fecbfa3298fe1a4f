/*
 * Turns a header and a list of named byte sections into one checksummed image and back. encode()
 * and decode() mirror each other: mark, format, header length, header, header CRC, section count,
 * then for each section its name length, name, data length, data and CRC. A change on one side
 * needs the same change on the other. write_file() and read_file() add the disk access, and
 * failures come back as text in the caller's error string.
 */
#include "kernel/snapshot.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kernel/state_io.h"
#include "kernel/text_out.h"

namespace sim {

namespace {

constexpr char kMagic[8] = {'B', 'S', 'I', 'M', 'S', 'N', 'A', 'P'};

// Entry i is what byte i becomes after eight steps of the bit-by-bit CRC with the reflected
// polynomial, so crc32() can take a whole byte at once. For i = 128, seven plain shifts leave 1
// and the eighth step gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

// One field list serves both directions: encode() passes an empty StateIo to collect bytes,
// decode() one laid over the file's header. The order here is therefore the order in the file.
void header_io(StateIo& io, SnapshotHeader& h) { io(h.layout, h.image_hash, h.config_hash, h.time, h.instructions); }

// Reads the file front to back; every read is checked against what is left.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool take(void* out, std::size_t n) {
    // Comparing with what is left, instead of adding n to pos_, keeps a huge n from wrapping
    // round. pos_ never passes the size, so the subtraction cannot wrap either.
    if (n > b_.size() - pos_) return false;
    std::memcpy(out, b_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  // An empty span means either n = 0 or too few bytes, so decode() compares each length with
  // left() before calling.
  std::span<const std::uint8_t> span(std::size_t n) {
    if (n > b_.size() - pos_) return {};
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::size_t left() const { return b_.size() - pos_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Copies the value's bytes as they lie in memory, so the file has the host's byte order; take()
// reads them back the same way.
template <class T>
void append(std::vector<std::uint8_t>& out, T v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

}  // namespace

// The two inversions cancel between chained calls: passing the CRC of a as crc with the bytes of b
// gives the CRC of a followed by b.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  crc = ~crc;
  for (std::uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t h) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

void Snapshot::put(std::string name, std::vector<std::uint8_t> bytes) {
  for (auto& [n, b] : sections_)
    if (n == name) {
      // Replacing in place keeps names unique, which decode() insists on, and keeps the section's
      // position in the file.
      b = std::move(bytes);
      return;
    }
  sections_.emplace_back(std::move(name), std::move(bytes));
}

const std::vector<std::uint8_t>* Snapshot::get(std::string_view name) const {
  for (const auto& [n, b] : sections_)
    if (n == name) return &b;
  return nullptr;
}

std::size_t Snapshot::state_bytes() const {
  std::size_t n = 0;
  for (const auto& [name, b] : sections_) n += b.size();
  return n;
}

std::vector<std::uint8_t> Snapshot::encode() const {
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  append(out, SnapshotHeader::kFormat);
  StateIo h;
  SnapshotHeader copy = header;
  header_io(h, copy);
  append(out, static_cast<std::uint32_t>(h.bytes().size()));
  out.insert(out.end(), h.bytes().begin(), h.bytes().end());
  append(out, crc32(h.bytes()));
  append(out, static_cast<std::uint32_t>(sections_.size()));
  for (const auto& [name, bytes] : sections_) {
    append(out, static_cast<std::uint16_t>(name.size()));
    const std::size_t name_at = out.size();
    out.insert(out.end(), name.begin(), name.end());
    append(out, static_cast<std::uint64_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    // The CRC runs over the name and then the data, so a damaged name is caught as well.
    std::uint32_t crc = crc32(std::span(out).subspan(name_at, name.size()));
    append(out, crc32(bytes, crc));
  }
  return out;
}

std::optional<Snapshot> Snapshot::decode(std::span<const std::uint8_t> file, std::string* error) {
  const auto fail = [&](std::string why) -> std::optional<Snapshot> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  Reader r(file);
  char magic[sizeof kMagic];
  if (!r.take(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0)
    return fail("not a board snapshot (no BSIMSNAP mark at its start)");
  std::uint32_t format = 0;
  if (!r.take(&format, sizeof format)) return fail("the snapshot ends inside its header");
  if (format != SnapshotHeader::kFormat)
    return fail("the snapshot is of format " + std::to_string(format) + ", this simulator reads format " +
                std::to_string(SnapshotHeader::kFormat));
  std::uint32_t header_len = 0, header_crc = 0;
  if (!r.take(&header_len, sizeof header_len) || header_len > r.left())
    return fail("the snapshot ends inside its header");
  const auto header_bytes = r.span(header_len);
  if (!r.take(&header_crc, sizeof header_crc)) return fail("the snapshot ends inside its header");
  if (crc32(header_bytes) != header_crc) return fail("the snapshot's header is damaged (CRC mismatch)");
  Snapshot s;
  StateIo h(header_bytes);
  header_io(h, s.header);
  if (!h.ok() || !h.at_end())
    return fail("the snapshot's header is damaged (" + (h.ok() ? "extra bytes" : h.error()) + ")");
  std::uint32_t count = 0;
  if (!r.take(&count, sizeof count)) return fail("the snapshot ends before its sections");
  // count is not used to reserve memory: an absurd value just fails at the first section that is
  // not there.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t name_len = 0;
    if (!r.take(&name_len, sizeof name_len) || name_len > r.left())
      return fail("the snapshot ends inside section " + std::to_string(i + 1));
    const auto name_bytes = r.span(name_len);
    const std::string name(name_bytes.begin(), name_bytes.end());
    std::uint64_t len = 0;
    if (!r.take(&len, sizeof len) || len > r.left())
      return fail("the snapshot ends inside section '" + terminal_text(name) + "'");
    const auto bytes = r.span(static_cast<std::size_t>(len));
    std::uint32_t crc = 0;
    // The name comes from the file, so terminal_text() escapes control characters before it
    // reaches a message.
    if (!r.take(&crc, sizeof crc)) return fail("the snapshot ends inside section '" + terminal_text(name) + "'");
    if (crc32(bytes, crc32(name_bytes)) != crc)
      return fail("section '" + terminal_text(name) + "' of the snapshot is damaged (CRC mismatch)");
    if (s.get(name)) return fail("the snapshot has section '" + terminal_text(name) + "' twice");
    s.sections_.emplace_back(name, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  if (r.left() != 0) return fail("the snapshot has " + std::to_string(r.left()) + " byte(s) after its last section");
  return s;
}

bool Snapshot::write_file(const std::string& path, std::string* error) const {
  const auto bytes = encode();
  if (write_bytes_file(path, bytes.data(), bytes.size(), error)) return true;
  if (error) *error = "snapshot: " + *error;
  return false;
}

std::optional<Snapshot> Snapshot::read_file(const std::string& path, std::string* error, std::size_t max_bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = "cannot read snapshot " + path;
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  char buf[65536];
  // The last block is usually short: read() then fails but gcount() is positive, and the next
  // round yields 0 and ends the loop.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + f.gcount());
    if (bytes.size() > max_bytes) {
      if (error) *error = path + ": not a board snapshot (larger than " + std::to_string(max_bytes >> 20) + " MB)";
      return std::nullopt;
    }
  }
  std::string why;
  auto s = decode(bytes, &why);
  if (!s && error) *error = path + ": " + why;
  return s;
}

}  // namespace sim
