// The text the simulator writes for other programs: JSON strings and XML text that parse back
// to what was meant, and file writes that fail loudly.
#include <gtest/gtest.h>

#include "case_name.h"
#include "kernel/text_out.h"

namespace {

// One input and its expected form in each of the three sinks; a character that is harmless in one
// may need replacing in another.
struct Escape {
  const char* what;
  std::string in;
  std::string json;
  // Markup characters become entities. Tab and newline stay, while the other controls below 0x20
  // and U+FFFF, which XML 1.0 cannot hold even as references, turn into a question mark.
  std::string xml;
  std::string terminal;
};

void PrintTo(const Escape& c, std::ostream* os) { *os << c.what; }

class TextOut : public ::testing::TestWithParam<Escape> {};

TEST_P(TextOut, EscapesWhatEachSinkCannotCarry) {
  EXPECT_EQ(sim::json_string(GetParam().in), GetParam().json);
  EXPECT_EQ(sim::xml_text(GetParam().in), GetParam().xml);
  EXPECT_EQ(sim::terminal_text(GetParam().in), GetParam().terminal);
}

using namespace std::string_literals;  // for the cases with a NUL

// Some literals are split because a hex escape takes in every hex digit after it: "\xb0" followed
// directly by C would be read as one number. In the overlong and surrogate case each of the five
// bytes is replaced by itself, so five replacements are expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextOut,
    ::testing::Values(
        Escape{"plain", "Data sent!", "\"Data sent!\"", "Data sent!", "Data sent!"},
        Escape{"quotes", "a \"b\" \\ c", "\"a \\\"b\\\" \\\\ c\"", "a &quot;b&quot; \\ c", "a \"b\" \\ c"},
        Escape{"markup", "<n & 'm'>", "\"<n & 'm'>\"", "&lt;n &amp; &apos;m&apos;&gt;", "<n & 'm'>"},
        Escape{"controls", "x\r\n\ty\x01", "\"x\\u000d\\u000a\\u0009y\\u0001\"", "x?\n\ty?", "x\\r\\n\ty\\x01"},
        Escape{"a NUL inside", "a\0b"s, "\"a\\u0000b\"", "a?b", "a\\x00b"},
        Escape{"terminal escapes", "\x1b[2K\x7f", "\"\\u001b[2K\x7f\"", "?[2K\x7f", "\\x1b[2K\\x7f"},
        Escape{"valid UTF-8 kept",
               "23\xc2\xb0"
               "C \xe2\x82\xac \xf0\x9f\x8c\xa1",
               "\"23\xc2\xb0"
               "C \xe2\x82\xac \xf0\x9f\x8c\xa1\"",
               "23\xc2\xb0"
               "C \xe2\x82\xac \xf0\x9f\x8c\xa1",
               "23\xc2\xb0"
               "C \xe2\x82\xac \xf0\x9f\x8c\xa1"},
        Escape{"bytes that are not UTF-8",
               "a\xff"
               "b\xc3",
               "\"a\\ufffdb\\ufffd\"",
               "a\xef\xbf\xbd"
               "b\xef\xbf\xbd",
               "a\\xffb\\xc3"},
        Escape{"overlong form and a surrogate", "\xc0\xaf\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"",
               "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\\xc0\\xaf\\xed\\xa0\\x80"},
        Escape{"C1 control and a noncharacter",
               "\xc2\x9b"
               "1m \xef\xbf\xbf",
               "\"\xc2\x9b"
               "1m \xef\xbf\xbf\"",
               "\xc2\x9b"
               "1m ?",
               "\\u009b1m \xef\xbf\xbf"}),
    test_names::ByPrint{});

TEST(TextOutFile, AFileThatCannotBeWrittenIsAnError) {
  std::string error;
  // /dev/full opens normally and refuses the data, so a short text may fail only when its buffer
  // is flushed; the second path already fails at the open.
  EXPECT_FALSE(sim::write_text_file("/dev/full", "some text", &error));
  EXPECT_EQ(error, "cannot write /dev/full: No space left on device");
  EXPECT_FALSE(sim::write_text_file("/nonexistent-dir/x.json", "{}", &error));
  EXPECT_EQ(error, "cannot write /nonexistent-dir/x.json: No such file or directory");
}

// A stream fails long after the write that failed; the file keeps that write's reason.
TEST(TextOutFile, AnOutFileKeepsTheReasonOfItsFirstFailedWrite) {
  sim::OutFile full("/dev/full");
  ASSERT_TRUE(full) << "it opens";
  EXPECT_EQ(full.reason(), "");
  // 100000 lines of 16 bytes are about 1.6 MB, so the stream must hand data to the device during
  // the loop and meet the error there.
  for (int i = 0; i < 100000; ++i) full << "a line of a log\n";  // past any buffer
  EXPECT_FALSE(full);
  // The reason starts with a colon so that it can be appended to a message, and it is empty as
  // long as nothing has failed.
  EXPECT_EQ(full.reason(), ": No space left on device");

  // A failed open counts as the first failure and leaves its reason in the same way.
  sim::OutFile missing("/nonexistent-dir/x.log");
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.reason(), ": No such file or directory");

  sim::OutFile fine(::testing::TempDir() + "out_file_test.log");
  fine << "text\n";
  // Closing flushes the buffered text, so the state is checked only after it.
  fine.close();
  EXPECT_TRUE(fine);
  EXPECT_EQ(fine.reason(), "");
}

}  // namespace
