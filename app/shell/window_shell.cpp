#include "app/shell/window_shell.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>
#include <thread>

#include "app/recent/cache_sweep.h"
#include "app/commands/dispatch.h"
#include "app/page_host/playback_server.h"
#include "app/records/page_json.h"
#include "app/records/page_path.h"
#include "app/shell/page_scripts.h"
#include "app/shell/script_reply.h"
#include "engine/core/check.h"
#include "library/strings.h"
#include "store/housekeeping.h"
#include "store/settings.h"

namespace sorvat::app::shell {

namespace {

gboolean run_main_work(gpointer data) {
  static_cast<detail::MainWork *>(data)->run();
  return G_SOURCE_REMOVE;
}

void free_main_work(gpointer data) { delete static_cast<detail::MainWork *>(data); }

std::optional<fs::path> folder_of(const FolderLookup &lookup) {
  if (auto *path = std::get_if<fs::path>(&lookup)) return *path;
  return std::nullopt;
}

}  // namespace

void trace_time(std::string_view what) {
  static const bool on = [] {
    const char *v = std::getenv("SORVAT_TRACE_TIMES");
    return v && std::strcmp(v, "1") == 0;
  }();
  if (!on) return;
  // The process's start in clock ticks since boot (field 22 of its stat line).
  static const double started_ms = [] {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::string rest = line.substr(close + 2);
    char *p = rest.data();
    for (int field = 3; field < 22 && *p; ++field) {
      while (*p && *p != ' ') ++p;
      while (*p == ' ') ++p;
    }
    return std::strtod(p, nullptr) * 1000.0 / double(sysconf(_SC_CLK_TCK));
  }();
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double ms = double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6 - started_ms;
  std::fprintf(stderr, "sorvat: +%.0f ms: %.*s\n", ms, int(what.size()), what.data());
}

bool on_main_thread() {
  static const std::thread::id main = std::this_thread::get_id();
  return std::this_thread::get_id() == main;
}

namespace detail {

// Not g_main_context_invoke: from a thread with no main context of its own
// it runs the work right there whenever it can take the default context,
// which it can while the main loop is between turns or not yet running.
void run_or_post(MainWork *work) {
  if (on_main_thread()) {
    work->run();
    delete work;
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_work, work, free_main_work);
}

}  // namespace detail

// The GObject signal handlers, which reach the shell through user data.
struct ShellSignals {
  static void startup(GApplication *, gpointer self) { static_cast<WindowShell *>(self)->setup(); }
  static void activate(GApplication *, gpointer self) { static_cast<WindowShell *>(self)->bring_back(); }
  static void open(GApplication *, GFile **files, gint count, gchar *, gpointer self) {
    static_cast<WindowShell *>(self)->hand_over(files, count);
  }
  static void size_allocate(GtkWidget *, GdkRectangle *, gpointer self) {
    static_cast<WindowShell *>(self)->on_size_changed();
  }
  static gboolean window_state(GtkWidget *, GdkEventWindowState *, gpointer self) {
    static_cast<WindowShell *>(self)->on_size_changed();
    return FALSE;
  }
  static void destroy(GtkWidget *, gpointer self) {
    auto *shell = static_cast<WindowShell *>(self);
    shell->window_ = nullptr;
    shell->view_ = nullptr;
  }
};

WindowShell::WindowShell(ShellOptions options, std::vector<std::string> args)
    : options_(std::move(options)),
      args_(std::move(args)),
      calls_(*this, {.to_main = [](std::function<void()> work) { on_main(std::move(work)); },
                     .away = [this](std::function<void()> work) { return runtime_.spawn(std::move(work)); }}) {
  (void)on_main_thread();  // this thread is the main one
  calls_.on_start = [](std::string_view name) { trace_time("command " + std::string(name)); };
  app_ = gtk_application_new(options_.app_id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app_, "startup", G_CALLBACK(ShellSignals::startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(ShellSignals::activate), this);
  g_signal_connect(app_, "open", G_CALLBACK(ShellSignals::open), this);
}

WindowShell::~WindowShell() {
  if (playback_) playback_->stop();
  g_object_unref(app_);
}

std::optional<fs::path> WindowShell::resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path shared = exe.parent_path().parent_path() / "share" / "sorvat";
  if (fs::is_directory(shared, ec)) return shared;
  return std::nullopt;
}

Size WindowShell::opening() const {
  std::lock_guard guard(opening_lock_);
  return opening_.value_or(Size{});
}

int WindowShell::run() {
  g_set_prgname("sorvat");  // the window's class, as the desktop entry names it
  // Registering starts the first instance (its set-up makes the window), so
  // the display must be there before.
  trace_time("starting the toolkit");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("sorvat could not start: the display cannot be opened\n", stderr);
    return 101;
  }
  GError *error = nullptr;
  // Without a session bus GApplication runs as a lone instance.
  trace_time("toolkit started; registering on the session bus");
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    std::fprintf(stderr, "sorvat could not start: %s\n", error ? error->message : "no application");
    g_clear_error(&error);
    return 101;
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    // Another window is open: it gets the files (or is brought to the front).
    std::vector<GFile *> files;
    for (const std::string &arg : args_) files.push_back(g_file_new_for_commandline_arg(arg.c_str()));
    if (files.empty()) {
      g_application_activate(G_APPLICATION(app_));
    } else {
      g_application_open(G_APPLICATION(app_), files.data(), static_cast<int>(files.size()), "");
    }
    for (GFile *file : files) g_object_unref(file);
    // The hand-over is sent asynchronously: let it leave before the process ends.
    if (GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(app_)))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return 0;
  }
  // The launch arguments reach the page through `initial_files`, so the
  // loop starts without them (and without GApplication's own options).
  char name[] = "sorvat";
  char *argv[] = {name, nullptr};
  trace_time("registered; running");
  int status = g_application_run(G_APPLICATION(app_), 1, argv);
  trace_time("the event loop ended");
  return status;
}

