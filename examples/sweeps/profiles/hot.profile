# A node beside a machine that warms up: "seconds degrees" a line.
0    35.0
20   48.0
60   61.5
