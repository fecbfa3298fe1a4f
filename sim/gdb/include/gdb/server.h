// The GDB server: one debugger at a time on 127.0.0.1, over the simulated node. The run loop
// of boardsim calls it between stretches of simulated time; while the debugger holds the core
// it waits for the debugger, so simulated time stands still.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "board/board.h"
#include "gdb/reverse.h"
#include "gdb/rsp.h"
#include "gdb/target.h"

namespace sim::gdb {

class Server {
 public:
  // Messages for the user (attach, detach, bad packets) go to `log`.
  Server(Board& board, std::FILE* log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port (0: a free port). False, with `error`, when it cannot.
  bool listen(std::uint16_t port, std::string* error);
  std::uint16_t port() const { return port_; }

  // Holds the core until a debugger attaches (`where` says where it is held); false when `stop`
  // was raised first.
  bool wait_for_client(const std::atomic<bool>& stop, const char* where = "at the reset vector");
  // Holds the core where it is for the debugger (a debugger waiting for the core to stop is told
  // it stopped).
  void hold();
  // Before each stretch of the run: serves the debugger, and while it holds the core waits
  // for it. False: the run is to end (the debugger killed it, or `stop` was raised).
  bool before_run(const std::atomic<bool>& stop);
  // After a stretch: true when the stop is the debugger's (it has been told; the core is held).
  bool after_run(Cpu::StopReason reason);
  // The run has ended by itself: a debugger waiting for the core is told it exited, with
  // `exit_code` (the firmware's own through semihosting, else 0).
  void finish(int exit_code = 0);

  bool attached() const { return client_ >= 0; }
  // State the run keeps outside the board (the energy account), saved and restored with it when
  // the debugger goes back and in `monitor snapshot save|load` (as section `section`).
  void set_extra_state(std::string section, std::function<void(StateIo&)> io) {
    extra_section_ = std::move(section);
    extra_ = io;
    reverse_.set_extra(std::move(io));
  }
  const Reverse& reverse() const { return reverse_; }
  bool killed() const { return killed_; }
  // True once after the debugger has held the core (a paced run starts its clock again).
  bool take_held_flag() { return std::exchange(was_held_, false); }

 private:
  void service(int timeout_ms);
  void accept_client();
  void drop_client(const char* why);
  void read_client();
  void handle(const Incoming& in);
  void dispatch(std::string_view p);
  void query(std::string_view p);
  void v_packet(std::string_view p);
  void memory_read(std::string_view args);
  void memory_write(std::string_view args, bool binary);
  void point(std::string_view args, bool insert);
  void resume(bool step);
  void monitor(std::string_view hex_command);
  std::string snapshot_command(std::string_view command);
  void go_back(bool step);
  void detach(const char* message);
  std::string stop_reply() const;
  void send(std::string_view payload);
  bool write_all(std::string_view bytes);
  void say(const std::string& message);

  Board& board_;
  Target target_;
  Reverse reverse_;
  std::string extra_section_;
  std::function<void(StateIo&)> extra_;
  std::FILE* log_;
  int listen_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  PacketReader reader_;
  std::string last_sent_;
  std::string last_stop_ = "S05";
  bool held_ = false;
  bool was_held_ = false;
  bool waiting_stop_ = false;  // the debugger has resumed the core and waits for its stop
  bool killed_ = false;
  unsigned bad_in_row_ = 0;
  unsigned resends_ = 0;  // of the last reply, asked for again
  std::size_t skipped_said_ = 0;
};

}  // namespace sim::gdb
