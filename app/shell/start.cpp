/*
 * Starts the window by first assembling its options, the page-file server and the content policy,
 * on a separate thread with an 8 MiB stack. It then hands them to `run_window`. The caller waits
 * on that thread with a join before reading the result, so the optional it fills lives on the
 * caller's stack throughout. A failure to create the thread, or options left unfilled, ends with
 * exit code 101.
 */
#include "app/shell/start.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "app/page_host/page_files.h"
#include "app/shell/automation.h"
#include "app/shell/window_shell.h"

namespace sorvat::app::shell {

namespace {

ShellOptions built_in_options() {
  ShellOptions options;
  options.serve = [](std::string_view path) {
    PageReply reply;
    const PageFile *file = find_page_file(path);
    // A path with no page file returns the reply as default-constructed.
    if (!file) return reply;
    std::optional<std::string> bytes = page_file_bytes(*file);
    // A file that exists but whose bytes cannot be produced is reported and answered with status
    // 500.
    if (!bytes) {
      std::fprintf(stderr, "sorvat: the page file %.*s is damaged\n", int(path.size()), path.data());
      reply.status = 500;
      return reply;
    }
    reply.status = 200;
    reply.content_type = std::string(file->content_type);
    reply.body = std::move(*bytes);
    return reply;
  };
  options.content_security_policy = std::string(content_security_policy());
  return options;
}

// The thread entry point. `out` points at the caller's optional, which stays alive because
// `start_window` joins before reading it.
void *build_options(void *out) {
  *static_cast<std::optional<ShellOptions> *>(out) = built_in_options();
  return nullptr;
}

}  // namespace

int start_window(const std::vector<std::string> &args) {
  trace_time("starting");
  std::optional<ShellOptions> options;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int error = pthread_create(&thread, &attr, build_options, &options);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
    return 101;
  }
  pthread_join(thread, nullptr);
  trace_time("configuration made");
  if (!options) {
    std::fputs("sorvat could not start: the built-in configuration could not be made\n", stderr);
    return 101;
  }
  return run_window(take_automation_flag(args), std::move(*options));
}

}  // namespace sorvat::app::shell
