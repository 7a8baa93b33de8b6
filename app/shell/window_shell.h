// The window application on this desktop: a GtkApplication (one instance per
// session over the session bus; a later start hands its files to the first)
// with one window holding the menu bar and a WebKitGTK web view that shows
// the page from the app scheme. It is the application handle the core talks
// to: events go to the page through the main loop in the order they are
// emitted, file panels open on the main thread while the asking task waits.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/call_queue.h"
#include "app/core/handle.h"
#include "app/shell/window_size.h"

namespace sorvat::app {
class PlaybackServer;
}

namespace sorvat::app::shell {

// One served page file.
struct PageReply {
  int status = 404;
  std::string content_type;
  std::string body;
};

struct ShellOptions {
  std::string app_id = "app.sorvat";
  // The page's files by path ("/index.html") and the policy they carry.
  std::function<PageReply(std::string_view path)> serve;
  std::string content_security_policy;
  // Folders; the defaults are the application's own.
  std::function<FolderLookup()> data_dir = default_app_data_dir;
  std::function<FolderLookup()> cache_dir = default_audio_cache_dir;
  // Runs once the window exists and before the page loads (tests hook in here).
  std::function<void(class WindowShell &)> after_setup;
  bool console_to_stdout = false;
};

class WindowShell final : public AppHandle {
 public:
  WindowShell(ShellOptions options, std::vector<std::string> args);
  ~WindowShell() override;
  WindowShell(const WindowShell &) = delete;
  WindowShell &operator=(const WindowShell &) = delete;

  // Registers on the session bus; a second instance hands over its files
  // and ends. Runs the event loop; the exit status.
  int run();

  AppState &state() override { return state_; }
  AsyncRuntime &runtime() override { return runtime_; }
  std::optional<std::string> emit(std::string_view event, const std::string &payload) override;
  FolderLookup app_data_dir() override { return options_.data_dir(); }
  FolderLookup audio_cache_dir() override { return options_.cache_dir(); }
  std::optional<fs::path> resource_dir() override;
  std::vector<std::string> launch_args() override { return args_; }
  DialogAnswer show_dialog(const DialogRequest &request) override;

  GtkApplication *application() const { return app_; }
  GtkWindow *window() const { return window_; }
  WebKitWebView *view() const { return view_; }
  // The size the window opened at (logical pixels).
  Size opening() const;

  // The page's own record of its open files, kept on the main thread while
  // the program runs so that a page loaded again can take them back. False
  // (nothing kept) past a size no list of open files reaches.
  bool keep_open_files(std::string text);
  const std::optional<std::string> &open_files_kept() const { return open_files_; }

  // The page's web process ended (`why` says how): loads the page again.
  void page_ended(const char *why);

  // The page has put up its first screen: the window shows (it stays
  // hidden until then, or until a few seconds have gone, rather than
  // show an empty view while the web engine starts).
  void page_drawn();

  // Runs `work` on the main thread: at once when called there, else on a
  // later turn of the main loop (never on the calling thread, even while
  // the main loop is between turns). `work` may be move-only; it is
  // destroyed on the main thread too.
  template <class Work>
  static void on_main(Work work);

  // The count of pages loaded into the view: a reply or event meant for an
  // earlier one is not given to the page shown now.
  uint64_t page_shown() const { return page_shown_; }

  // An Open panel's files (`answer`) chosen for the page shown as `page`:
  // the answer itself while that page is still shown, else nothing, and the
  // files go to the page shown now as an "open" event once it runs.
  DialogAnswer for_page_shown(DialogRequest::Kind kind, uint64_t page, DialogAnswer answer);

  // The page shown has made a call: it runs (main thread).
  void page_called();

  // The page's calls, taken in the order they came (main thread).
  CallQueue &calls() { return calls_; }

 private:
  friend struct ShellSignals;
  friend struct DragSignals;
  friend struct ViewSignals;
  friend struct MenuSignals;
  void setup();
  void build_menus();
  void create_window();
  void size_window();
  void show_window();
  void create_view();
  void on_menu_event(std::string_view id);
  void on_size_changed();
  void hand_over(GFile **files, int count);
  void bring_back();
  void queue_event(std::string event, std::string payload);
  void flush_events();
  void drag_event(std::string_view type, const std::vector<std::string> &paths, double x, double y);
  void give_owed_files();

  ShellOptions options_;
  std::vector<std::string> args_;
  AppState state_;
  // The page's calls on their way to the dispatcher. Made before the run
  // time, so that it outlasts the tasks the run time waits for as it goes.
  CallQueue calls_;
  AsyncRuntime runtime_;
  GtkApplication *app_ = nullptr;
  GtkWindow *window_ = nullptr;
  WebKitWebView *view_ = nullptr;
  std::unique_ptr<PlaybackServer> playback_;
  std::string audio_folder_text_, audio_prefix_;
  std::optional<std::string> open_files_;
  std::optional<std::chrono::steady_clock::time_point> last_page_end_;
  uint64_t page_shown_ = 0;  // main thread only
  // The last page that has made a call, and the files chosen for a page
  // that went away before they came, waiting for the next one (main thread).
  uint64_t page_running_ = 0;
  std::vector<fs::path> owed_files_;
  bool window_shown_ = false;
  guint show_anyway_ = 0;  // the timer that shows a window whose page is slow

  mutable std::mutex opening_lock_;  // the remembered opening size
  std::optional<Size> opening_;
  std::optional<ResizeMemory> resizes_;

  std::mutex events_lock_;  // the events on their way to the page
  std::vector<std::pair<std::string, std::string>> events_;
  bool flush_queued_ = false;

  // A drag of files over the web view.
  struct Drag {
    bool active = false, dropping = false;
    std::vector<std::string> paths;
    double x = 0, y = 0;
    guint leave_source = 0;
  } drag_;
};

namespace detail {
struct MainWork {
  virtual ~MainWork() = default;
  virtual void run() = 0;
};
template <class Work>
struct MainWorkOf final : MainWork {
  explicit MainWorkOf(Work w) : work(std::move(w)) {}
  void run() override { work(); }
  Work work;
};
void run_or_post(MainWork *work);  // takes `work`
}  // namespace detail

// The thread the window runs on (the first to ask: the shell asks as it is
// made, before GTK starts); true there.
bool on_main_thread();

template <class Work>
void WindowShell::on_main(Work work) {
  detail::run_or_post(new detail::MainWorkOf<Work>(std::move(work)));
}

// With SORVAT_TRACE_TIMES=1 in the environment, "sorvat: +MS ms: WHAT" on
// standard error, MS counted from the process's start: where the time of
// starting and quitting goes.
void trace_time(std::string_view what);

// The window application's entry: `args` are the program's arguments after
// its name. Does not return while the window runs.
int run_window(const std::vector<std::string> &args, ShellOptions options);

}  // namespace sorvat::app::shell
