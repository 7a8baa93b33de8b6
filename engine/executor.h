// A small process-wide executor: jobs handed to it run on worker threads of
// its own, several at once, in the order they were queued. The runners queue
// one Core ML prediction per slot here and wait for each slot's signal.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Queues fn(arg) and returns at once. When no worker thread exists and none
// can be started, fn runs on the caller before this returns.
void sv_exec_async(void (*fn)(void *), void *arg);

#ifdef __cplusplus
}
#endif
