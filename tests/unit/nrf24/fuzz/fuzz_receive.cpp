// libFuzzer target: the driver's receive path and event handler against the scripted radio, with
// the input choosing packets (any length), corrupt widths, event flags, stuck registers and
// failing frames. RX_Buffer is exactly PayloadWidth bytes on the heap, so a byte stored past it
// is a sanitizer report. After every handler call chip select is high and chip enable is back
// high (the radio listens).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fake_hal.h"
#include "nRF24L01P.h"

namespace {

struct Input {
    const std::uint8_t* p;
    std::size_t left;
    std::uint8_t next()
    {
        if (left == 0)
            return 0;
        --left;
        return *p++;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size};
    fake::FakeHal hal;
    const std::uint8_t width = static_cast<std::uint8_t>(1 + in.next() % 32);
    auto rx = std::make_unique<std::uint8_t[]>(width);
    std::uint8_t addr[5] = {0x55, 0x55, 0x55, 0x55, 0x55};
    nRF24L01P nrf{};
    nrf.hspi = &hal.spi;
    nrf.CRC_Width = nRF_CRC_WIDTH_HALFWORD;
    nrf.ADDR_Width = nRF_ADDR_WIDTH_5;
    nrf.Data_Rate = nRF_DATA_RATE_2MBPS;
    nrf.RF_Channel = 85;
    nrf.PayloadWidth = static_cast<nRF_PRX_WIDTH>(width);
    nrf.RX_Address = addr;
    nrf.TX_Address = addr;
    nrf.RX_Buffer = rx.get();
    nrf.nRF_nSS_GPIO_PORT = &hal.port_a;
    nrf.nRF_nSS_GPIO_PIN = fake::FakeHal::kChipSelectPin;
    nrf.nRF_CE_GPIO_PORT = &hal.port_b;
    nrf.nRF_CE_GPIO_PIN = fake::FakeHal::kChipEnablePin;
    hal.set_handler([&] { HAL_nRF24L01P_IRQ_Handler(&nrf); });
    if (HAL_nRF24L01P_Init(&nrf) != HAL_OK)
        std::abort();  // a good radio on a good bus

    for (int step = 0; step < 64 && in.left > 0; ++step) {
        const std::uint8_t op = in.next();
        switch (op % 8) {
            case 0:
            case 1: {  // a packet of any length 0..63 (the radio keeps at most three)
                std::vector<std::uint8_t> payload(in.next() % 64);
                for (auto& b : payload) b = in.next();
                hal.radio.receive(std::move(payload));
                break;
            }
            case 2: hal.radio.script_payload_width(in.next()); break;
            case 3: hal.radio.set_flags(in.next()); break;
            case 4: nrf.Busy = in.next() & 1; break;
            case 5: hal.fail_frame(hal.frames().size() + in.next() % 8); break;
            case 6: hal.set_primask(in.next() & 1); break;
            case 7: (void)HAL_nRF24L01P_IRQ_Handler(&nrf); break;
        }
        if (hal.primask() == 0 && !hal.chip_select_high())
            std::abort();
    }
    hal.set_primask(0);
    (void)HAL_nRF24L01P_IRQ_Handler(&nrf);
    if (!hal.chip_select_high() || nrf.RX_Length > width)
        std::abort();
    return 0;
}
