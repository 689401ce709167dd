// The native window: a GTK window holding a WebKitGTK web view on the page server's address,
// and the desktop services (dialogs, folder picker, clipboard) run on GTK's thread for the
// worker threads that ask for them. Built as the window module, which the program loads only
// to open a window; what it uses of the program's own code comes from the program.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "shell/detail/window.h"

namespace marlix::shell::detail {
namespace {

// One request to GTK's thread and its answer, which a dialog may give much later.
class Pending {
 public:
  void Complete(Result<std::string> result) {
    {
      MutexLock lock(mu_);
      if (done_) return;
      done_ = true;
      result_ = std::move(result);
    }
    cv_.notify_all();
  }
  bool Done() {
    MutexLock lock(mu_);
    return done_;
  }
  Result<std::string> Wait() {
    MutexLock lock(mu_);
    cv_.wait(lock.Native(), [this]() REQUIRES(mu_) { return done_; });
    return result_;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool done_ GUARDED_BY(mu_) = false;
  Result<std::string> result_ GUARDED_BY(mu_) = "";
};

using PendingPtr = std::shared_ptr<Pending>;
constexpr const char* kPendingKey = "marlix-pending";

// Ties a request to a dialog: whichever of the answer or the dialog's end comes first.
void attachPending(GtkWidget* dialog, const PendingPtr& pending) {
  g_object_set_data_full(G_OBJECT(dialog), kPendingKey, new PendingPtr(pending),
                         [](gpointer p) { delete static_cast<PendingPtr*>(p); });
}

PendingPtr pendingOf(GtkWidget* dialog) {
  auto* p = static_cast<PendingPtr*>(g_object_get_data(G_OBJECT(dialog), kPendingKey));
  return p != nullptr ? *p : nullptr;
}

void onQuestionResponse(GtkDialog* dialog, gint response, gpointer) {
  if (auto p = pendingOf(GTK_WIDGET(dialog)))
    p->Complete(response == GTK_RESPONSE_YES ? "Yes" : "No");
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void onFolderResponse(GtkDialog* dialog, gint response, gpointer) {
  std::string folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      folder = name;
      g_free(name);
    }
  }
  if (auto p = pendingOf(GTK_WIDGET(dialog))) p->Complete(std::move(folder));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void onClipboardText(GtkClipboard*, const gchar* text, gpointer data) {
  auto* p = static_cast<PendingPtr*>(data);
  (*p)->Complete(std::string(text != nullptr ? text : ""));
  delete p;
}

// Thread-safety: the services are safe from any thread; they queue their work for GTK's
// thread and wait for it. Close runs on GTK's thread.
class GtkDesktop final : public Desktop, public std::enable_shared_from_this<GtkDesktop> {
 public:
  explicit GtkDesktop(GtkWindow* window)
      : window_(window), gtk_thread_(std::this_thread::get_id()) {}

  Result<std::string> ClipboardText() override {
    return onGtk("clipboard", [](GtkWindow*, const PendingPtr& p) {
      gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), onClipboardText,
                                 new PendingPtr(p));
    });
  }

  Result<> SetClipboardText(std::string_view text) override {
    auto done = onGtk("clipboard", [text = std::string(text)](GtkWindow*, const PendingPtr& p) {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                             static_cast<gint>(text.size()));
      p->Complete("");
    });
    if (!done) return Fail(done.error());
    return {};
  }

