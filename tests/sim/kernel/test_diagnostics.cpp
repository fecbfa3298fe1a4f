// Reports are filed by category: names on the command line, counts per category and source, and
// which categories make a plain run fail.
#include <gtest/gtest.h>

#include "case_name.h"
#include "kernel/diagnostics.h"

namespace sim::test {
namespace {

// What one category must satisfy: both spellings it is parsed from, and whether it counts as an
// error. For fault and info the two spellings are the same.
struct CategoryCase {
  const char* full;
  const char* short_name;
  Category category;
  bool error;
};

void PrintTo(const CategoryCase& c, std::ostream* os) { *os << c.full; }

class Categories : public ::testing::TestWithParam<CategoryCase> {};

TEST_P(Categories, ParseBothNamesAndPrintTheFullOne) {
  const auto& c = GetParam();
  // Both spellings lead to the same category, but only the full one is printed, so a short name
  // does not survive a round trip.
  EXPECT_EQ(parse_category(c.full), c.category);
  EXPECT_EQ(parse_category(c.short_name), c.category);
  EXPECT_EQ(category_name(c.category), c.full);
  EXPECT_EQ(is_error(c.category), c.error);
}

INSTANTIATE_TEST_SUITE_P(All, Categories,
                         ::testing::Values(CategoryCase{"guest-error", "guest", Category::GuestError, true},
                                           CategoryCase{"unimplemented", "unimp", Category::Unimplemented, false},
                                           CategoryCase{"out-of-datasheet", "datasheet", Category::OutOfDatasheet,
                                                        false},
                                           CategoryCase{"fault", "fault", Category::Fault, true},
                                           CategoryCase{"sim-error", "sim", Category::SimError, true},
                                           CategoryCase{"info", "info", Category::Info, false}),
                         test_names::ByPrint{});

// Matching is exact: a capital letter, a plural or an empty string gives no category and does not
// fall back to a default.
TEST(Categories, UnknownNamesAreRefused) {
  for (const char* bad : {"", "warning", "Guest", "guest-errors", "all"}) EXPECT_FALSE(parse_category(bad)) << bad;
}

TEST(Diagnostics, CountsPerCategoryAndSourceAndSendsEachReportToTheSink) {
  Scheduler clock;
  Diagnostics diag(clock);
  std::vector<Category> seen;
  diag.set_sink([&](const Report& r) { seen.push_back(r.category); });
  // The program counter comes from a callback, so a report can carry it without the diagnostics
  // knowing the CPU.
  diag.set_pc_source([] { return 0x0800'0123u; });
  diag.guest_error("SPI1", "a");
  diag.guest_error("USART2", "b");
  diag.out_of_datasheet("radio", "c");
  diag.info("board", "d");
  diag.fault("CPU", "e");
  EXPECT_EQ(diag.count(Category::GuestError), 2u);
  // The two guest errors come from different sources, so the count by source must be 1 where the
  // count by category is 2.
  EXPECT_EQ(diag.count_from("SPI1", Category::GuestError), 1u);
  EXPECT_EQ(diag.count_from("SPI1", Category::Fault), 0u);
  EXPECT_EQ(diag.count(Category::OutOfDatasheet), 1u);
  EXPECT_EQ(diag.errors(), 3u) << "two guest errors and a fault; info and data sheet matters are not errors";
  // The sink gets each report in the order made, including those that are not errors.
  EXPECT_EQ(seen, (std::vector<Category>{Category::GuestError, Category::GuestError, Category::OutOfDatasheet,
                                         Category::Info, Category::Fault}));
  EXPECT_EQ(diag.reports().back().pc, 0x0800'0123u);
  // Clearing resets the counts as well as the errors total, which is derived from the same
  // reports.
  diag.clear();
  EXPECT_EQ(diag.count(Category::GuestError), 0u);
  EXPECT_EQ(diag.errors(), 0u);
}

TEST(RepeatedReports, TheFirstFewAreShownTheRestCountedAndSummedPerSource) {
  Scheduler clock;
  Diagnostics diag(clock);
  // The last argument is how many are shown in full. Of the six reports made below, two are shown,
  // the third is shown with a note that the rest are only counted, and the last three only add to
  // the count. The reference must stay valid while further limiters are made, as it is used after
  // them.
  RepeatedReport& fast = diag.repeated("radio", "sck", Category::OutOfDatasheet, 2);
  RepeatedReport& mode = diag.repeated("radio", "mode", Category::OutOfDatasheet, 2);
  EXPECT_EQ(&fast, &diag.repeated("radio", "sck", Category::OutOfDatasheet, 2)) << "one limiter per kind";
  int made = 0;
  for (int i = 0; i < 6; ++i)
    fast.report_with([&] {
      ++made;
      return std::string("SCK too fast");
    });
  mode.report("mode 1");
  // The callback runs for the two full reports and the one with the note, and not for the other
  // three, so a flood costs no string building.
  EXPECT_EQ(made, 3) << "the text is made only for what is shown";
  EXPECT_EQ(fast.count(), 6u);
  EXPECT_EQ(fast.counted_only(), 3u);
  // Limits are kept per kind: the one report of mode is shown although sck has used up its own.
  ASSERT_EQ(diag.count_from("radio", Category::OutOfDatasheet), 4u)
      << "two shown, one saying the rest are counted, one of mode";
  // Index 2 is the third report of sck, the one that carries the note.
  EXPECT_NE(diag.reports()[2].message.find("counted, not reported"), std::string::npos);
  // Once-only reports, as the register blocks' warnings are, say nothing about the rest.
  RepeatedReport& once = diag.repeated("SPI1", "rxempty", Category::GuestError, 1, false);
  // With a limit of 1 and the note turned off, the first of the five is shown and four are counted
  // silently.
  for (int i = 0; i < 5; ++i) once.report("DR read with the RX FIFO empty");
  EXPECT_EQ(diag.count_from("SPI1", Category::GuestError), 1u);
  // Summaries are asked for explicitly and come as info, so they do not add to the errors. radio
  // is summed up with 3 and SPI1 with 4, in that order at the end of the list.
  diag.report_repeats();
  ASSERT_EQ(diag.count(Category::Info), 2u) << "one summary per source";
  EXPECT_EQ(diag.reports()[diag.reports().size() - 2].message, "3 further warnings were not reported one by one");
  EXPECT_EQ(diag.reports().back().source, "SPI1");
  EXPECT_EQ(diag.reports().back().message, "4 further warnings were not reported one by one");
}

}  // namespace
}  // namespace sim::test
