// libFuzzer target: the snapshot reader. Odd first byte: the rest as a whole file, which is
// refused with a reason or decoded and then restored or refused with a reason. Even first byte:
// one section of a good snapshot (the byte picks which) replaced by the rest, so that every
// model's reading of its own bytes meets damage the file's CRCs would otherwise stop. Each run
// first puts the board back from the good snapshot: a refused restore must leave it restorable.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "board/board.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sim::Board board;
  static const sim::Snapshot good = board.save();
  if (size == 0) return 0;
  std::string error;
  if (!board.restore(good, &error)) std::abort();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    const auto file = sim::Snapshot::decode(rest, &error);
    if (!file) {
      if (error.empty()) std::abort();  // a refusal always says why
      return 0;
    }
    error.clear();
    if (!board.restore(*file, &error) && error.empty()) std::abort();
    return 0;
  }
  const auto& sections = good.sections();
  const std::size_t which = (data[0] >> 1) % sections.size();
  sim::Snapshot damaged;
  damaged.header = good.header;
  for (std::size_t i = 0; i < sections.size(); ++i)
    damaged.put(sections[i].first,
                i == which ? std::vector<std::uint8_t>(rest.begin(), rest.end()) : sections[i].second);
  // Through the file's bytes: what is written reads back the same.
  const auto again = sim::Snapshot::decode(damaged.encode(), &error);
  if (!again || again->sections() != damaged.sections()) std::abort();
  error.clear();
  if (!board.restore(*again, &error) && error.empty()) std::abort();
  return 0;
}
