# A node outdoors in winter: "seconds degrees" a line, straight lines between the points.
0    -12.0
30   -15.5
60   -9.0
