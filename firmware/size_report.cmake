# Size report of the image: flash and RAM by region against the node's budgets.
# Called as: cmake -DELF=... -DSIZE_TOOL=arm-none-eabi-size -DNM_TOOL=arm-none-eabi-nm -P size_report.cmake

set(FLASH_BUDGET 24576)  # 24 KB
set(DATA_BSS_BUDGET 1024)  # data + bss, beside heap and stack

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

set(flash_verdict "ok")
if(flash GREATER FLASH_BUDGET)
  set(flash_verdict "OVER BUDGET")
endif()
set(ram_verdict "ok")
if(data_bss GREATER DATA_BSS_BUDGET)
  set(ram_verdict "OVER BUDGET")
endif()

message("sensor_node size report")
message("  flash  vectors ${vectors}  text+rodata ${text}  exidx ${exidx}  data image ${data}")
message("         total ${flash} of ${FLASH_BUDGET} bytes budget: ${flash_verdict}")
message("  ram    data ${data}  bss ${bss}  heap ${heap}  stack ${stack}")
message("         data+bss ${data_bss} of ${DATA_BSS_BUDGET} bytes budget: ${ram_verdict}; total ${ram}")
