#include "console_pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

ConsolePty::~ConsolePty() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool ConsolePty::open(std::string* error) {
  const auto fail = [&](const char* what) {
    if (error) *error = std::string("console pty: ") + what + ": " + std::strerror(errno);
    return false;
  };
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return fail("posix_openpt");
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) return fail("grantpt/unlockpt");
  const char* name = ptsname(master_);
  if (!name) return fail("ptsname");
  path_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return fail("open the terminal side");
  termios t{};
  if (tcgetattr(slave_, &t) != 0) return fail("tcgetattr");
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  if (tcsetattr(slave_, TCSANOW, &t) != 0) return fail("tcsetattr");
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  board_.console_written.connect_forever([this](sim::Picos, char c) { send(c); });
  return true;
}

void ConsolePty::send(char c) {
  // Nobody reading for a while fills the terminal's buffer: the node does not wait for it.
  if (write(master_, &c, 1) != 1) ++dropped_;
}

void ConsolePty::pump() {
  char buf[256];
  // What is typed beyond kTypedAhead stays in the terminal, whose writer then waits: a program
  // that writes without end fills no memory here.
  auto& input = board_.console_input();
  while (input.waiting() < kTypedAhead) {
    const ssize_t n = read(master_, buf, std::min(sizeof buf, kTypedAhead - input.waiting()));
    if (n <= 0) break;
    input.type(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}