  Result<std::string> AskQuestion(const Question& question) override {
    return onGtk("question dialog", [question](GtkWindow* window, const PendingPtr& p) {
      // The text goes in as an argument of "%s": never read as markup or a format.
      GtkWidget* dialog = gtk_message_dialog_new(
          window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
      gtk_dialog_add_button(GTK_DIALOG(dialog), "No", GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "Yes", GTK_RESPONSE_YES);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), EqualFold(question.default_button, "Yes")
                                                              ? GTK_RESPONSE_YES
                                                              : GTK_RESPONSE_NO);
      attachPending(dialog, p);
      g_signal_connect(dialog, "response", G_CALLBACK(onQuestionResponse), nullptr);
      gtk_widget_show(dialog);
    });
  }

  Result<std::string> ChooseFolder(std::string_view title) override {
    return onGtk("folder picker",
                 [title = std::string(title)](GtkWindow* window, const PendingPtr& p) {
                   GtkWidget* dialog = gtk_file_chooser_dialog_new(
                       title.c_str(), window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                       GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
                   gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
                   gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
                   gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
                   attachPending(dialog, p);
                   g_signal_connect(dialog, "response", G_CALLBACK(onFolderResponse), nullptr);
                   gtk_widget_show(dialog);
                 });
  }

  Result<> OpenFolder(std::string_view path) override { return opener_.OpenFolder(path); }
  Result<> OpenFile(std::string_view path) override { return opener_.OpenFile(path); }
  Result<> OpenURL(std::string_view url) override { return opener_.OpenURL(url); }

  // The window is gone: every request waiting or still to come fails with ErrWindowClosed.
  void Close() {
    std::vector<PendingPtr> open;
    {
      MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      window_ = nullptr;
      for (auto& job : queue_) open.push_back(std::move(job.first));
      queue_.clear();
      for (auto& weak : started_)
        if (auto p = weak.lock()) open.push_back(std::move(p));
      started_.clear();
    }
    for (auto& p : open) p->Complete(Fail(ErrWindowClosed()));
  }

 private:
  using Job = std::function<void(GtkWindow* window, const PendingPtr& p)>;

  Result<std::string> onGtk(std::string_view what, Job job) {
    auto p = std::make_shared<Pending>();
    {
      MutexLock lock(mu_);
      if (closed_) return Fail(std::string(what) + " is unavailable", ErrWindowClosed());
      queue_.emplace_back(p, std::move(job));
    }
    if (std::this_thread::get_id() == gtk_thread_) {
      // Called from a hook on GTK's own thread: run the loop here until the answer comes.
      runQueue();
      while (!p->Done()) g_main_context_iteration(nullptr, TRUE);
    } else {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer self) -> gboolean {
            (*static_cast<std::shared_ptr<GtkDesktop>*>(self))->runQueue();
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<GtkDesktop>(shared_from_this()),
          [](gpointer self) { delete static_cast<std::shared_ptr<GtkDesktop>*>(self); });
    }
    auto result = p->Wait();
    if (!result) return Fail(std::string(what), result.error());
    return result;
  }

  // On GTK's thread.
  void runQueue() {
    while (true) {
      std::pair<PendingPtr, Job> job;
      GtkWindow* window;
      {
        MutexLock lock(mu_);
        if (queue_.empty() || closed_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        started_.push_back(job.first);
        window = window_;
      }
      job.second(window, job.first);
    }
  }

  Mutex mu_;
  GtkWindow* window_ GUARDED_BY(mu_);  // null once closed
  bool closed_ GUARDED_BY(mu_) = false;
  std::deque<std::pair<PendingPtr, Job>> queue_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<Pending>> started_ GUARDED_BY(mu_);
  const std::thread::id gtk_thread_;
  ExternalOpener opener_;
};

GdkPixbuf* iconFrom(ByteView png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon != nullptr) g_object_ref(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

}  // namespace

// A load of our page that fails (the server busy, a connection dropped) is tried again this
// many times in a row, after a pause that starts short and doubles up to a cap.
constexpr int kLoadRetries = 6;
constexpr guint kFirstRetryPauseMs = 250;
constexpr guint kMaxRetryPauseMs = 4000;

struct WindowImpl {
  Logger log;
  GtkWidget* window = nullptr;  // null once destroyed
  // Whether `window` still stands, for the threads that ask for a raise.
  std::atomic<bool> open{true};
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::shared_ptr<GtkDesktop> desktop;
  GMainLoop* loop = nullptr;
  std::string origin;
  std::string launch_url;  // holds the run's secret: never logged
  ExternalOpener opener;
  // The page's loads, on GTK's thread: retries since the last load that succeeded, whether
  // the current load failed, and the pending retry (0: none).
  int load_retries = 0;
  bool load_failed = false;
  guint retry_source = 0;

  static void onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    self->open = false;
    self->window = nullptr;
    self->view = nullptr;
    if (self->retry_source != 0) g_source_remove(std::exchange(self->retry_source, 0));
    self->desktop->Close();
    if (self->loop != nullptr) g_main_loop_quit(self->loop);
  }

  static gboolean onStop(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (self->window != nullptr) gtk_widget_destroy(self->window);
    return G_SOURCE_REMOVE;
  }

  bool ours(std::string_view uri) const {
    return uri == origin ||
           (uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/');
  }

  // The page stays on its origin. A link the user follows to a web site opens in the user's
  // browser; every other navigation elsewhere is dropped.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw != nullptr ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->ours(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) && CheckURLTarget(uri)) {
      if (auto ok = self->opener.OpenURL(uri); !ok)
        self->log.Warn("cannot open link in the browser", {{"error", ok.error()}});
    }
    return TRUE;
  }

  // Loads our page again from the launch address (which sets the session cookie anew) after
  // a pause that doubles with each retry since the last load that went through. Nothing when
  // the retries are spent, one is pending or the window is going: then 0.
  int scheduleReload(guint& pause_ms) {
    pause_ms = 0;
    if (load_retries >= kLoadRetries || retry_source != 0 || view == nullptr) return 0;
    pause_ms = std::min(kFirstRetryPauseMs << load_retries, kMaxRetryPauseMs);
    retry_source = g_timeout_add(pause_ms, onRetry, this);
    return ++load_retries;
  }

  static gboolean onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    guint pause_ms = 0;
    const int retry = self->scheduleReload(pause_ms);
    self->log.Warn("web view process ended, loading the page again",
                   {{"reason", static_cast<int>(reason)},
                    {"retry", retry},
                    {"retry_in", std::chrono::milliseconds(pause_ms)}});
    return FALSE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->load_failed = false;
    if (event == WEBKIT_LOAD_FINISHED && !self->load_failed) self->load_retries = 0;
  }

  // A failed load of our page is tried again, a few times with growing pauses; the error
  // page shows only once the retries are spent. A load cancelled by the next one is not
  // retried.
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                               gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    self->load_failed = true;
    const bool ours = self->ours(uri != nullptr ? uri : "");
    const bool cancelled =
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    guint pause_ms = 0;
    const int retry = ours && !cancelled ? self->scheduleReload(pause_ms) : 0;
    // The address may hold the run's secret: log only whether the page was ours.
    self->log.Warn("page load failed", {{"ours", ours},
                                        {"error", error != nullptr ? error->message : ""},
                                        {"retry", retry},
                                        {"retry_in", std::chrono::milliseconds(pause_ms)}});
    return retry != 0 ? TRUE : FALSE;
  }

  static gboolean onRaise(gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (self->window == nullptr) return G_SOURCE_REMOVE;
    GtkWindow* window = GTK_WINDOW(self->window);
    gtk_window_deiconify(window);
    gtk_window_present(window);
    self->log.Info("window raised for a second start");
    return G_SOURCE_REMOVE;
  }

  static gboolean onRetry(gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    self->retry_source = 0;
    if (self->view != nullptr) webkit_web_view_load_uri(self->view, self->launch_url.c_str());
    return G_SOURCE_REMOVE;
  }
};

