// --console-pty: a pseudo-terminal wired to USART2 both ways. What the node sends comes out
// of it; what a terminal program types goes to the board's console input (board/serial_input.h),
// which puts it on the USART's receive line at 115200 baud.
#pragma once
#include <cstddef>
#include <string>

#include "board/board.h"

class ConsolePty {
 public:
  explicit ConsolePty(sim::Board& board) : board_(board) {}
  ~ConsolePty();
  ConsolePty(const ConsolePty&) = delete;
  ConsolePty& operator=(const ConsolePty&) = delete;

  // Creates the pseudo-terminal (raw, no echo). False, with `error`, when it cannot.
  bool open(std::string* error);
  const std::string& path() const { return path_; }

  // Characters taken from the terminal ahead of the USART: about 0.35 s at 115200 baud.
  static constexpr std::size_t kTypedAhead = 4096;

  // Called between stretches of the run: takes what was typed, up to kTypedAhead waiting.
  void pump();
  std::size_t dropped() const { return dropped_; }

 private:
  void send(char c);

  sim::Board& board_;
  int master_ = -1;
  int slave_ = -1;  // held open so that the settings stay and nothing echoes back
  std::string path_;
  std::size_t dropped_ = 0;
};
