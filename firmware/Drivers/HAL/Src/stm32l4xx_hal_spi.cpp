// SPI: master set-up and a blocking full-duplex transfer of 8-bit frames, bounded by its time-out.
#include "hal_wait.h"
#include "stm32l4xx_hal.h"

namespace {

// Frames sent and not yet read back, at most: the depth of the receive FIFO (32 bits, four 8-bit
// frames).
constexpr long kInFlight = 4;

// An 8-bit access to DR moves exactly one frame through the FIFOs.
volatile uint8_t& dr8(SPI_TypeDef* spi)
{
    return *reinterpret_cast<volatile uint8_t*>(&spi->DR);
}

void drop_frame(SPI_TypeDef* spi)
{
    const uint8_t dropped = dr8(spi);
    (void)dropped;
}

// Empties the receive FIFO and waits for the bus to go quiet, so the next transfer starts clean.
bool end_of_transfer(SPI_TypeDef* spi, hal_wait::Deadline& deadline)
{
    if (!hal_wait::until_clear(spi->SR, SPI_SR_FTLVL_Msk, deadline) ||
        !hal_wait::until_clear(spi->SR, SPI_SR_BSY, deadline)) {
        return false;
    }
    while ((spi->SR & SPI_SR_FRLVL_Msk) != 0u) {
        drop_frame(spi);
        if (deadline.expired()) {
            return (spi->SR & SPI_SR_FRLVL_Msk) == 0u;
        }
    }
    return true;
}

}  // namespace

extern "C" {

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi)
{
    (void)hspi;
}

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi)
{
    if (hspi == nullptr) {
        return HAL_ERROR;
    }
    if (hspi->State == HAL_SPI_STATE_RESET) {
        HAL_SPI_MspInit(hspi);
    }
    SPI_TypeDef* spi = hspi->Instance;
    const SPI_InitTypeDef& init = hspi->Init;
    // This layer moves 8-bit frames only, without hardware CRC or TI framing.
    if (spi == nullptr || init.DataSize != SPI_DATASIZE_8BIT || init.CRCCalculation != SPI_CRCCALCULATION_DISABLE ||
        init.TIMode != SPI_TIMODE_DISABLE || init.Direction != SPI_DIRECTION_2LINES) {
        return HAL_ERROR;
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    spi->CR1 = spi->CR1 & ~SPI_CR1_SPE;

    const uint32_t nssp = init.CLKPhase == SPI_PHASE_1EDGE ? (init.NSSPMode & SPI_CR2_NSSP) : 0u;
    spi->CR1 = (init.Mode & (SPI_CR1_MSTR | SPI_CR1_SSI)) | (init.CLKPolarity & SPI_CR1_CPOL) |
               (init.CLKPhase & SPI_CR1_CPHA) | (init.NSS & SPI_CR1_SSM) | (init.BaudRatePrescaler & SPI_CR1_BR_Msk) |
               (init.FirstBit & SPI_CR1_LSBFIRST);
    // RXNE after one byte, as 8-bit frames need.
    spi->CR2 = (init.DataSize & SPI_CR2_DS_Msk) | SPI_CR2_FRXTH | nssp;
    spi->CRCPR = init.CRCPolynomial & 0xFFFFu;

    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData, uint8_t* pRxData, uint16_t Size,
                                          uint32_t Timeout)
{
    if (hspi == nullptr) {
        return HAL_ERROR;
    }
    if (hspi->State != HAL_SPI_STATE_READY) {
        return HAL_BUSY;  // set-up missing or a transfer holds the handle: nothing done
    }
    if (pTxData == nullptr || pRxData == nullptr || Size == 0u) {
        return HAL_ERROR;
    }
    SPI_TypeDef* const spi = hspi->Instance;
    hspi->State = HAL_SPI_STATE_BUSY_TX_RX;
    if ((spi->CR1 & SPI_CR1_SPE) == 0u) {
        spi->CR1 = spi->CR1 | SPI_CR1_SPE;
    }

    // The FIFO is filled ahead, up to kInFlight frames out that have not come back; each frame
    // read makes room for the next. As many come back as went out, so the receive FIFO (as deep
    // as kInFlight) cannot overrun however long an interrupt holds the core. pTxData may be
    // pRxData: byte i is always sent before byte i is stored.
    const uint8_t* out = pTxData;
    const uint8_t* const out_end = pTxData + Size;
    uint8_t* in = pRxData;
    uint8_t* const in_end = pRxData + Size;
    while (out != out_end && out - pTxData < kInFlight) {
        dr8(spi) = *out++;
    }
    // Started while the first frames are on the wire.
    auto deadline = hal_wait::Deadline::after(Timeout);

    HAL_StatusTypeDef status = HAL_OK;
    while (in != in_end) {
        if ((spi->SR & SPI_SR_RXNE) != 0u) {
            *in++ = dr8(spi);
            if (out != out_end) {
                dr8(spi) = *out++;
            }
        } else if (deadline.expired()) {
            status = HAL_TIMEOUT;
            break;
        }
    }
    // As many frames read as sent: an idle bus and empty FIFOs, seen in one read, end the transfer.
    if (status == HAL_OK && (spi->SR & (SPI_SR_BSY | SPI_SR_FRLVL_Msk | SPI_SR_FTLVL_Msk)) != 0u &&
        !end_of_transfer(spi, deadline)) {
        status = HAL_TIMEOUT;
    }
    if (status != HAL_OK) {
        // Leave no stale frame for the next transfer: drop what the FIFO holds (at most four bytes).
        for (uint32_t i = 0; i < 4u && (spi->SR & SPI_SR_FRLVL_Msk) != 0u; ++i) {
            drop_frame(spi);
        }
    }
    hspi->State = HAL_SPI_STATE_READY;
    return status;
}

}  // extern "C"
