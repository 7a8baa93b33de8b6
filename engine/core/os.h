// The engine's operating-system layer: file mapping, core counts, the clock,
// the throttle bracket and processor features. Everything else is portable.
#pragma once
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

FILE *sv_os_fopen(const char *path, const char *mode);

// Read-only private mapping of the whole file; NULL with a message on failure.
void *sv_map_file(const char *path, size_t *out_len, char *err, size_t err_size);
void sv_unmap(void *addr, size_t len);
// 1 when the file behind a mapping of sv_map_file was cut short or written in
// place since it was mapped (a read past its new end, which would have been
// SIGBUS, now reads zeros), else 0.
int sv_map_changed(const void *addr);

int sv_os_cores(void);       // physical cores, at least 1
int sv_os_fast_cores(void);  // performance cores, at least 1
// The most threads the system could let this process run at once (INT_MAX
// when it says nothing): a request above it cannot succeed.
int sv_os_thread_limit(void);

// What other processes take of the computer, measured between one call and
// the next by an owner's own probe (zeroed before its first use): the
// processors' busy time less this process's own, over the time between the
// calls.
typedef struct sv_os_load {
  double at, busy, self;  // the last sample: clock, all processors' busy seconds, this process's
  double others;          // processors other processes kept busy on average, last figure
} sv_os_load;
// The figure since the probe's last sample, in processors (0 on the first
// call and where the system does not say); a call less than 50 ms after the
// last sample returns the last figure and keeps the sample.
double sv_os_others_busy(sv_os_load *probe);
// The participants worth running now, for a pool of `most` whose count the
// caller did not choose: the cores other processes leave free (rounded to
// the nearest), at most `most`, when at least half of `most` (and 2) are
// free; all of `most` when fewer are. A participant beyond the free cores
// only shares a core with a busy process, and every time the system preempts
// it in the middle of a job the whole run waits for it; but where most cores
// are busy every participant shares one anyway, and fewer of them would only
// get a smaller share of the computer (on 8 cores each kept busy by another
// process, 8 participants finish a span in about two thirds of the time 4
// take).
int sv_os_threads_for_load(sv_os_load *probe, int most);
// The rule itself, for `busy_cores` of `cores` kept busy by others.
int sv_os_threads_for_busy(double busy_cores, int cores, int most);

typedef void (*sv_os_job)(void *arg, int thread, int threads);
void sv_os_on_fast_cores(sv_os_job job, void *arg);

double sv_os_now(void);  // seconds, monotonic raw clock

typedef struct sv_throttle {
  void *w[3];
} sv_throttle;
sv_throttle sv_os_unthrottle(void);
void sv_os_rethrottle(sv_throttle token);

// First feature of the NULL-terminated list that the processor lacks, or NULL.
const char *sv_os_cpu_lacks(const char *const *features);

// Test hooks: pretend a feature is missing (comma-separated names, NULL to
// clear), or override the fast-core count (0 restores the machine's).
void sv_os_test_hide_features(const char *names);
void sv_os_test_set_fast_cores(int n);

#ifdef __cplusplus
}
#endif