class GtkNativeWindow final : public NativeWindow {
 public:
  explicit GtkNativeWindow(std::unique_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}
  ~GtkNativeWindow() override;
  std::shared_ptr<Desktop> desktop() const override { return impl_->desktop; }
  void Run(const std::string& url, const std::string& origin, int stop_fd) override;
  bool Raise() override;

 private:
  std::unique_ptr<WindowImpl> impl_;
};

NativeWindow* openWindow(const WindowOptions& options, const std::filesystem::path& web_data_dir,
                         const Logger& logger) {
  if (!gtk_init_check(nullptr, nullptr)) {
    logger.Warn("GTK cannot start on the display: running without a window");
    return nullptr;
  }
  auto impl = std::make_unique<WindowImpl>();
  impl->log = logger;

  std::string data_dir = web_data_dir.string();
  std::string cache_dir = (web_data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Every file comes from memory over loopback: caching them buys nothing.
  webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  GtkWidget* view = webkit_web_view_new_with_context(impl->web_context);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(WindowImpl::onDecidePolicy), impl.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(WindowImpl::onWebProcessGone),
                   impl.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(WindowImpl::onLoadChanged), impl.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(WindowImpl::onLoadFailed), impl.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry min{};
  min.min_width = options.min_width;
  min.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = iconFrom(options.icon)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  if (options.maximised) gtk_window_maximize(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), view);
  impl->window = window;
  impl->view = WEBKIT_WEB_VIEW(view);
  impl->desktop = std::make_shared<GtkDesktop>(GTK_WINDOW(window));
  g_signal_connect(window, "destroy", G_CALLBACK(WindowImpl::onDestroy), impl.get());
  return new GtkNativeWindow(std::move(impl));
}

GtkNativeWindow::~GtkNativeWindow() {
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  impl_->desktop->Close();
  // Let GTK finish what the destruction queued (the web view's processes end with it).
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
}

bool GtkNativeWindow::Raise() {
  if (!impl_->open) return false;
  // The destructor runs what is still queued while impl_ stands, so the source never
  // outlives it.
  g_idle_add(WindowImpl::onRaise, impl_.get());
  return true;
}

void GtkNativeWindow::Run(const std::string& url, const std::string& origin, int stop_fd) {
  impl_->origin = origin;
  impl_->launch_url = url;
  if (impl_->window == nullptr) return;
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  guint stop_source = g_unix_fd_add(stop_fd, G_IO_IN, WindowImpl::onStop, impl_.get());
  gtk_widget_show_all(impl_->window);
  webkit_web_view_load_uri(impl_->view, url.c_str());
  g_main_loop_run(impl_->loop);
  // The stop source removed itself when it fired; a closed window leaves it attached.
  if (GSource* source = g_main_context_find_source_by_id(nullptr, stop_source))
    g_source_destroy(source);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
  impl_->desktop->Close();
}

}  // namespace marlix::shell::detail

extern "C" __attribute__((visibility("default"))) marlix::shell::detail::NativeWindow*
MarlixOpenNativeWindow(const marlix::shell::WindowOptions& options,
                       const std::filesystem::path& web_data_dir, const marlix::Logger& logger) {
  return marlix::shell::detail::openWindow(options, web_data_dir, logger);
}
static_assert(
    std::is_same_v<decltype(MarlixOpenNativeWindow), marlix::shell::detail::OpenNativeWindowFunc>);
