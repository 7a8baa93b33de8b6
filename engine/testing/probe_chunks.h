// svprobe chunks MODEL INPUT --spans A:B,C:D,... [--threads N] [--out FILE]
// Runs the spans (sample positions, end exclusive) through the chunk runners
// and prints each delivered span as one JSON line, in span order:
//   {"span":0,"start":0,"end":8000,"tokens":[[id,frame,duration],...],"text":"..."}
#pragma once

int svprobe_chunks(int argc, char **argv);
