# Size report of an image: flash and RAM by region against the node's budgets (BUDGET ON, the
# default) or against the chip's flash and SRAM1 (BUDGET OFF: the debug and low-power images),
# with the measured heap and stack peaks the regions are sized from.
# Called as: cmake -DELF=... -DSIZE_TOOL=arm-none-eabi-size -DPEAKS=measured_peaks.cmake [-DBUDGET=OFF]
#            -P size_report.cmake

if(NOT DEFINED BUDGET OR BUDGET)
  set(FLASH_BUDGET 11264)  # 11 KB
  set(RAM_BUDGET 2048)     # 2 KB all in: data + bss + heap + stack
  set(budget_name "budget")
else()
  set(FLASH_BUDGET 262144)  # the STM32L432KC's flash
  set(RAM_BUDGET 49152)     # its SRAM1, where the memory layout puts everything
  set(budget_name "of the chip")
endif()

if(NOT DEFINED ELF OR NOT DEFINED SIZE_TOOL OR NOT DEFINED PEAKS)
  message(FATAL_ERROR "size report: ELF, SIZE_TOOL and PEAKS must be given")
endif()
if(NOT EXISTS ${PEAKS})
  message(FATAL_ERROR "size report: no measured peaks at ${PEAKS}")
endif()
include(${PEAKS})

execute_process(COMMAND ${SIZE_TOOL} -A ${ELF} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "size report: ${SIZE_TOOL} failed on ${ELF}")
endif()

function(section_size name out)
  set(value 0)
  string(REGEX MATCH "\n${name}[ \t]+([0-9]+)" match "${sections}")
  if(match)
    set(value ${CMAKE_MATCH_1})
  endif()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

section_size("\\.isr_vector" vectors)
section_size("\\.text" text)
section_size("\\.ARM\\.exidx" exidx)
section_size("\\.data" data)
section_size("\\.bss" bss)
section_size("\\.heap" heap)
section_size("\\.stack" stack)

math(EXPR flash "${vectors} + ${text} + ${exidx} + ${data}")
math(EXPR data_bss "${data} + ${bss}")
math(EXPR ram "${data_bss} + ${heap} + ${stack}")
math(EXPR stack_margin "${stack} - ${MEASURED_STACK_PEAK}")
math(EXPR heap_margin "${heap} - ${MEASURED_HEAP_PEAK}")

function(verdict value budget out)
  if(value GREATER budget)
    set(${out} "OVER BUDGET" PARENT_SCOPE)
  else()
    set(${out} "ok" PARENT_SCOPE)
  endif()
endfunction()
verdict(${flash} ${FLASH_BUDGET} flash_verdict)
verdict(${ram} ${RAM_BUDGET} ram_verdict)

get_filename_component(image_name ${ELF} NAME_WE)
message("${image_name} size report")
message("  flash  vectors ${vectors}  text+rodata ${text}  exidx ${exidx}  data image ${data}")
message("         total ${flash} of ${FLASH_BUDGET} bytes ${budget_name}: ${flash_verdict}")
message("  ram    data ${data}  bss ${bss}  heap ${heap}  stack ${stack}")
message("         total ${ram} of ${RAM_BUDGET} bytes ${budget_name}: ${ram_verdict}")
message("  peaks  stack ${MEASURED_STACK_PEAK} of ${stack} (margin ${stack_margin})  heap ${MEASURED_HEAP_PEAK} of ${heap} (margin ${heap_margin}); measured, sized +${RAM_MARGIN_PERCENT}%")
