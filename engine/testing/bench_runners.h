// svbench's runner mode: the throughput of the parallel chunk runner against
// the sequential one over several spans of the longest chunk length.
#pragma once

// spans spans of seconds each (generated audio), the best of runs runs of
// each width; prints the figures. 0, or 1 on failure.
int svbench_runners(const char *model_path, int threads, int spans, double seconds, int runs);
