// Signals: any number of listeners in the order they connected, a handle that disconnects, and
// emissions that stay sound while listeners come and go.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kernel/signal.h"

namespace sim::test {
namespace {

TEST(Signal, EveryListenerHearsInTheOrderItConnected) {
  Signal<int> s;
  std::vector<int> heard;
  auto a = s.connect([&](int v) { heard.push_back(v); });
  auto b = s.connect([&](int v) { heard.push_back(10 * v); });
  s(3);
  EXPECT_EQ(heard, (std::vector<int>{3, 30}));
  EXPECT_EQ(s.size(), 2u);
}

TEST(Signal, DroppingOrDisconnectingTheHandleRemovesOnlyThatListener) {
  Signal<> s;
  int a = 0, b = 0, c = 0;
  auto ca = s.connect([&] { ++a; });
  std::optional<Connection> cb = s.connect([&] { ++b; });
  s.connect_forever([&] { ++c; });
  s();
  ca.disconnect();
  cb.reset();
  s();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 2) << "a listener connected for ever stays";
  EXPECT_FALSE(ca.connected());
}

TEST(Signal, AHandleThatOutlivesItsSignalIsHarmless) {
  Connection c;
  {
    Signal<> s;
    c = s.connect([] {});
    EXPECT_TRUE(c.connected());
  }
  EXPECT_FALSE(c.connected());
  c.disconnect();
}

TEST(Signal, ListenersAddedOrRemovedDuringAnEmissionCountFromTheNext) {
  Signal<> s;
  std::vector<char> heard;
  Connection late, self;
  self = s.connect([&] {
    heard.push_back('s');
    self.disconnect();  // removes itself while it runs
    late = s.connect([&] { heard.push_back('l'); });
  });
  auto other = s.connect([&] { heard.push_back('o'); });
  s();
  s();
  EXPECT_EQ(heard, (std::vector<char>{'s', 'o', 'o', 'l'}));
}

}  // namespace
}  // namespace sim::test
