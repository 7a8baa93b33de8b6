// The web view: the app scheme that serves the page's files with their
// policy, the scripts put on the page before its own, the bridge's two
// message channels, the refusal of every navigation away from the page, and
// files dragged over the view as enter / over / drop / leave.
#include <libsoup/soup.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/commands/dispatch.h"
#include "app/records/page_json.h"
#include "app/records/page_path.h"
#include "app/shell/automation.h"
#include "app/shell/page_scripts.h"
#include "app/shell/script_reply.h"
#include "app/shell/window_shell.h"
#include "engine/core/check.h"
#include "library/strings.h"
#include "sorvat_text.h"

namespace sorvat::app::shell {

namespace {

WindowShell *shell_of(gpointer data) { return static_cast<WindowShell *>(data); }

bool page_is_ours(WebKitWebView *view) {
  const char *uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && !page_path_of(uri).empty();
}

void serve_page_file(WebKitURISchemeRequest *request, gpointer data) {
  auto *options = static_cast<const ShellOptions *>(data);
  const char *uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = uri ? page_path_of(uri) : "";
  PageReply reply;
  if (!path.empty() && options->serve) reply = options->serve(path);
  trace_time("served " + path + " (" + std::to_string(reply.body.size()) + " bytes)");
  if (reply.status != 200) reply.body = "not found";
  gsize size = reply.body.size();
  GBytes *bytes = g_bytes_new(reply.body.data(), size);
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, reply.status, reply.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(
      response, reply.content_type.empty() ? "text/plain; charset=utf-8" : reply.content_type.c_str());
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!options->content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", options->content_security_policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only the page itself may be shown: links, dropped files and new windows
// never replace it (outside links open through the page's commands).
gboolean decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction *action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && !page_path_of(uri).empty()) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_invoke(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply, gpointer data) {
  WindowShell *shell = shell_of(data);
  ScriptReply owed(reply, shell->page_shown());
  if (!page_is_ours(shell->view())) {
    owed.answer(reply_envelope(false, text::json_quoted("refused: not the application's page")), shell->page_shown());
    return TRUE;
  }
  shell->page_called();
  char *text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  CallQueue::Text call_text{text ? std::string_view(text) : std::string_view(),
                            std::shared_ptr<const void>(text, g_free)};
  // The call answers once (Reply sees to that), from any thread: the owed
  // reply moves to the main thread with the answer and is answered there.
  auto box = std::make_shared<ScriptReply>(std::move(owed));
  auto sink = [shell, box](bool ok, const std::string &json) {
    WindowShell::on_main([shell, owed = std::move(*box), envelope = reply_envelope(ok, json)]() mutable {
      trace_time("answered a call");
      owed.answer(envelope, shell->page_shown());
    });
  };
  // Parsed, and run when it may, in its turn (call_queue.h).
  shell->calls().take(std::move(call_text), std::make_shared<Reply>(sink), true);
  return TRUE;
}

// A tooltip belongs to the screen that showed it. The web view learns what
// is under the pointer only when the pointer moves (and, in a window that
// is not active, not even after a change of layout), so a tooltip shown
// over one screen would stay over the next: when the page changes screens,
// the tooltip is put away and none is shown again until the pointer moves.
constexpr const char *kTipStale = "sorvat-tooltip-stale";

gboolean tooltip_query(GtkWidget *view, gint, gint, gboolean, GtkTooltip *, gpointer) {
  if (!g_object_get_data(G_OBJECT(view), kTipStale)) return FALSE;  // the web view answers
  g_signal_stop_emission_by_name(view, "query-tooltip");
  return FALSE;
}

gboolean pointer_moved(GtkWidget *view, GdkEvent *, gpointer) {
  g_object_set_data(G_OBJECT(view), kTipStale, nullptr);
  return FALSE;
}

void put_tooltip_away(WebKitWebView *view) {
  if (!view) return;
  g_object_set_data(G_OBJECT(view), kTipStale, GINT_TO_POINTER(1));
  gtk_widget_trigger_tooltip_query(GTK_WIDGET(view));
}

gboolean on_window_message(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply,
                           gpointer data) {
  WindowShell *shell = shell_of(data);
  ScriptReply owed(reply, shell->page_shown());
  auto answer = [&](const std::string &envelope) { owed.answer(envelope, shell->page_shown()); };
  char *text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  std::string what = text ? text : "";
  g_free(text);
  GtkWindow *window = shell->window();
  GdkWindow *gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (what == "fullscreen") {
    bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    answer(reply_envelope(true, full ? "true" : "false"));
  } else if (what == "drag" && page_is_ours(shell->view())) {
    GdkDisplay *display = gdk ? gdk_window_get_display(gdk) : nullptr;
    GdkSeat *seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice *pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    }
    answer(reply_envelope(true, "null"));
  } else if (what == "drawn" && page_is_ours(shell->view())) {
    shell->page_drawn();
    answer(reply_envelope(true, "null"));
  } else if (what.starts_with("files:") && page_is_ours(shell->view())) {
    answer(shell->keep_open_files(what.substr(6)) ? reply_envelope(true, "null")
                                                  : reply_envelope(false, text::json_quoted("too much to keep")));
  } else if (what == "tooltip") {
    put_tooltip_away(shell->view());
    answer(reply_envelope(true, "null"));
  } else if (what == "files" && page_is_ours(shell->view())) {
    const std::optional<std::string> &kept = shell->open_files_kept();
    answer(reply_envelope(true, kept ? text::json_quoted(*kept) : "null"));
  } else {
    answer(reply_envelope(false, text::json_quoted("unknown window request")));
  }
  return TRUE;
}

void add_script(WebKitUserContentManager *manager, const std::string &source) {
  WebKitUserScript *script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

const char *termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it used more memory than allowed";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended on purpose";
  }
  return "for an unknown reason";
}

