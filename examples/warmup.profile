# A sensor warming up: "seconds degrees" a line, straight lines between the points.
0    18.0
5    18.5
20   24.0
40   26.5
60   27.0
