#include "interrupt.h"

#include <csignal>

namespace boardsim {
namespace {

std::atomic<bool> flag{false};
void on_signal(int) { flag = true; }

}  // namespace

void catch_interrupts() { std::signal(SIGINT, on_signal); }
std::atomic<bool>& interrupted() { return flag; }

}  // namespace boardsim