void WindowShell::setup() {
  trace_time("setting up");
  // Housekeeping of the data and models folders, on a thread nobody waits
  // for: the temporaries of writers that were killed, then the models.
  if (auto data = folder_of(app_data_dir())) {
    try {
      std::thread([folder = *data] {
        (void)store::tidy_temporaries(folder);
        store::tidy_models_folder(folder);
      }).detach();
    } catch (const std::system_error &) {
    }
  }
  start_cache_sweep(*this);
  if (auto cache = folder_of(audio_cache_dir())) {
    std::error_code ec;
    fs::create_directories(*cache, ec);
    playback_ = std::make_unique<PlaybackServer>(*cache);
    if (playback_->start()) {
      // The bridge turns a playback copy's path into the server's address
      // without asking: the folder's text and the address of a name in it.
      const std::string probe = "sorvat-probe.wav";
      std::string url = playback_->url_for(*cache / probe);
      if (url.size() > probe.size() && url.compare(url.size() - probe.size(), probe.size(), probe) == 0) {
        audio_prefix_ = url.substr(0, url.size() - probe.size());
        audio_folder_text_ = page_path_text(*cache);
      }
    }
  }
  trace_time("playback server started");
  build_menus();
  create_window();
  trace_time("window and web view made");
  if (options_.after_setup) options_.after_setup(*this);
  size_window();
  trace_time("loading the page; the window shows once it has drawn");
  webkit_web_view_load_uri(view_, std::string(kPageUri).c_str());
  show_anyway_ = g_timeout_add(
      3000,
      +[](gpointer self) -> gboolean {
        auto *shell = static_cast<WindowShell *>(self);
        shell->show_anyway_ = 0;
        trace_time("the page has not drawn yet: showing the window");
        shell->show_window();
        return G_SOURCE_REMOVE;
      },
      this);
}

void WindowShell::page_drawn() {
  if (window_shown_) return;
  trace_time("the page drew its first screen");
  show_window();
}

void WindowShell::show_window() {
  SV_ASSERT(on_main_thread());
  if (show_anyway_) {
    g_source_remove(show_anyway_);
    show_anyway_ = 0;
  }
  if (window_shown_ || !window_) return;
  window_shown_ = true;
  gtk_widget_show_all(GTK_WIDGET(window_));
  g_signal_connect_after(window_, "size-allocate", G_CALLBACK(ShellSignals::size_allocate), this);
  g_signal_connect_after(window_, "window-state-event", G_CALLBACK(ShellSignals::window_state), this);
  trace_time("window shown");
}

void WindowShell::create_window() {
  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window_, "sorvat");
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), TRUE);
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(kMinSide);
  hints.min_height = static_cast<int>(kMinSide);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "destroy", G_CALLBACK(ShellSignals::destroy), this);
  create_view();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

