/*
 * Runs the application on GTK and WebKitGTK: the calling thread becomes the user-interface thread,
 * claims the profile folder, shows a splash and stays in the main loop until the last window
 * closes, a quit is asked for or the start function fails. That function works on its own thread,
 * and the address it returns replaces the splash in the first window. Hooks run on threads too;
 * what they ask of a window travels as a job to the main loop while the caller waits with a time
 * limit. At the end new calls are refused before the threads are joined, and the WebKit objects go
 * last.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/platform.h"
#include "webview/gtk/gtk.h"
#include "webview/gtk/instance.h"
#include "webview/gtk/schemes.h"

namespace pelmar::webview::gtk {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bj = boost::json;

// How long a call from a hook waits for the user-interface thread.
constexpr auto kCallLimit = 10s;

base::Error errClosing() { return base::Canceled("窗口已经关了"); }

// The origin of an address: scheme, "://" and host with port.
std::string originOf(const std::string& url) {
  size_t s = url.find("://");
  if (s == std::string::npos) return "";
  size_t end = url.find_first_of("/?#", s + 3);
  return url.substr(0, end);
}

// Whether origin is one of origins, "*." in one standing for any host part
// (the same rule as the script below).
bool ownOrigin(const std::string& origin, const std::vector<std::string>& origins) {
  static const std::regex kHostPart(R"(^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*$)");
  for (const std::string& p : origins) {
    size_t star = p.find("*.");
    if (star == std::string::npos) {
      if (p == origin) return true;
      continue;
    }
    const std::string a = p.substr(0, star), b = p.substr(star + 1);
    if (origin.size() <= a.size() + b.size() || !base::HasPrefix(origin, a) || !base::HasSuffix(origin, b)) continue;
    if (std::regex_match(origin.substr(a.size(), origin.size() - a.size() - b.size()), kHostPart)) return true;
  }
  return false;
}

// The paths of the files the user chose or dropped in an own page, kept in
// the page for the page function kPathOfFunction: a file is known by its
// name and size, the latest choice first.
constexpr std::string_view kFilePaths = R"js(var files = [];
Object.defineProperty(window, '__pelmarFilesChosen', {value: function (list) {
  if (!Array.isArray(list)) return;
  list.forEach(function (f) {
    files = files.filter(function (e) { return e.path !== f.path; });
    files.push(f);
  });
  if (files.length > 256) files = files.slice(files.length - 256);
}});
Object.defineProperty(window, __PATH_OF__, {value: function (file) {
  if (!file || typeof file.name !== 'string') return '';
  for (var i = files.length - 1; i >= 0; i--)
    if (files[i].name === file.name && files[i].size === file.size) return files[i].path;
  return '';
}});
)js";

// The script for the application's own pages: it runs only where the page's
// origin is one of origins ("*." standing for any host part), after the
// file-path table.
std::string ownPagesScript(const std::string& script, const std::vector<std::string>& origins) {
  bj::array list;
  for (const std::string& o : origins) list.emplace_back(o);
  std::string paths(kFilePaths);
  // 11 is the length of __PATH_OF__. The name goes in as JSON, so it arrives in the script as a
  // quoted string literal.
  paths.replace(paths.find("__PATH_OF__"), 11, base::json::Write(bj::value(kPathOfFunction)));
  // The whole script is one function, so its early return on a foreign origin leaves that frame
  // with neither the file table nor the application's script. The line break before the closing
  // brace keeps a script that ends in a // comment from swallowing it.
  return "(function(){var o=location.origin,own=" + base::json::Write(bj::value(std::move(list))) +
         ";function m(p){var i=p.indexOf('*.');if(i<0)return p===o;var a=p.slice(0,i),b=p.slice(i+1);"
         "if(o.length<=a.length+b.length||o.slice(0,a.length)!==a||o.slice(o.length-b.length)!==b)return false;"
         "return /^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*$/.test(o.slice(a.length,o.length-b.length));}"
         "if(!own.some(m))return;\n" +
         paths + script + "\n})();";
}

// One run of the application: its windows and the tasks of its hooks. The
// windows are touched only on the user-interface thread; mu_ guards the
// flag that the run is ending, the calls waiting for that thread and the
// task list.
class run : public App {
 public:
  // Only a reference to opts is kept, so the options must outlive the run and every task it
  // starts.
  explicit run(const Options& opts) : opts_(opts), ctx_(base::Context::WithCancel(base::Context::Background())) {}
  ~run() override = default;

  base::Result<End> Go();

  // App, from the hooks' tasks.
  std::vector<std::string> Windows() override;
  base::Status Evaluate(const std::string& window, const std::string& script) override;
  base::Result<bj::value> Call(const std::string& window, const std::string& method, const bj::object& params) override;
  base::Status Focus(const std::string& window) override;
  base::Status Open(const std::string& url) override;
  void Quit() override;
  base::Status HandOff(const std::string& installer) override { return HandOffInstaller(installer); }

 private:
  // The view belongs to its window, and the window to GTK; these are plain pointers. onDestroy
  // drops the entry when GTK destroys the window, so a win* must not be kept across a return to
  // the main loop; look it up again by id.
  struct win {
    std::string id;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
  };

  // Runs fn(data) on the user-interface thread: at once when called there,
  // else from its main loop. g_main_context_invoke alone runs it on the
  // calling thread whenever no thread is iterating the loop (before
  // gtk_main, while the run ends), where WebKit aborts the process.
  void toMain(GSourceFunc fn, gpointer data, GDestroyNotify destroy) const {
    // fn must return G_SOURCE_REMOVE on either path, or it would be run again with the same data.
    // destroy frees data once fn is through.
    if (std::this_thread::get_id() == uiThread_)
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, fn, data, destroy);
    else
      g_idle_add_full(G_PRIORITY_DEFAULT, fn, data, destroy);
  }
  std::thread::id uiThread_ = std::this_thread::get_id();  // the thread that makes and runs this
  // A call waiting for the user-interface thread.
  struct pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<bj::value>> result;  // guarded by mu
    // The first result wins. When the run ends it finishes waiting calls with an error, and a
    // WebKit callback that comes in afterwards for the same call is ignored.
    void Finish(base::Result<bj::value> r) {
      std::lock_guard<std::mutex> lk(mu);
      if (!result) result = std::move(r);
      cv.notify_all();
    }
  };
  using Finish = std::function<void(base::Result<bj::value>)>;

  base::Status setUp();
  win* newWindow(const std::string& url, bool splash);
  win* find(const std::string& id);
  // Runs fn on the user-interface thread; fn calls its finish (there and
  // then, or later from a callback) with the call's result.
  base::Result<bj::value> onMain(std::function<void(run&, const Finish&)> fn);
  void spawn(std::function<void()> task);
  // Takes mu_, which is not recursive, so it must not be called with mu_ held.
  bool ending() {
    std::lock_guard<std::mutex> lk(mu_);
    return closing_;
  }
  void started(base::Result<std::string> address);
  void deliverLinks(std::vector<std::string> links);
  void evaluate(win& w, const std::string& script, bool value, const Finish& finish);
  void cookies(std::vector<std::string> urls, bj::array got, const Finish& finish);
  // 1 dark, 0 light, -1 the system's own.
  static base::Result<int> darkOf(const bj::object& params);
  // Tells an own page the paths of the files the user chose or dropped there.
  void filesChosen(WebKitWebView* view, const std::vector<std::string>& paths);

  static void onDestroy(GtkWidget* widget, gpointer self);
  static void onLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean onFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer self);
  static gboolean onDrop(GSignalInvocationHint* hint, guint n, const GValue* params, gpointer self);

  const Options& opts_;
  const base::Context ctx_;
  std::optional<base::Error> failed_;  // the start function's error (user-interface thread)

  // User-interface thread only.
  WebKitWebContext* context_ = nullptr;
  // Shared by all windows: a script added here later also reaches windows that already exist, from
  // their next page load on.
  WebKitUserContentManager* scripts_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::vector<std::unique_ptr<win>> windows_;
  // Counts up and never goes back, so the id of a closed window is not given to another one in the
  // same run.
  int nextID_ = 1;
  std::string startAddress_;
  // Stays empty until the start address is known, and also when there is no ownScript; filesChosen
  // then tells no page anything.
  std::vector<std::string> ownOrigins_;  // the origins that get ownScript, once the start address is known
  guint dropSignal_ = 0;
  gulong dropHook_ = 0;
  gboolean initialDark_ = FALSE;  // GTK's prefer-dark setting before the run
  int startLoad_ = 0;             // 1: the start address was asked for, 2: its load began, 3: done
  std::vector<std::string> firstLinks_;

  std::mutex mu_;
  bool closing_ = false;                          // guarded by mu_
  // Weak, because the waiting caller and its job own the call. The run needs the list only to fail
  // what is still waiting when it ends.
  std::vector<std::weak_ptr<pending>> pendings_;  // guarded by mu_
  // A finished task stays here until Go joins it: destroying a std::thread that is still joinable
  // would terminate the process.
  std::vector<std::thread> tasks_;                // guarded by mu_
  std::vector<std::string> windowIDs_;            // guarded by mu_: a copy for Windows()
};

base::Status run::setUp() {
  PELMAR_TRY(base::MkdirAll(opts_.profileDir, 0700));
  const fs::path profile(opts_.profileDir);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (profile / "data").c_str(), "base-cache-directory", (profile / "cache").c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               (profile / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // The context holds its own reference to the data manager, so the one from its creation can go.
  g_object_unref(data);

  settings_ = webkit_settings_new();
  // Copied into a string first, since the setter replaces the text that the getter's pointer
  // refers to.
  std::string agent = webkit_settings_get_user_agent(settings_);
  webkit_settings_set_user_agent(settings_, (agent + opts_.userAgentSuffix).c_str());
  // WebKit's inspector server offers only views that have the developer extras on, so the port
  // alone would show nothing to inspect.
  for (const std::string& a : opts_.browserArgs)
    if (base::HasPrefix(a, "--remote-debugging-port=")) webkit_settings_set_enable_developer_extras(settings_, TRUE);

  // Kept for two uses: a request for the system's own colour scheme goes back to it, and Go
  // restores it at the end.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &initialDark_, nullptr);
  dropSignal_ = g_signal_lookup("drag-data-received", GTK_TYPE_WIDGET);
  // An emission hook sees this signal for every widget in the process, not just the views, so
  // onDrop has to pick out its own. It holds this and must be removed before the run goes.
  dropHook_ = g_signal_add_emission_hook(dropSignal_, 0, onDrop, this, nullptr);

  scripts_ = webkit_user_content_manager_new();
  if (!opts_.everyScript.empty()) {
    WebKitUserScript* s = webkit_user_script_new(opts_.everyScript.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts_, s);
    webkit_user_script_unref(s);
  }
  return base::Ok();
}

// With splash set, url is not an address but the HTML text itself. User-interface thread only; mu_
// must not be held, as it is taken at the end.
run::win* run::newWindow(const std::string& url, bool splash) {
  auto w = std::make_unique<win>();
  w->id = std::to_string(nextID_++);
  // Context and content manager can only be given at construction. Sharing them and the settings
  // gives all windows the same cookies, scripts and user agent.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         scripts_, "settings", settings_, nullptr));
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), opts_.name.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), opts_.width, opts_.height);
  if (!opts_.icon.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(opts_.icon.data()), opts_.icon.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The image belongs to the loader; the window takes its own reference, so the loader can be
      // released below.
      if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(w->window), pix);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);  // an icon that does not decode is no icon
    }
    g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(onLoad), this);
  g_signal_connect(w->view, "run-file-chooser", G_CALLBACK(onFileChooser), this);
  if (splash) {
    webkit_web_view_load_html(w->view, url.c_str(), nullptr);
  } else {
    webkit_web_view_load_uri(w->view, url.c_str());
  }
  gtk_widget_show_all(w->window);
  // The entry is on the heap, so raw stays valid when windows_ grows or other entries are erased.
  win* raw = w.get();
  windows_.push_back(std::move(w));
  std::lock_guard<std::mutex> lk(mu_);
  windowIDs_.push_back(raw->id);
  return raw;
}

run::win* run::find(const std::string& id) {
  for (auto& w : windows_)
    if (w->id == id) return w.get();
  return nullptr;
}

// Runs whether the user closes the window or Go destroys it at the end. The id leaves windowIDs_
// together with the entry, so Windows() doesn't go on naming a closed window.
void run::onDestroy(GtkWidget* widget, gpointer self) {
  auto* r = static_cast<run*>(self);
  for (auto it = r->windows_.begin(); it != r->windows_.end(); ++it) {
    if ((*it)->window != widget) continue;
    {
      std::lock_guard<std::mutex> lk(r->mu_);
      std::erase(r->windowIDs_, (*it)->id);
    }
    r->windows_.erase(it);
    break;
  }
  // The last window closed ends the run. While the run is ending gtk_main has already returned,
  // and there is no loop left to quit.
  if (r->windows_.empty() && !r->ending()) gtk_main_quit();
}

// Delivers the first links once, after the start page has loaded. The splash's events arrive with
// startLoad_ at 0, or at 1 if started() cut its load short, and a finish counts only at 2. So
// started() sets 1, the page's own start makes it 2, its finish 3, and later loads change nothing.
// WebKit reports a finish after a failed load as well, so the links go out then too.
void run::onLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* r = static_cast<run*>(self);
  if (r->windows_.empty() || r->windows_.front()->view != view) return;
  if (r->startLoad_ == 1 && event == WEBKIT_LOAD_STARTED) r->startLoad_ = 2;
  if (r->startLoad_ == 2 && event == WEBKIT_LOAD_FINISHED) {
    r->startLoad_ = 3;
    r->deliverLinks(std::move(r->firstLinks_));
  }
}

// The flag is tested and the thread added under one lock, so no task can slip in after Go has set
// closing_ and taken the list to join. A task asked for after that is dropped.
void run::spawn(std::function<void()> task) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closing_) return;
  tasks_.emplace_back(std::move(task));
}

// One thread per link: with several links the onLink calls may overlap and come in any order.
// Called from the user-interface thread for the first links and from the instance's thread for
// later ones.
void run::deliverLinks(std::vector<std::string> links) {
  if (!opts_.onLink) return;
  for (std::string& link : links) spawn([this, link = std::move(link)] { opts_.onLink(*this, link, ctx_); });
}

// Takes the start function's result on the user-interface thread. An error is kept for Go to
// return; an address is loaded in the window that shows the splash, unless that is gone.
void run::started(base::Result<std::string> address) {
  if (!address.ok()) {
    if (ending()) return;  // cut short by the run's own end: no failure to show
    failed_ = address.error();
    gtk_main_quit();
    return;
  }
  if (windows_.empty() || ending()) return;  // closed during the splash
  startAddress_ = *address;
  // The script has to be added before the load below, because it is injected at document start; it
  // could not be made earlier, as the start address's origin is part of it.
  if (!opts_.ownScript.empty()) {
    std::vector<std::string> origins{originOf(startAddress_)};
    origins.insert(origins.end(), opts_.ownOrigins.begin(), opts_.ownOrigins.end());
    ownOrigins_ = origins;
    WebKitUserScript* s =
        webkit_user_script_new(ownPagesScript(opts_.ownScript, origins).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts_, s);
    webkit_user_script_unref(s);
  }
  // Set before the load is asked for, so that onLoad can't miss its start.
  startLoad_ = 1;
  webkit_web_view_load_uri(windows_.front()->view, startAddress_.c_str());
}

// Turns a callback on the user-interface thread into a blocking call for any other thread. Called
// on the user-interface thread itself, fn runs at once; a finish that comes from a later callback
// could then not arrive, because the wait holds up the loop that would deliver it, and the call
// would time out.
base::Result<bj::value> run::onMain(std::function<void(run&, const Finish&)> fn) {
  auto p = std::make_shared<pending>();
  {
    // Test and registration share one lock: either Go finds this call in pendings_ and fails it,
    // or the call sees closing_ here. Otherwise it could sit out the full limit while Go waits to
    // join its thread. Calls that are over are swept out on the way.
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return errClosing();
    std::erase_if(pendings_, [](const std::weak_ptr<pending>& w) { return w.expired(); });
    pendings_.push_back(p);
  }
  struct job {
    run* self;
    std::function<void(run&, const Finish&)> fn;
    std::shared_ptr<pending> p;
  };
  toMain(
      [](gpointer data) -> gboolean {
        auto* j = static_cast<job*>(data);
        bool closing;
        {
          // Asked again, since the run may have begun to end while the job was queued. The lock is
          // released before fn runs: fn may need mu_ itself, as newWindow does.
          std::lock_guard<std::mutex> lk(j->self->mu_);
          closing = j->self->closing_;
        }
        if (closing) {
          j->p->Finish(errClosing());
        } else {
          // finish holds its own share of the call, because it may be invoked after the job is
          // deleted and even after the caller has timed out.
          std::shared_ptr<pending> p = j->p;
          j->fn(*j->self, [p](base::Result<bj::value> r) { p->Finish(std::move(r)); });
        }
        return G_SOURCE_REMOVE;
      },
      new job{this, std::move(fn), p}, [](gpointer data) { delete static_cast<job*>(data); });
  std::unique_lock<std::mutex> lk(p->mu);
  // The predicate also covers a result that was there before the wait began. A timeout gives up
  // only the waiting: the job stays queued or running, and its late result is dropped with the
  // call.
  if (!p->cv.wait_for(lk, kCallLimit, [&] { return p->result.has_value(); }))
    return base::Timeout("窗口 10 秒内没有应答");
  return std::move(*p->result);
}

// Answers from the copy under mu_ with no trip to the user-interface thread, so it works while
// that thread is busy and while the run ends.
std::vector<std::string> run::Windows() {
  std::lock_guard<std::mutex> lk(mu_);
  return windowIDs_;
}

// Starts the script and returns; finish is called from WebKit's callback. A script that throws
// ends in an error with WebKit's message. Without value the result is null, whatever the script
// gave.
void run::evaluate(win& w, const std::string& script, bool value, const Finish& finish) {
  struct done {
    Finish finish;
    bool value;
  };
  webkit_web_view_evaluate_javascript(
      w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<done> d(static_cast<done*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!v) {
          d->finish(base::Other(err ? err->message : "evaluate failed"));
          if (err) g_error_free(err);
          return;
        }
        bj::value out;
        // "1+1" gives {"result":{"type":"number","value":2}}; undefined gives the type alone, and
        // so does a value that has no JSON form. null counts as "object", as in JavaScript's
        // typeof.
        if (d->value) {
          std::string type = jsc_value_is_undefined(v) ? "undefined"
                             : jsc_value_is_null(v)    ? "object"
                             : jsc_value_is_string(v)  ? "string"
                             : jsc_value_is_number(v)  ? "number"
                             : jsc_value_is_boolean(v) ? "boolean"
                                                       : "object";
          bj::object result{{"type", type}};
          if (!jsc_value_is_undefined(v)) {
            char* json = jsc_value_to_json(v, 0);
            if (json) {
              auto parsed = base::json::Parse(json);
              if (parsed.ok()) result["value"] = std::move(*parsed);
              g_free(json);
            }
          }
          out = bj::object{{"result", std::move(result)}};
        }
        g_object_unref(v);
        d->finish(std::move(out));
      },
      new done{finish, value});
}

base::Status run::Evaluate(const std::string& window, const std::string& script) {
  auto r = onMain([window, script](run& self, const Finish& finish) {
    win* w = self.find(window);
    if (!w) return finish(base::NotExist("没有窗口 " + window));
    self.evaluate(*w, script, false, finish);
  });
  if (!r.ok()) return r.error();
  return base::Ok();
}

// Takes a few method names of the Chrome DevTools Protocol and does them with WebKit's own calls;
// other names get an Unsupported error.
base::Result<bj::value> run::Call(const std::string& window, const std::string& method, const bj::object& params) {
  // window, method and params are captured as copies, since after a timeout the caller is gone
  // while the job may still be waiting to run.
  return onMain([window, method, params](run& self, const Finish& finish) {
    win* w = self.find(window);
    if (!w) return finish(base::NotExist("没有窗口 " + window));
    if (method == "Page.navigate") {
      std::string url = base::json::StringAt(params, "url");
      if (url.empty()) return finish(base::Invalid("Page.navigate: url is missing"));
      // Only starts the load; the empty answer doesn't mean that the page has arrived.
      webkit_web_view_load_uri(w->view, url.c_str());
      return finish(bj::value(bj::object()));
    }
    if (method == "Runtime.evaluate") {
      std::string expr = base::json::StringAt(params, "expression");
      const bj::value* byValue = params.if_contains("returnByValue");
      return self.evaluate(*w, expr, byValue && byValue->is_bool() && byValue->as_bool(), finish);
    }
    if (method == "Network.getCookies") {
      std::vector<std::string> urls;
      // Entries that aren't strings are skipped. With none left the view's current address is
      // used, and if it has none the answer is an empty cookie list.
      if (const bj::value* list = params.if_contains("urls"); list && list->is_array())
        for (const bj::value& u : list->as_array())
          if (u.is_string()) urls.emplace_back(u.as_string());
      if (urls.empty())
        if (const char* uri = webkit_web_view_get_uri(w->view)) urls.emplace_back(uri);
      return self.cookies(std::move(urls), bj::array(), finish);
    }
    if (method == "Emulation.setEmulatedMedia") {
      auto dark = darkOf(params);
      if (!dark.ok()) return finish(dark.error());
      // GTK's setting, which WebKit follows in every view of this process.
      const gboolean on = *dark < 0 ? self.initialDark_ : *dark;
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", on, nullptr);
      return finish(bj::value(bj::object()));
    }
    finish(base::Unsupported(method + " isn't available in this web view"));
  });
}

// The colour scheme asked for: dark or not, none for the system's own; other
// media and features are beyond what the views can emulate.
base::Result<int> run::darkOf(const bj::object& params) {
  if (!base::json::StringAt(params, "media").empty()) return base::Unsupported("Emulation.setEmulatedMedia: media");
  // Stays -1 when no features are given, so an empty request brings back the system's scheme.
  // Otherwise "dark" makes it 1, "light" 0 and an empty value -1; of several entries the last
  // counts.
  int dark = -1;
  if (const bj::value* list = params.if_contains("features"); list && list->is_array()) {
    for (const bj::value& f : list->as_array()) {
      if (!f.is_object() || base::json::StringAt(f.as_object(), "name") != "prefers-color-scheme")
        return base::Unsupported("Emulation.setEmulatedMedia: only prefers-color-scheme");
      const std::string v = base::json::StringAt(f.as_object(), "value");
      if (v != "dark" && v != "light" && !v.empty())
        return base::Unsupported("Emulation.setEmulatedMedia: prefers-color-scheme " + v);
      dark = v.empty() ? -1 : v == "dark";
    }
  }
  return dark;
}

// Works through urls one at a time, as WebKit's call takes a single address: each callback adds to
// got and calls this again with the rest, until none is left and got is the answer. For two
// addresses that is two requests and a third call that finishes. A cookie that applies to both is
// listed twice.
void run::cookies(std::vector<std::string> urls, bj::array got, const Finish& finish) {
  if (urls.empty()) return finish(bj::value(bj::object{{"cookies", std::move(got)}}));
  struct next {
    run* self;
    std::vector<std::string> urls;
    bj::array got;
    Finish finish;
  };
  const std::string url = urls.front();
  urls.erase(urls.begin());
  webkit_cookie_manager_get_cookies(
      webkit_web_context_get_cookie_manager(context_), url.c_str(), nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<next> n(static_cast<next*>(data));
        GError* err = nullptr;
        GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, &err);
        // One address that fails fails the whole call; what was gathered for earlier ones is
        // dropped.
        if (err) {
          n->finish(base::Other(err->message));
          g_error_free(err);
          return;
        }
        for (GList* l = list; l; l = l->next) {
          auto* c = static_cast<SoupCookie*>(l->data);
          n->got.push_back(bj::object{{"name", soup_cookie_get_name(c)},
                                      {"value", soup_cookie_get_value(c)},
                                      {"domain", soup_cookie_get_domain(c)},
                                      {"path", soup_cookie_get_path(c)}});
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        n->self->cookies(std::move(n->urls), std::move(n->got), n->finish);
      },
      new next{this, std::move(urls), std::move(got), finish});
}

void run::filesChosen(WebKitWebView* view, const std::vector<std::string>& paths) {
  // Judged by the page the view shows now. A page of another origin must not learn where the
  // user's files lie.
  const char* uri = webkit_web_view_get_uri(view);
  if (paths.empty() || !uri || !ownOrigin(originOf(uri), ownOrigins_)) return;
  bj::array list;
  for (const std::string& p : paths) {
    struct stat st;
    // The page looks a path up by name and size, so this must equal the size the browser gives the
    // File. Anything that can't be read or isn't a regular file is listed with 0.
    const int64_t size = ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    list.push_back(bj::object{{"name", fs::path(p).filename().string()}, {"size", size}, {"path", p}});
  }
  // The function is missing in a page that loaded before the script was added; the test in front
  // makes the call do nothing there.
  const std::string script =
      "window.__pelmarFilesChosen && window.__pelmarFilesChosen(" + base::json::Write(bj::value(std::move(list))) + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The file dialog: the paths chosen reach the page first, then the files.
gboolean run::onFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer self) {
  auto* r = static_cast<run*>(self);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new("选择文件", GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog),
                                       webkit_file_chooser_request_get_select_multiple(request));
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(dialog), filter);
  struct ask {
    run* self;
    WebKitWebView* view;
    WebKitFileChooserRequest* request;
  };
  // The dialog answers later from the main loop, when the signal's own arguments may be gone, so
  // view and request are held until the response handler releases them.
  g_object_ref(view);
  g_object_ref(request);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* a = static_cast<ask*>(data);
        std::vector<std::string> paths;
        // With any other response paths stays empty and the request is cancelled. It has to be
        // answered one way or the other, since returning TRUE below took it over from WebKit.
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* f = files; f; f = f->next) paths.emplace_back(static_cast<char*>(f->data));
          g_slist_free_full(files, g_free);
        }
        if (paths.empty()) {
          webkit_file_chooser_request_cancel(a->request);
        } else {
          a->self->filesChosen(a->view, paths);
          std::vector<const gchar*> names;
          for (const std::string& p : paths) names.push_back(p.c_str());
          // WebKit expects a null-terminated list. The pointers refer into paths, which must stay
          // unchanged until the call is done.
          names.push_back(nullptr);
          webkit_file_chooser_request_select_files(a->request, names.data());
        }
        g_object_unref(a->request);
        g_object_unref(a->view);
        // Nothing else owns a native dialog. Releasing it also drops the signal connection, whose
        // destroy function deletes the ask.
        g_object_unref(d);
      }),
      new ask{r, view, request}, [](gpointer data, GClosure*) { delete static_cast<ask*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;
}

// Files dropped on a view: seen before the view's own handler hands the drop
// to the page.
gboolean run::onDrop(GSignalInvocationHint*, guint n, const GValue* params, gpointer self) {
  auto* r = static_cast<run*>(self);
  // TRUE on every path keeps the hook installed; FALSE would remove it after the first drop. Of
  // the signal's arguments, 0 is the widget and 4 the selection data, hence at least 5.
  if (n < 5 || !G_VALUE_HOLDS_OBJECT(&params[0])) return TRUE;
  auto* widget = static_cast<GtkWidget*>(g_value_get_object(&params[0]));
  WebKitWebView* view = nullptr;
  for (auto& w : r->windows_)
    if (GTK_WIDGET(w->view) == widget) view = w->view;
  auto* data = static_cast<GtkSelectionData*>(g_value_get_boxed(&params[4]));
  if (!view || !data) return TRUE;
  std::vector<std::string> paths;
  // Null when the drop carries no addresses, such as plain text. An address that isn't a file's
  // yields no name and is skipped, so a dragged web link leaves paths empty and filesChosen
  // returns at once.
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    g_strfreev(uris);
  }
  r->filesChosen(view, paths);
  return TRUE;
}

base::Status run::Focus(const std::string& window) {
  auto r = onMain([window](run& self, const Finish& finish) {
    win* w = self.find(window);
    if (!w) return finish(base::NotExist("没有窗口 " + window));
    gtk_window_present(GTK_WINDOW(w->window));
    finish(bj::value());
  });
  if (!r.ok()) return r.error();
  return base::Ok();
}

base::Status run::Open(const std::string& url) {
  auto r = onMain([url](run& self, const Finish& finish) {
    self.newWindow(url, false);
    finish(bj::value());
  });
  if (!r.ok()) return r.error();
  return base::Ok();
}

// Only asks the main loop to stop. The joining and clearing up happen in Go after gtk_main
// returns, so the hook that calls this can still finish.
void run::Quit() {
  (void)onMain([](run&, const Finish& finish) {  // a run that is ending needs no quit
    gtk_main_quit();
    finish(bj::value());
  });
}

base::Result<End> run::Go() {
  // The debugging port: WebKit's own inspector server, named before WebKit
  // and any thread of this run start.
  for (const std::string& a : opts_.browserArgs) {
    constexpr std::string_view kPort = "--remote-debugging-port=";
    if (base::HasPrefix(a, kPort))
      ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + a.substr(kPort.size())).c_str(), 1);
  }
  // Claim needs the folder to exist. Claiming comes before GTK starts, so a start that just hands
  // its links over needs no display.
  PELMAR_TRY(base::MkdirAll(opts_.profileDir, 0700));
  const std::vector<std::string> links = LinksOf(opts_.args, opts_.schemes);
  PELMAR_ASSIGN(std::unique_ptr<Instance> instance, Instance::Claim(opts_.profileDir, links));
  if (!instance) return End::kHandedOver;

  // The checking form reports a missing display as a result, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Errorf("没有可用的图形界面（DISPLAY=%q）", base::Getenv("DISPLAY"));
  }
  if (auto program = platform::ExecutablePath(); program.ok()) {
    Registration reg{opts_.appID, opts_.name, *program, opts_.icon, opts_.schemes};
    if (auto st = RegisterSchemes(reg); !st.ok()) base::Logf("注册链接协议失败：%v", st.error());
  }
  // The names by which the desktop can match windows to the application. They come after GTK's
  // start, which sets a program class of its own, and before the first window is made.
  g_set_prgname(opts_.appID.c_str());
  gdk_set_program_class(opts_.appID.c_str());
  PELMAR_TRY(setUp());

  firstLinks_ = links;
  newWindow(opts_.splash, true);
  if (opts_.ready) spawn([this] { opts_.ready(*this, ctx_); });
  // The handler runs on the instance's thread and must not touch windows_ directly: links become
  // tasks, and bringing the window forward goes through onMain. What another process sent is
  // filtered by scheme again here.
  instance->Serve([this](std::vector<std::string> later) {
    std::vector<std::string> kept = LinksOf(later, opts_.schemes);
    if (!kept.empty()) return deliverLinks(std::move(kept));
    (void)onMain([](run& self, const Finish& finish) {  // a run that is ending has nothing to bring forward
      if (!self.windows_.empty()) gtk_window_present(GTK_WINDOW(self.windows_.front()->window));
      finish(bj::value());
    });
  });
  // The start function gets its own thread so that the splash is drawn while it works.
  std::thread starter;
  if (opts_.start) {
    starter = std::thread([this] {
      auto address = opts_.start(ctx_);
      // The result goes through toMain rather than onMain: nobody waits for it, and it has to
      // reach started() even when the run is ending, which started() checks itself.
      struct box {
        run* self;
        base::Result<std::string> address;
      };
      toMain(
          [](gpointer data) -> gboolean {
            auto* b = static_cast<box*>(data);
            b->self->started(std::move(b->address));
            return G_SOURCE_REMOVE;
          },
          new box{this, std::move(address)}, [](gpointer data) { delete static_cast<box*>(data); });
    });
  }

  gtk_main();

  // The end: calls fail from now on, the hooks' contexts end, their tasks
  // are joined, and what they queued runs only to fail.
  std::vector<std::thread> tasks;
  {
    // Flag and wake-up are one step, so no call is left waiting for a loop that has stopped; the
    // joins below would otherwise last until each call's limit. Finish takes the call's mutex with
    // mu_ held, so no code may take mu_ while holding a call's mutex.
    std::lock_guard<std::mutex> lk(mu_);
    closing_ = true;
    for (auto& w : pendings_)
      if (auto p = w.lock()) p->Finish(errClosing());
  }
  ctx_.Cancel();
  // Comes after the waiting calls were failed, because one of them may be the instance's own
  // handler, waiting for this very thread.
  instance.reset();
  if (starter.joinable()) starter.join();
  {
    // The list is taken out under the lock but joined without it: a task may need mu_ to finish,
    // for Windows() or a last call that fails.
    std::lock_guard<std::mutex> lk(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
  // Queued jobs point to this run, so they must be used up before it is gone. With the threads
  // joined, no task can add another.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The start result queued last, and anything else it left, has run now.
  while (!windows_.empty()) gtk_widget_destroy(windows_.front()->window);
  // The loop above ends because onDestroy erases the front entry each time. This pass runs what
  // destroying the windows queued, while context and settings still exist.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_signal_remove_emission_hook(dropSignal_, dropHook_);
  // The setting belongs to the whole process and would otherwise carry over into a later run.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", initialDark_, nullptr);
  g_object_unref(scripts_);
  g_object_unref(settings_);
  g_object_unref(context_);
  if (failed_) return *failed_;
  return End::kClosed;
}

class library : public Library {
 public:
  // Blocks until the run is over. The thread that calls it is the user-interface thread for that
  // run, and opts must stay unchanged until it returns.
  base::Result<End> Run(const Options& opts) override {
    run r(opts);
    return r.Go();
  }

  void MessageBox(const std::string& title, const std::string& text) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      std::string line = title + ": " + text + "\n";
      (void)base::WriteAllErrno(2, line.data(), line.size());  // nowhere else to say it
      return;
    }
    // The text goes through "%s" because the function takes a format: a percent sign in the
    // message would otherwise be read as a directive.
    GtkWidget* d =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_window_present(GTK_WINDOW(d));
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    // No main loop need be running here, so the pending events are worked off by hand to take the
    // closed dialog off the screen.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

}  // namespace

std::unique_ptr<Library> NewLibrary() { return std::make_unique<library>(); }

}  // namespace pelmar::webview::gtk
