# Heap and stack peaks of the image, measured in the simulator by the firmware benchmark
# (cmake --build --preset host --target firmware-bench). The build sizes both regions from them
# with the margin below; the system tests fail if a run goes deeper than the figure written here,
# so measure again after a change that moves it.
#
# Stack: the deepest of a 9 s run with eight packets from the base station landing at different
# points of the passes, and of a sweep that lands one on the loop's deepest point (the radio
# interrupt, with its FP frame, on top of printf's formatter).
set(MEASURED_STACK_PEAK 872)
# Heap: nothing allocates (the formatter's one allocating path, for growing strings, is never taken),
# and the allocator in Startup/syscalls.cpp refuses every request whatever this region.
set(MEASURED_HEAP_PEAK 0)
# Margin above each peak, in percent.
set(RAM_MARGIN_PERCENT 25)
