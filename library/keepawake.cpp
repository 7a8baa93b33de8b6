#include "library/keepawake.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include <systemd/sd-bus.h>
#include "library/files.h"

namespace sorvat {

namespace {

// An inhibitor lives as long as the file descriptor logind hands back; the
// id names that descriptor here.
std::mutex held_lock;
std::map<uint32_t, files::Fd> held;  // id -> inhibitor descriptor
uint32_t next_id = 1;

int take_inhibitor(const std::string &why) {
  sd_bus *bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  int fd = -1;
  int rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "Inhibit", &error, &reply,
                              "ssss", "idle", "sorvat", why.c_str(), "block");
  if (rc >= 0) {
    int borrowed = -1;
    if (sd_bus_message_read(reply, "h", &borrowed) >= 0 && borrowed >= 0)
      fd = fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return fd;
}

}  // namespace

Assertion prevent_idle_sleep(std::string_view reason) {
  std::string why(reason);
  if (why.find('\0') != std::string::npos) why.clear();
  int fd = take_inhibitor(why);
  if (fd < 0) return {};
  std::lock_guard<std::mutex> guard(held_lock);
  uint32_t id = next_id++;
  held.emplace(id, files::Fd(fd));
  return {true, id};
}

void release_idle_sleep(Assertion assertion) {
  if (!assertion.taken) return;
  std::lock_guard<std::mutex> guard(held_lock);
  auto it = held.find(assertion.id);
  if (it == held.end()) return;
  held.erase(it);  // closes the descriptor, which lets the inhibitor go
}

size_t held_assertions() {
  std::lock_guard<std::mutex> guard(held_lock);
  return held.size();
}

}  // namespace sorvat
