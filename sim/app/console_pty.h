// --console-pty: a pseudo-terminal wired to USART2 both ways. What the node sends comes out
// of it; what a terminal program types reaches the USART's receiver one character time apart,
// as on the wire.
#pragma once
#include <cstddef>
#include <deque>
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
  void feed_next();

  sim::Board& board_;
  int master_ = -1;
  int slave_ = -1;  // held open so that the settings stay and nothing echoes back
  std::string path_;
  std::deque<char> typed_;
  bool feeding_ = false;
  std::size_t dropped_ = 0;
};
