// Input files read whole, each kind bounded by a size that fits it: a device such as /dev/zero,
// a folder or a runaway file is refused with a reason before it can fill the memory.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// What a file is to the reader, for messages, and the most it may hold.
struct InputKind {
  std::string_view name;  // "scenario file"
  std::size_t max_bytes;
};

// The bytes of `path`, or nullopt with `error` set to why not: it cannot be opened or read, it is
// a folder, or it holds more than `kind.max_bytes` ("is larger than 1 MiB, the most a scenario
// file may hold"). The path itself is left for the caller to put in front. A FIFO with no writer
// reads as empty instead of waiting for one.
std::optional<std::string> read_input_file(const std::string& path, const InputKind& kind, std::string* error);

// A size as messages give it: "1 MiB", "512 KiB", "100 bytes".
std::string format_bytes(std::size_t n);

// Calls `line(text, number)` for each line of `text` (numbered from 1), without its end of line,
// until it returns false; no copy of the text is made.
template <class PerLine>
void for_each_line(std::string_view text, PerLine&& line) {
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view one = text.substr(0, end);
    if (!line(one, ++number)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Appends the blank-separated words of `line` to `words`.
void split_words(std::string_view line, std::vector<std::string_view>& words);

// `text` as lines of blank-separated words, '#' starting a comment: calls `line(words, number)`
// for each line with a word, which returns "" to go on or why the line is refused. Returns "",
// or "line N: why" for the line refused (the last one read).
template <class PerLine>
std::string for_each_line_of_words(std::string_view text, PerLine&& line) {
  std::vector<std::string_view> words;
  std::string refused;
  for_each_line(text, [&](std::string_view one, std::size_t number) {
    words.clear();
    split_words(one.substr(0, one.find('#')), words);
    if (words.empty()) return true;
    const std::string why = line(static_cast<const std::vector<std::string_view>&>(words), number);
    if (why.empty()) return true;
    refused = "line " + std::to_string(number) + ": " + why;
    return false;
  });
  return refused;
}

}  // namespace sim