bool offers_files(GdkDragContext *context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList *t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

}  // namespace

struct DragSignals {
  static gboolean motion(GtkWidget *widget, GdkDragContext *context, gint x, gint y, guint time, gpointer data) {
    WindowShell *shell = shell_of(data);
    auto &drag = shell->drag_;
    if (!drag.active && !offers_files(context)) return FALSE;  // the page's own drags
    drag.x = x;
    drag.y = y;
    if (drag.leave_source) {  // back over the view before the leave went out
      g_source_remove(drag.leave_source);
      drag.leave_source = 0;
    }
    if (!drag.active) {
      drag.active = true;
      drag.dropping = false;
      drag.paths.clear();
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    } else if (!drag.dropping) {
      shell->drag_event("over", drag.paths, x, y);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static gboolean leave_later(gpointer data) {
    WindowShell *shell = shell_of(data);
    shell->drag_.leave_source = 0;
    if (shell->drag_.active && !shell->drag_.dropping) {
      shell->drag_.active = false;
      shell->drag_event("leave", {}, shell->drag_.x, shell->drag_.y);
    }
    return G_SOURCE_REMOVE;
  }

  static void leave(GtkWidget *widget, GdkDragContext *, guint, gpointer data) {
    WindowShell *shell = shell_of(data);
    if (!shell->drag_.active) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave just before a drop: wait a turn to tell them apart.
    if (!shell->drag_.leave_source) shell->drag_.leave_source = g_timeout_add(50, leave_later, shell);
  }

  static gboolean drop(GtkWidget *widget, GdkDragContext *context, gint x, gint y, guint time, gpointer data) {
    WindowShell *shell = shell_of(data);
    auto &drag = shell->drag_;
    if (!drag.active) return FALSE;
    if (drag.leave_source) {
      g_source_remove(drag.leave_source);
      drag.leave_source = 0;
    }
    drag.dropping = true;
    drag.x = x;
    drag.y = y;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void received(GtkWidget *widget, GdkDragContext *context, gint, gint, GtkSelectionData *selection, guint,
                       guint time, gpointer data) {
    WindowShell *shell = shell_of(data);
    auto &drag = shell->drag_;
    if (!drag.active) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar **uris = gtk_selection_data_get_uris(selection)) {
      for (gchar **u = uris; *u; u++) {
        if (gchar *path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    if (drag.dropping) {
      drag.active = false;
      drag.dropping = false;
      shell->drag_event("drop", paths, drag.x, drag.y);
      gtk_drag_finish(context, TRUE, FALSE, time);
    } else {
      drag.paths = paths;
      shell->drag_event("enter", paths, drag.x, drag.y);
    }
  }
};

struct ViewSignals {
  static void terminated(WebKitWebView *, WebKitWebProcessTerminationReason reason, gpointer data) {
    shell_of(data)->page_drawn();  // a window whose page keeps failing still shows
    shell_of(data)->page_ended(termination_text(reason));
  }
  static void load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
    // Replies still owed to the page being replaced are not given to the new one.
    if (event == WEBKIT_LOAD_STARTED) ++shell_of(data)->page_shown_;
    if (event == WEBKIT_LOAD_COMMITTED) trace_time("page load committed");
    if (event == WEBKIT_LOAD_FINISHED) trace_time("page load finished");
  }
};

// A page whose web process died would stay blank: it is loaded again, and
// takes its open files back from what it kept here. A page that ends again
// soon after coming back may have been ended by what it brought back: the
// next one starts with nothing open rather than end the same way for ever.
void WindowShell::page_ended(const char *why) {
  SV_ASSERT(on_main_thread());
  ++page_shown_;  // what was owed to the page that ended goes with it
  auto now = std::chrono::steady_clock::now();
  bool soon = last_page_end_ && now - *last_page_end_ < std::chrono::seconds(30);
  last_page_end_ = now;
  if (soon && open_files_) open_files_ = R"({"files":[]})";
  std::fprintf(stderr, "sorvat: the page's web process ended (%s); loading the page again%s\n", why,
               soon && open_files_ ? " without its open files" : "");
  if (view_) webkit_web_view_load_uri(view_, std::string(kPageUri).c_str());
}

void WindowShell::drag_event(std::string_view type, const std::vector<std::string> &paths, double x, double y) {
  std::string payload = "{\"type\":" + text::json_quoted(type) + ",\"paths\":[";
  for (size_t i = 0; i < paths.size(); i++) {
    if (i) payload += ',';
    payload += path_json(fs::path(paths[i]));
  }
  payload += "],\"position\":{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}}";
  queue_event("", payload);  // the empty name is the drag-and-drop channel
}

void WindowShell::create_view() {
  // The page keeps nothing between runs, so the web view keeps no caches or
  // storage of its own on disk.
  static WebKitWebContext *context = nullptr;
  if (!context) {
    context = webkit_web_context_new_ephemeral();
    std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page_file, &options_, nullptr);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    allow_automation(context, *this);
  }
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  add_script(content, strings_script(catalog_text()));
  add_script(content, bridge_script(audio_folder_text_, audio_prefix_));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kInvokeChannel, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kWindowChannel, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kInvokeChannel).c_str(),
                   G_CALLBACK(on_invoke), this);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kWindowChannel).c_str(),
                   G_CALLBACK(on_window_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", automation_requested(), nullptr));
  g_object_unref(content);
  WebKitSettings *settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(ViewSignals::terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(ViewSignals::load_changed), this);
  g_signal_connect(view_, "query-tooltip", G_CALLBACK(tooltip_query), nullptr);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(pointer_moved), nullptr);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(DragSignals::motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(DragSignals::leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(DragSignals::drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(DragSignals::received), this);
}

}  // namespace sorvat::app::shell
