// Faults with a start and an end on the real image: what each start and stop does to the wiring,
// and how timed faults of one kind follow each other.
#include "node_fixture.h"

namespace systest {
namespace {

using sim::FaultKind;

class FaultWindowTest : public NodeTest {};

// A later start of the same kind owns the end: the first start's stop must not cut it short.
TEST_F(FaultWindowTest, ARestartedFaultKeepsItsOwnEnd) {
  auto board = boot();
  board->schedule_fault({FaultKind::NoAck, {}, 500 * kPicosPerMs, 2 * kPicosPerSecond});
  board->schedule_fault({FaultKind::NoAck, {}, 1500 * kPicosPerMs, 2 * kPicosPerSecond});
  board->run_until(400 * kPicosPerMs);
  EXPECT_FALSE(board->fault_active(FaultKind::NoAck));
  board->run_until(3 * kPicosPerSecond);  // past the first one's end
  EXPECT_TRUE(board->fault_active(FaultKind::NoAck));
  board->run_until(3600 * kPicosPerMs);
  EXPECT_FALSE(board->fault_active(FaultKind::NoAck));
}

// The base station hears nothing while it is off, and everything again once it is back.
TEST_F(FaultWindowTest, BaseStationOffLosesOnlyThePassesItCovers) {
  auto board = boot();
  board->schedule_fault({FaultKind::BaseStationOff, {}, 500 * kPicosPerMs, 2 * kPicosPerSecond});
  board->run_until(4500 * kPicosPerMs);
  std::vector<Picos> got;
  for (const auto& p : board->base_station()->packets()) got.push_back(p.time);
  ASSERT_EQ(got.size(), 3u);  // passes at 0, 3 and 4 s; those at 1 and 2 s fall in the gap
  EXPECT_LT(got[0], 500 * kPicosPerMs);
  EXPECT_GT(got[1], 2500 * kPicosPerMs);
  expect_no_fault(*board);
}

// With a count, irq-lost ends by itself after that many edges; each lost edge fails one send.
TEST_F(FaultWindowTest, IrqLostWithACountEndsByItself) {
  auto board = boot();
  board->run_until(1500 * kPicosPerMs);
  board->start_fault(FaultKind::IrqLost, sim::FaultParams{.edges = 2});
  board->run_until(5500 * kPicosPerMs);
  EXPECT_FALSE(board->fault_active(FaultKind::IrqLost));
  std::size_t failed = 0;
  for (const auto& l : board->console_lines()) failed += l.text.find("There was something wrong!") != std::string::npos;
  EXPECT_EQ(failed, 2u);
  expect_no_fault(*board);
}

// Cut off, the radio sees no SPI byte; back on, it answers again from where it was.
TEST_F(FaultWindowTest, RadioAbsentCutsTheRadioOffSpi) {
  auto board = boot();
  std::size_t frames = 0;
  board->radio()->frame_ended.connect_forever([&](const sim::SpiFrameRecord&) { ++frames; });
  board->run_until(500 * kPicosPerMs);
  board->start_fault(FaultKind::RadioAbsent, sim::FaultParams{.miso = 0xFF});
  const std::size_t before = frames;
  board->run_until(2500 * kPicosPerMs);
  EXPECT_EQ(frames, before) << "the radio saw frames while cut off";
  board->stop_fault(FaultKind::RadioAbsent);
  board->run_until(3500 * kPicosPerMs);
  EXPECT_GT(frames, before);
  EXPECT_EQ(board->base_station()->packets().size(), 2u);  // the passes at 0 and 3 s
  expect_no_fault(*board);
}

}  // namespace
}  // namespace systest
