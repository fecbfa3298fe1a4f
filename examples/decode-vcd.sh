sigrok-cli -i run.vcd -I vcd:downsample=500 \
    -P spi:clk=SCK:mosi=MOSI:miso=MISO:cs=CSN,nrf24l01 -P uart:rx=USART2_TX:baudrate=115200:format=ascii \
    -A nrf24l01=cmd:tx-data,uart=rx-data
