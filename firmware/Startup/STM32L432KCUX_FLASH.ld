/* Memory layout of the sensor node on the STM32L432KC.
 * Flash: vector table, code and constants, then the load image of the initialised data.
 * SRAM1, packed upward from its start: initialised data, zero-initialised data, heap, stack; nothing
 * lies above the stack, whose top is the initial stack pointer. SRAM2 is not used. */

ENTRY(Reset_Handler)

/* HEAP_SIZE and STACK_SIZE come from the build (--defsym), sized from the measured peaks in
 * firmware/measured_peaks.cmake. */
ASSERT(DEFINED(HEAP_SIZE) && DEFINED(STACK_SIZE), "HEAP_SIZE and STACK_SIZE must be given with --defsym")

/* Reset fills the stack region with this word; what still holds it was never used. */
__stack_fill = 0xC3A55A3C;

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 256K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 48K
}

SECTIONS
{
    .isr_vector :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        . = ALIGN(4);
    } > FLASH

    .ARM.exidx :
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > FLASH

    /* Constructors would need a run-time pass that the reset sequence does not make. */
    .init_array (NOLOAD) :
    {
        __init_array_start = .;
        KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.*))
        __init_array_end = .;
    } > FLASH
    ASSERT(__init_array_end == __init_array_start, "static constructors are not run by Reset_Handler")

    .data : ALIGN(4)
    {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start = .;
        KEEP(*(.bss.heap_high_water))  /* read only from outside, by the tests */
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM

    .heap (NOLOAD) : ALIGN(8)
    {
        __heap_base = .;
        . = . + HEAP_SIZE;
        __heap_limit = .;
    } > RAM

    .stack (NOLOAD) : ALIGN(8)
    {
        __stack_limit = .;
        . = . + STACK_SIZE;
        __initial_sp = .;
    } > RAM
    ASSERT(STACK_SIZE % 8 == 0 && HEAP_SIZE % 8 == 0, "heap and stack sizes must be multiples of 8")


    .ARM.attributes 0 : { *(.ARM.attributes) }
}
