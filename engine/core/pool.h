// The engine's worker pool and its heap mutex.
//
// All parallel work in the engine has one shape: run a job for indices 0 to
// n - 1 and wait until every index has run. The thread that starts a run is
// participant 0 and works on it too; workers 1 .. threads - 1 spin briefly on
// a generation word between runs and then sleep. The last worker can also be
// lent to one side job that runs beside the following runs.
//
// One thread drives a pool: run, aside, join and set_active are called by the
// pool's owner between runs, never concurrently and never from inside a job
// of the same pool.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sv_pool sv_pool;

// job(argument, index, participant): index 0 .. n - 1, participant the number
// of the thread running it (0 for the caller of the run).
typedef void (*sv_pool_fn)(void *arg, int index, int participant);

// threads = active = n, clamped to 1 .. 65535; NULL when memory or a thread
// cannot be had (the workers started so far are stopped and joined first).
sv_pool *sv_pool_new(int n);
// The same, with the reason for a NULL written to err: "out of memory" or
// "could not start N threads: <the system's reason> ...".
sv_pool *sv_pool_new_err(int n, char *err, size_t err_size);
// Stops and joins the workers and frees everything; NULL does nothing.
void sv_pool_free(sv_pool *pool);
int sv_pool_threads(const sv_pool *pool);
int sv_pool_active(const sv_pool *pool);
// active = 1 when n <= 0, else min(n, threads); wakes parked workers when it grows.
void sv_pool_set_active(sv_pool *pool, int n);
// Runs job(arg, index, participant) once for every index 0 .. n - 1 and
// returns when all have returned. A NULL pool runs everything on the caller.
void sv_pool_run(sv_pool *pool, sv_pool_fn job, void *arg, int n);
// Several independent job lists run as one: indices 0 .. parts[0].n - 1 go
// to parts[0].job, the next parts[1].n to parts[1].job as its 0 .. n - 1, and
// so on, claimed in that order. One run has one end to wait for, so lists
// that do not depend on each other should share it: on a computer where other
// programs keep every core busy, each end waits for whichever participant the
// system has just preempted.
typedef struct sv_pool_part {
  sv_pool_fn job;
  void *arg;
  int n;
} sv_pool_part;
void sv_pool_run_parts(sv_pool *pool, const sv_pool_part *parts, int count);
// Hands fn(arg) to the last worker and returns at once; on a one-thread pool
// it is only stored and runs inside sv_pool_join; without a pool (NULL) it
// runs at once on the caller. The side job must not use the pool.
void sv_pool_aside(sv_pool *pool, void (*fn)(void *), void *arg);
// Returns when the side job has finished (on a one-thread pool: runs it, once).
void sv_pool_join(sv_pool *pool);

typedef struct sv_lock sv_lock;
sv_lock *sv_lock_new(void);
void sv_lock_take(sv_lock *lock);
void sv_lock_give(sv_lock *lock);
void sv_lock_free(sv_lock *lock);

// Internal: the participant count sv_pool_new makes for a request of n.
int sv_pool_clamp(int n);
// Test hook: how many workers are asleep on a condition right now.
int sv_pool_test_sleepers(sv_pool *pool);
// Test hook: starting worker i (1 or more) fails as if the system refused
// the thread, in every pool made until the hook is cleared with 0.
void sv_pool_test_fail_thread(int i);

#ifdef __cplusplus
}
#endif
