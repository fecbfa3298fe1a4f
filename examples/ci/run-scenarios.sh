#!/bin/sh
# Runs every scenario file on the built image, a JUnit file and the console's log for each in
# results/; fails when any scenario does, after running them all.
status=0
mkdir -p results
for f in examples/scenarios/*.yaml; do
  name=$(basename "$f" .yaml)
  build/host/sim/app/boardsim build/host/arm/firmware/sensor_node.elf --scenario "$f" \
      --junit "results/$name.xml" --quiet > "results/$name.log" || status=1
done
exit $status
