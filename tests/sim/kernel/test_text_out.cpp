// The text the simulator writes for other programs: JSON strings and XML text that parse back
// to what was meant, and file writes that fail loudly.
#include <gtest/gtest.h>

#include "case_name.h"
#include "kernel/text_out.h"

namespace {

struct Escape {
  const char* what;
  const char* in;
  const char* json;
  const char* xml;
};

void PrintTo(const Escape& c, std::ostream* os) { *os << c.what; }

class TextOut : public ::testing::TestWithParam<Escape> {};

TEST_P(TextOut, EscapesWhatTheFormatReserves) {
  EXPECT_EQ(sim::json_string(GetParam().in), GetParam().json);
  EXPECT_EQ(sim::xml_text(GetParam().in), GetParam().xml);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextOut,
    ::testing::Values(Escape{"plain", "Data sent!", "\"Data sent!\"", "Data sent!"},
                      Escape{"quotes", "a \"b\" \\ c", "\"a \\\"b\\\" \\\\ c\"", "a &quot;b&quot; \\ c"},
                      Escape{"markup", "<n & 'm'>", "\"<n & 'm'>\"", "&lt;n &amp; &apos;m&apos;&gt;"},
                      Escape{"controls", "x\r\n\ty\x01", "\"x\\u000d\\u000a\\u0009y\\u0001\"", "x?\n\ty?"}),
    test_names::ByPrint{});

TEST(TextOutFile, AFileThatCannotBeWrittenIsAnError) {
  std::string error;
  EXPECT_FALSE(sim::write_text_file("/dev/full", "some text", &error));
  EXPECT_EQ(error, "cannot write /dev/full");
  EXPECT_FALSE(sim::write_text_file("/nonexistent-dir/x.json", "{}", &error));
  EXPECT_EQ(error, "cannot write /nonexistent-dir/x.json");
}

}  // namespace
