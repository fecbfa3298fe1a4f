// The nRF24L01+ registers as the data sheet (rev. 1.0, section 9) lists them, declared like the
// chip's peripherals: one type per register, its address as the offset, its fields with their
// kinds. Shared by the radio model's source files only.
//
// Kinds as the device has them: STATUS's interrupt flags clear by writing 1 (w1c), the FIFO and
// pipe fields of STATUS, OBSERVE_TX, RPD and FIFO_STATUS are read-only, reserved bits must be
// written 0 (rsvd), and the carrier test bits of RF_SETUP exist but are not modelled (unimp). The
// three 5-byte address registers are `model` kind: their bytes live in the model's state, the
// width set by SETUP_AW.
#pragma once
#include <cstdint>

#include "kernel/registers.h"

namespace sim::nrf24 {

struct Config : Reg<Config, 0x00, 0x08> {
  static constexpr char kName[] = "CONFIG";
  static constexpr auto PRIM_RX = bit(0), PWR_UP = bit(1), CRCO = bit(2), EN_CRC = bit(3), MASK_MAX_RT = bit(4),
                        MASK_TX_DS = bit(5), MASK_RX_DR = bit(6), RES = bit(7, Acc::rsvd);
  static constexpr auto kFields = fields(PRIM_RX, PWR_UP, CRCO, EN_CRC, MASK_MAX_RT, MASK_TX_DS, MASK_RX_DR, RES);
};
// One enable bit per pipe, P0 at bit 0.
struct EnAa : Reg<EnAa, 0x01, 0x3F> {
  static constexpr char kName[] = "EN_AA";
  static constexpr auto ENAA = bits(5, 0), RES = bits(7, 6, Acc::rsvd);
  static constexpr auto kFields = fields(ENAA, RES);
};
struct EnRxaddr : Reg<EnRxaddr, 0x02, 0x03> {
  static constexpr char kName[] = "EN_RXADDR";
  static constexpr auto ERX = bits(5, 0), RES = bits(7, 6, Acc::rsvd);
  static constexpr auto kFields = fields(ERX, RES);
};
struct SetupAw : Reg<SetupAw, 0x03, 0x03> {
  static constexpr char kName[] = "SETUP_AW";
  static constexpr auto AW = bits(1, 0), RES = bits(7, 2, Acc::rsvd);
  static constexpr auto kFields = fields(AW, RES);
};
struct SetupRetr : Reg<SetupRetr, 0x04, 0x03> {
  static constexpr char kName[] = "SETUP_RETR";
  static constexpr auto ARC = bits(3, 0), ARD = bits(7, 4);
  static constexpr auto kFields = fields(ARC, ARD);
};
struct RfCh : Reg<RfCh, 0x05, 0x02> {
  static constexpr char kName[] = "RF_CH";
  static constexpr auto CH = bits(6, 0), RES = bit(7, Acc::rsvd);
  static constexpr auto kFields = fields(CH, RES);
};
// Bit 0 is obsolete (don't care): stored as written.
struct RfSetup : Reg<RfSetup, 0x06, 0x0E> {
  static constexpr char kName[] = "RF_SETUP";
  static constexpr auto OBSOLETE = bit(0), RF_PWR = bits(2, 1), RF_DR_HIGH = bit(3),
                        PLL_LOCK = bit(4, Acc::unimp, "PLL_LOCK"), RF_DR_LOW = bit(5), RES = bit(6, Acc::rsvd),
                        CONT_WAVE = bit(7, Acc::unimp, "CONT_WAVE");
  static constexpr auto kFields = fields(OBSOLETE, RF_PWR, RF_DR_HIGH, PLL_LOCK, RF_DR_LOW, RES, CONT_WAVE);
};
// The stored byte holds the interrupt flags; RX_P_NO and TX_FULL are read from the FIFOs.
struct Status : Reg<Status, 0x07, 0x0E> {
  static constexpr char kName[] = "STATUS";
  static constexpr auto TX_FULL = bit(0, Acc::ro), RX_P_NO = bits(3, 1, Acc::ro), MAX_RT = bit(4, Acc::w1c),
                        TX_DS = bit(5, Acc::w1c), RX_DR = bit(6, Acc::w1c), RES = bit(7, Acc::rsvd);
  static constexpr auto kFields = fields(TX_FULL, RX_P_NO, MAX_RT, TX_DS, RX_DR, RES);
};
struct ObserveTx : Reg<ObserveTx, 0x08> {
  static constexpr char kName[] = "OBSERVE_TX";
  static constexpr auto ARC_CNT = bits(3, 0, Acc::ro), PLOS_CNT = bits(7, 4, Acc::ro);
  static constexpr auto kFields = fields(ARC_CNT, PLOS_CNT);
};
// The stored bit is the latched value; inside an RX period RPD follows the carrier.
struct Rpd : Reg<Rpd, 0x09> {
  static constexpr char kName[] = "RPD";
  static constexpr auto RPD = bit(0, Acc::ro), RES = bits(7, 1, Acc::rsvd);
  static constexpr auto kFields = fields(RPD, RES);
};
struct RxAddrP0 : Reg<RxAddrP0, 0x0A, 0xE7> {
  static constexpr char kName[] = "RX_ADDR_P0";
  static constexpr auto ADDR = bits(7, 0, Acc::model);
  static constexpr auto kFields = fields(ADDR);
};
struct RxAddrP1 : Reg<RxAddrP1, 0x0B, 0xC2> {
  static constexpr char kName[] = "RX_ADDR_P1";
  static constexpr auto ADDR = bits(7, 0, Acc::model);
  static constexpr auto kFields = fields(ADDR);
};
// Pipes 2 to 5 own the least significant address byte; the rest is pipe 1's.
template <class Self, std::uint32_t Addr, std::uint32_t Reset>
struct RxAddrByte : Reg<Self, Addr, Reset> {
  static constexpr auto ADDR = Reg<Self, Addr, Reset>::bits(7, 0);
  static constexpr auto kFields = fields(ADDR);
};
struct RxAddrP2 : RxAddrByte<RxAddrP2, 0x0C, 0xC3> {
  static constexpr char kName[] = "RX_ADDR_P2";
};
struct RxAddrP3 : RxAddrByte<RxAddrP3, 0x0D, 0xC4> {
  static constexpr char kName[] = "RX_ADDR_P3";
};
struct RxAddrP4 : RxAddrByte<RxAddrP4, 0x0E, 0xC5> {
  static constexpr char kName[] = "RX_ADDR_P4";
};
struct RxAddrP5 : RxAddrByte<RxAddrP5, 0x0F, 0xC6> {
  static constexpr char kName[] = "RX_ADDR_P5";
};
struct TxAddr : Reg<TxAddr, 0x10, 0xE7> {
  static constexpr char kName[] = "TX_ADDR";
  static constexpr auto ADDR = bits(7, 0, Acc::model);
  static constexpr auto kFields = fields(ADDR);
};
// Payload width of a pipe: 0 = pipe not used, 1 to 32 bytes.
template <class Self, std::uint32_t Addr>
struct RxPw : Reg<Self, Addr> {
  static constexpr auto RX_PW = Reg<Self, Addr>::bits(5, 0), RES = Reg<Self, Addr>::bits(7, 6, Acc::rsvd);
  static constexpr auto kFields = fields(RX_PW, RES);
};
struct RxPwP0 : RxPw<RxPwP0, 0x11> {
  static constexpr char kName[] = "RX_PW_P0";
};
struct RxPwP1 : RxPw<RxPwP1, 0x12> {
  static constexpr char kName[] = "RX_PW_P1";
};
struct RxPwP2 : RxPw<RxPwP2, 0x13> {
  static constexpr char kName[] = "RX_PW_P2";
};
struct RxPwP3 : RxPw<RxPwP3, 0x14> {
  static constexpr char kName[] = "RX_PW_P3";
};
struct RxPwP4 : RxPw<RxPwP4, 0x15> {
  static constexpr char kName[] = "RX_PW_P4";
};
struct RxPwP5 : RxPw<RxPwP5, 0x16> {
  static constexpr char kName[] = "RX_PW_P5";
};
// Read from the FIFOs, TX_REUSE from the model's state.
struct FifoStatus : Reg<FifoStatus, 0x17, 0x11> {
  static constexpr char kName[] = "FIFO_STATUS";
  static constexpr auto RX_EMPTY = bit(0, Acc::ro), RX_FULL = bit(1, Acc::ro), TX_EMPTY = bit(4, Acc::ro),
                        TX_FULL = bit(5, Acc::ro), TX_REUSE = bit(6, Acc::ro);
  static constexpr auto kFields = fields(RX_EMPTY, RX_FULL, TX_EMPTY, TX_FULL, TX_REUSE);
};
struct Dynpd : Reg<Dynpd, 0x1C> {
  static constexpr char kName[] = "DYNPD";
  static constexpr auto DPL = bits(5, 0), RES = bits(7, 6, Acc::rsvd);
  static constexpr auto kFields = fields(DPL, RES);
};
struct Feature : Reg<Feature, 0x1D> {
  static constexpr char kName[] = "FEATURE";
  static constexpr auto EN_DYN_ACK = bit(0), EN_ACK_PAY = bit(1), EN_DPL = bit(2), RES = bits(7, 3, Acc::rsvd);
  static constexpr auto kFields = fields(EN_DYN_ACK, EN_ACK_PAY, EN_DPL, RES);
};

inline constexpr auto kRegs = table<Config, EnAa, EnRxaddr, SetupAw, SetupRetr, RfCh, RfSetup, Status, ObserveTx, Rpd,
                                    RxAddrP0, RxAddrP1, RxAddrP2, RxAddrP3, RxAddrP4, RxAddrP5, TxAddr, RxPwP0, RxPwP1,
                                    RxPwP2, RxPwP3, RxPwP4, RxPwP5, FifoStatus, Dynpd, Feature>();

// The interrupt flags of STATUS; CONFIG's masks sit on the same bits.
inline constexpr std::uint8_t kFlags = Status::RX_DR.mask() | Status::TX_DS.mask() | Status::MAX_RT.mask();
static_assert(Config::MASK_RX_DR.mask() == Status::RX_DR.mask() && Config::MASK_TX_DS.mask() == Status::TX_DS.mask() &&
              Config::MASK_MAX_RT.mask() == Status::MAX_RT.mask());

// A 5-byte address register (its bytes live in the model's state, LSB first).
constexpr bool is_address(const RegDef& r) { return r.fields.model != 0; }
// Bytes a register takes in an R_REGISTER or W_REGISTER frame.
constexpr std::size_t width_of(const RegDef& r) { return is_address(r) ? 5 : 1; }
// A register that only the model writes (the read-only ones; STATUS takes flags to clear).
constexpr bool read_only(const RegDef& r) { return (r.fields.writable | r.fields.clear_on_1 | r.fields.model) == 0; }
// RF configuration: may change only in power-down or standby (all but STATUS and the read-only
// registers).
constexpr bool rf_config(const RegDef& r) { return (r.fields.writable | r.fields.model) != 0; }

}  // namespace sim::nrf24
