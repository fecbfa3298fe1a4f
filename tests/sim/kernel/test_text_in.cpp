// Input files read whole up to the bound of their kind: a file at the bound is read, one byte
// more is refused, and so are folders and devices that never end; a FIFO with no writer does not
// hold the reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "kernel/text_in.h"

namespace {

namespace fs = std::filesystem;

// The name and the bound both appear in the refusal texts below, the 4096 bytes as "4 KiB".
constexpr sim::InputKind kKind{"test file", 4096};

fs::path scratch(const std::string& name) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("text-in-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir / name;
}

fs::path file_of(const std::string& name, const std::string& bytes) {
  const fs::path p = scratch(name);
  // Binary mode leaves the bytes as given. The stream is a temporary, so it is flushed and closed
  // at the end of this statement, before a caller can read the file.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

TEST(TextIn, AFileUpToTheBoundIsReadWholeWithEveryByte) {
  // Exactly the bound, which must still pass. The NUL would cut the text short if it were handled
  // as a C string, and 0xFF would suffer from any decoding.
  std::string bytes(kKind.max_bytes, 'x');
  bytes[0] = '\0';
  bytes[100] = '\xff';
  std::string error;
  const auto text = sim::read_input_file(file_of("full", bytes), kKind, &error);
  ASSERT_TRUE(text) << error;
  EXPECT_EQ(*text, bytes);
  // An empty file is a success that holds an empty string, unlike the empty optional of a refusal.
  const auto empty = sim::read_input_file(file_of("empty", ""), kKind, &error);
  ASSERT_TRUE(empty) << error;
  EXPECT_EQ(*empty, "");
}

// The text in says is compared whole, so a change of wording in the reader has to be made here
// too.
struct Refused {
  const char* what;
  std::string path;
  std::string says;
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.what; }

class TextInRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(TextInRefuses, WithTheReason) {
  std::string error;
  EXPECT_FALSE(sim::read_input_file(GetParam().path, kKind, &error));
  EXPECT_EQ(error, GetParam().says);
}

std::vector<Refused> refusals() {
  // The list is built before any test body runs, so the oversized file is written here. The device
  // has no length to ask for in advance, so its excess can only be noticed while reading. A folder
  // can be opened for reading on Linux, which is why it needs a reason of its own.
  return {
      {"one byte past the bound", file_of("over", std::string(kKind.max_bytes + 1, 'x')).string(),
       "is larger than 4 KiB, the most a test file may hold"},
      {"a device that never ends", "/dev/zero", "is larger than 4 KiB, the most a test file may hold"},
      {"a folder", fs::temp_directory_path().string(), "is a directory, not a test file"},
      {"a missing file", "/nonexistent-dir/x", "cannot open the file (No such file or directory)"},
  };
}
INSTANTIATE_TEST_SUITE_P(Cases, TextInRefuses, ::testing::ValuesIn(refusals()), test_names::ByPrint{});

// A plain blocking open of a FIFO waits until a writer appears, so a reader that did this would
// hang the test instead of failing it.
TEST(TextIn, AFifoWithNoWriterReadsAsEmpty) {
  const fs::path fifo = scratch("fifo");
  // mkfifo fails if the name exists, for instance left by an earlier process with the same id.
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string error;
  const auto text = sim::read_input_file(fifo, kKind, &error);
  ASSERT_TRUE(text) << error;
  EXPECT_EQ(*text, "");
}

TEST(TextIn, SizesAreGivenInTheirLargestWholeUnit) {
  EXPECT_EQ(sim::format_bytes(1u << 20), "1 MiB");
  EXPECT_EQ(sim::format_bytes(64u << 20), "64 MiB");
  // 1536 KiB is one and a half MiB, so it stays in KiB; likewise 1000 is no whole number of KiB
  // and is given in bytes.
  EXPECT_EQ(sim::format_bytes(1536u << 10), "1536 KiB");
  EXPECT_EQ(sim::format_bytes(1000), "1000 bytes");
  EXPECT_EQ(sim::format_bytes(1), "1 byte");
}

TEST(TextIn, LinesAreNumberedAndTheLastNeedsNoEnd) {
  std::vector<std::pair<std::string, std::size_t>> seen;
  // The empty second line is reported and counted, and "last" arrives although no newline follows
  // it.
  sim::for_each_line("a\n\nb c\nlast", [&](std::string_view line, std::size_t n) {
    seen.emplace_back(std::string(line), n);
    return true;
  });
  const std::vector<std::pair<std::string, std::size_t>> expected{{"a", 1}, {"", 2}, {"b c", 3}, {"last", 4}};
  EXPECT_EQ(seen, expected);
  std::size_t calls = 0;
  // The callback returns true for x (1 < 2) and false for y, so z is never delivered.
  sim::for_each_line("x\ny\nz\n", [&](std::string_view, std::size_t) { return ++calls < 2; });
  EXPECT_EQ(calls, 2u) << "false stops the walk";
}

TEST(TextIn, WordsOfEachLineSkipBlanksAndCommentsAndStopAtTheFirstRefusal) {
  std::vector<std::pair<std::vector<std::string>, std::size_t>> seen;
  const auto refused =
      sim::for_each_line_of_words("a b\t c\r\n# all comment\n\n  d # e f\nbad\nnever\n",
                                  [&](const std::vector<std::string_view>& words, std::size_t n) -> std::string {
                                    seen.emplace_back(std::vector<std::string>(words.begin(), words.end()), n);
                                    // Taking words[0] without a check relies on the callback being
                                    // called only for lines that have a word. A non-empty return
                                    // is the refusal, which ends the walk before "never" and comes
                                    // back with the line number in front.
                                    return words[0] == "bad" ? "refused" : "";
                                  });
  EXPECT_EQ(refused, "line 5: refused");
  const std::vector<std::pair<std::vector<std::string>, std::size_t>> expected{
      {{"a", "b", "c"}, 1}, {{"d"}, 4}, {{"bad"}, 5}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(sim::for_each_line_of_words("x\n", [](const auto&, std::size_t) { return std::string(); }), "");
}

}  // namespace