void WindowShell::size_window() {
  std::optional<Size> saved;
  if (auto data = folder_of(app_data_dir())) {
    if (auto window = store::read_settings(*data).window) saved = Size{window->first, window->second};
  }
  std::optional<Screen> screen;
  GdkDisplay *display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor *monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    double scale = gdk_monitor_get_scale_factor(monitor);
    if (scale <= 0) scale = 1;
    // GDK measures monitors in logical pixels; the window's frame belongs to
    // the window manager and is not known before the window is mapped.
    screen = Screen{area.width * scale, area.height * scale, scale, 0, 0};
  }
  Size size = opening_size(saved, screen);
  {
    std::lock_guard guard(opening_lock_);
    opening_ = size;
    resizes_.emplace(size);
  }
  gtk_window_set_default_size(window_, static_cast<int>(size.width), static_cast<int>(size.height));
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // The view is shown inside the window now; the window itself once the page has drawn.
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window_)));
}

void WindowShell::on_size_changed() {
  if (!window_) return;
  GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return;
  // Maximized, minimized and full-screen sizes are the desktop's, not the user's.
  GdkWindowState state = gdk_window_get_state(gdk);
  if (gtk_window_is_maximized(window_) || (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN)))
    return;
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  if (width <= 0 || height <= 0) return;
  {
    std::lock_guard guard(opening_lock_);
    if (!resizes_ || !resizes_->should_save(Size{double(width), double(height)})) return;
  }
  uint32_t change = ++store::settings_change_counter();
  auto data_dir = options_.data_dir;
  try {
    std::thread([data_dir, width, height, change] {
      store::save_settings_later([&] { return folder_of(data_dir()); }, width, height, change);
    }).detach();
  } catch (const std::system_error &) {
  }
}

namespace {

// The "open" event's paths.
std::string open_payload(const std::vector<fs::path> &paths) {
  std::string payload = "[";
  for (const fs::path &path : paths) {
    if (payload.size() > 1) payload += ',';
    payload += path_json(path);
  }
  return payload + ']';
}

}  // namespace

bool WindowShell::keep_open_files(std::string text) {
  SV_ASSERT(on_main_thread());
  constexpr std::size_t most = 8u << 20;
  if (text.size() > most) return false;
  open_files_ = std::move(text);
  return true;
}

void WindowShell::hand_over(GFile **files, int count) {
  SV_ASSERT(on_main_thread());
  std::vector<std::string> paths;
  for (int i = 0; i < count; i++) {
    char *path = g_file_get_path(files[i]);  // none for addresses that are not local files
    if (!path) continue;
    paths.emplace_back(path);
    g_free(path);
  }
  std::lock_guard guard(state_.pending.lock);
  if (!state_.page_ready.load(std::memory_order_acquire)) {
    for (std::string &path : paths) state_.pending.value.push_back(std::move(path));
    return;
  }
  if (!paths.empty()) (void)emit("open", open_payload(std::vector<fs::path>(paths.begin(), paths.end())));
  bring_back();
}

void WindowShell::give_owed_files() {
  SV_ASSERT(on_main_thread());
  if (owed_files_.empty()) return;
  std::string payload = open_payload(owed_files_);
  owed_files_.clear();
  (void)emit("open", payload);
}

void WindowShell::bring_back() {
  SV_ASSERT(on_main_thread());
  // A window not shown yet shows once its page has drawn.
  if (!window_ || !window_shown_) return;
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

std::optional<std::string> WindowShell::emit(std::string_view event, const std::string &payload) {
  if (!valid_event_name(event)) return "invalid event name: " + std::string(event);
  queue_event(std::string(event), payload);
  return std::nullopt;
}

void WindowShell::queue_event(std::string event, std::string payload) {
  bool first;
  {
    std::lock_guard guard(events_lock_);
    events_.emplace_back(std::move(event), std::move(payload));
    first = !flush_queued_;
    flush_queued_ = true;
  }
  // Always a later turn of the main loop, even from the main thread: the
  // events of one turn go to the page together, in the order they came.
  if (first) {
    auto flush = [this] { flush_events(); };
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_work, new detail::MainWorkOf<decltype(flush)>(flush), free_main_work);
  }
}

void WindowShell::flush_events() {
  SV_ASSERT(on_main_thread());
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard guard(events_lock_);
    batch.swap(events_);
    flush_queued_ = false;
  }
  if (!view_ || batch.empty()) return;
  std::string script = delivery_script(batch);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

int run_window(const std::vector<std::string> &args, ShellOptions options) {
  int status;
  {
    WindowShell shell(std::move(options), args);
    status = shell.run();
    trace_time("ending the process");
    std::fflush(nullptr);
    // Jobs still running end with the process, as the window has closed.
    _exit(status);
  }
  return status;
}

}  // namespace sorvat::app::shell
