# A synthetic photograph as a binary PPM on standard output: smooth shading,
# edges and a little noise.  Usage: image.py WIDTH HEIGHT
import math
import sys

width, height = int(sys.argv[1]), int(sys.argv[2])
out = sys.stdout.buffer
out.write(b"P6\n%d %d\n255\n" % (width, height))
state = 1
for y in range(height):
    row = bytearray(width * 3)
    cy = math.cos(y * 0.013)
    for x in range(width):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        noise = (state >> 16) % 9 - 4
        base = 128 + 90 * math.sin(x * 0.011) * cy + 20 * (((x >> 6) + (y >> 6)) % 3 - 1)
        for c in range(3):
            row[3 * x + c] = max(0, min(255, int(base + 25 * c * math.sin((x + y) * 0.004)) + noise))
    out.write(bytes(row))
