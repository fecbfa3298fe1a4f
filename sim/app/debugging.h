// boardsim's debugging aids beside the GDB server: the host side of semihosting (the console on
// stdin and stdout, the wall clock) and the CMSIS-SVD description of the simulated MCU that
// --write-svd writes, made from the models' own register declarations.
#pragma once
#include <string>

#include "board/board.h"
#include "cortexm/semihosting.h"
#include "exit_code.h"

namespace boardsim {

// Semihosting's console: stdout and stdin of this process.
class ConsoleHost final : public sim::Semihosting::Host {
 public:
  void write(std::string_view bytes) override;
  int read() override;
  std::int64_t seconds_since_1970() override;
};

// CMSIS-SVD (schema 1.3) of every register block on the board's bus: each block a peripheral at
// its base, each declared register with its offset, reset value and access, each field with its
// bits and access (the declared names; a declaration that names no fields gives one field per
// run of bits of one kind, BITS<hi>_<lo>). Reserved bits are not listed.
std::string svd_of(sim::Board& board);
// --write-svd FILE: the description of a board as every run builds it.
ExitCode write_svd_file(const std::string& path);

}  // namespace boardsim
