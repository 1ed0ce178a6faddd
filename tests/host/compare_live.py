#!/usr/bin/env python3
# compare.py LIVE.f32 OFFLINE.f32 CHANNELS SKIP_FRAMES: the live recording (after SKIP_FRAMES)
# must equal a stretch of the offline output sample for sample.
import struct, sys
def load(p):
    d = open(p, 'rb').read()
    return struct.unpack('<%df' % (len(d) // 4), d)
live, off = load(sys.argv[1]), load(sys.argv[2])
ch, skip = int(sys.argv[3]), int(sys.argv[4])
live = live[skip * ch:]
# first frame of the live part that is not silent
start = next((i for i in range(0, len(live), ch) if any(live[i:i + ch])), None)
if start is None: sys.exit('live recording is silent')
probe = live[start:start + 64 * ch]
index = {}
for i in range(0, len(off) - len(probe), ch):
    if off[i] == probe[0] and off[i:i + len(probe)] == probe:
        index = i; break
else:
    sys.exit('no stretch of the offline output matches the live recording')
n = min(len(live) - start, len(off) - index)
bad = sum(1 for a, b in zip(live[start:start + n], off[index:index + n]) if a != b)
print('compared %d frames at offline frame %d: %d samples differ' % (n // ch, index // ch, bad))
sys.exit(1 if bad or n < 48000 * ch else 0)
