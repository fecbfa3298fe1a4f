#include "interrupt.h"

#include <csignal>

namespace boardsim {
namespace {

std::atomic<bool> flag{false};
std::atomic<int> first_signal{0};

void on_signal(int signal) {
  int none = 0;
  first_signal.compare_exchange_strong(none, signal);
  flag = true;
}

}  // namespace

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Restarted: a write to the console or a log that a signal meets goes on, instead of failing
  // the stream that the results are then written after.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal, &action, nullptr);
}

std::atomic<bool>& interrupted() { return flag; }

void interrupt_by_debugger() { on_signal(SIGKILL); }

int interrupt_signal() { return first_signal; }

std::string interrupt_cause() {
  switch (first_signal.load()) {
    case 0: return "";
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    case SIGKILL: return "the debugger's kill";
  }
  return "signal " + std::to_string(first_signal.load());
}

int interrupted_status() { return 128 + (first_signal ? first_signal.load() : SIGINT); }

}  // namespace boardsim
