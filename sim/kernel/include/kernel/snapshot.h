// A saved board as a file: a header that says what it was saved from, then named sections
// (one per model or group of models) each with its length and a CRC-32, so that a damaged
// file, one of another format, another simulator build or another image is refused with the
// reason by name instead of being restored in part.
//
//   "BSIMSNAP" | format u32 | header length u32 | header | header CRC u32
//   | section count u32 | per section: name length u16, name, length u64, bytes, CRC u32 of name and bytes
//
// The header holds the simulator's state layout (a build that keeps its models' state
// differently cannot read the sections), the hashes of the image and of the board's
// configuration, and the board's time and instruction count when it was saved.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/sim_time.h"

namespace sim {

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
// FNV-1a, 64 bits: the hashes of an image and of a configuration.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t h = 0xcbf29ce484222325ull);
inline std::uint64_t fnv1a(std::string_view s, std::uint64_t h = 0xcbf29ce484222325ull) {
  return fnv1a(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), h);
}

struct SnapshotHeader {
  static constexpr std::uint32_t kFormat = 1;
  std::string layout;  // the simulator's state layout (Board::state_layout())
  std::uint64_t image_hash = 0;
  std::uint64_t config_hash = 0;
  Picos time = 0;
  std::uint64_t instructions = 0;
};

class Snapshot {
 public:
  // A file is at most this long: a board's state is well under a megabyte.
  static constexpr std::size_t kMaxFileBytes = 64u << 20;

  SnapshotHeader header;

  void put(std::string name, std::vector<std::uint8_t> bytes);
  const std::vector<std::uint8_t>* get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& sections() const { return sections_; }
  // The bytes of the sections together (what the state costs, without the file's framing).
  std::size_t state_bytes() const;

  std::vector<std::uint8_t> encode() const;
  // The file's bytes back; nullopt with the reason for a damaged or foreign file.
  static std::optional<Snapshot> decode(std::span<const std::uint8_t> file, std::string* error);
  bool write_file(const std::string& path, std::string* error) const;
  // A fleet's file holds every node's board: it may be `max_bytes` long.
  static std::optional<Snapshot> read_file(const std::string& path, std::string* error,
                                           std::size_t max_bytes = kMaxFileBytes);

 private:
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sections_;
};

}  // namespace sim
