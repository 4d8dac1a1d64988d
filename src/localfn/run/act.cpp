// The single-goal stepper (page.act): listing, the model's turns, replay of
// stored solutions, and the hand-over to the person.
#include "localfn/run/act.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "base/clock_sleep.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Used when the caller gives no limit or one below 1; kMostSteps caps larger ones.
constexpr int kDefaultSteps = 6;
constexpr int kMostSteps = 12;
// Elements per listing. The script sorts before it cuts, so what falls off is the least relevant
// part.
constexpr int kListed = 150;
// Covers the longest run the other limits allow: 2 minutes of stepping plus 2 hand-overs of 10
// minutes each makes 22. Raise it along with kHandoffs, kHandoffLimit or kSteppingBudget, or the
// context ends a hand-over early.
constexpr auto kCallLimit = 22min;
// Time for the model's turns and their actions. Replay comes before it starts, and time spent
// waiting for the person is added back.
constexpr auto kSteppingBudget = 2min;
constexpr auto kAfterAction = 1200ms;
constexpr auto kAfterReplayStep = 1500ms;
constexpr auto kClickLimit = 5s;
constexpr auto kHandoffPoll = 2s;
// How long a changed page must stay the same before the person counts as finished.
constexpr auto kHandoffSettled = 3s;
constexpr auto kHandoffLimit = 10min;
constexpr int kHandoffs = 2;

// The one lock around each read-modify-write of the cache file.
std::mutex actCacheMu;

// Body of the listing script. It clears old marks first, so that no two elements carry the same
// number, then collects ordinary controls, then elements known only by their pointer cursor,
// including hidden ones shown on hover. Rank is 0 for a dialog element in view, 1 for one out of
// view, 2 and 3 for the same outside a dialog, plus 0.5 for hover. If any element is in a dialog,
// only dialog elements are kept. Numbers start at 1 and are written to the page as
// data-pelmar-act, which selectorOf looks up.
std::string listScriptBody() {
  return R"JS(
  for (const el of document.querySelectorAll("[data-pelmar-act]")) el.removeAttribute("data-pelmar-act");
  const roles = ["button", "link", "menuitem", "tab", "checkbox", "radio", "textbox", "option", "switch"];
  const strong = "a[href],button,input,textarea,select," + roles.map((r) => '[role="' + r + '"]').join(",") +
    ',[contenteditable="true"],[contenteditable=""]';
  const sel = strong + ',[tabindex]:not([tabindex="-1"])';
  const squash = (s) => String(s === undefined || s === null ? "" : s).replace(/\s+/g, " ").trim();
  const hidden = (st) => st.visibility === "hidden" || st.display === "none" || st.opacity === "0";
  const W = innerWidth, H = innerHeight;
  const inView = (b) => b.right > 0 && b.bottom > 0 && b.left < W && b.top < H;
  const inDialog = (el) => !!el.closest('[role="dialog"],[aria-modal="true"]');
  const body = document.body;
  const shownUp = (el) => {
    for (let e = el; e && e !== body; e = e.parentElement) if (hidden(getComputedStyle(e))) return false;
    return true;
  };
  const items = [];
  let order = 0;
  for (const el of document.querySelectorAll(sel)) {
    const b = el.getBoundingClientRect();
    if (b.width < 2 || b.height < 2) continue;
    if (hidden(getComputedStyle(el))) continue;
    if (!el.matches(strong) && el.querySelector(sel)) continue;
    const text = squash(el.innerText || el.value).slice(0, 80);
    let label = squash(el.getAttribute("aria-label"));
    if (!label) {
      const d = el.querySelector("[aria-label],img[alt],svg title");
      if (d) label = squash(d.getAttribute("aria-label") || d.getAttribute("alt") || d.textContent);
    }
    label = label.slice(0, 80);
    const hint = squash(el.getAttribute("placeholder") || el.getAttribute("title")).slice(0, 60);
    const editable = el.isContentEditable || el.tagName === "INPUT" || el.tagName === "TEXTAREA";
    if (!text && !label && !hint && !editable) continue;
    const dialog = inDialog(el);
    items.push({ el, order: order++, rank: (dialog ? 0 : 2) + (inView(b) ? 0 : 1), tag: el.tagName.toLowerCase(),
      role: el.getAttribute("role") || "", text, label, hint, type: el.getAttribute("type") || "", dialog,
      disabled: el.disabled === true || el.getAttribute("aria-disabled") === "true", editable, hover: false });
  }
  const pointer = (el) => getComputedStyle(el).cursor === "pointer";
  for (const el of body ? body.querySelectorAll("div,span,li,p,label,img,section") : []) {
    if (el.closest(sel) || el.querySelector(sel)) continue;
    const st = getComputedStyle(el);
    let target = el, hover = false, box;
    if (hidden(st)) {
      const par = el.parentElement;
      if (!par) continue;
      box = par.getBoundingClientRect();
      if (box.width < 2 || box.height < 2 || !shownUp(par)) continue;
      target = null;
      if (pointer(el)) target = el;
      else for (const d of el.querySelectorAll("*")) if (pointer(d)) { target = d; break; }
      if (!target) continue;
      hover = true;
    } else {
      if (st.cursor !== "pointer") continue;
      const par = el.parentElement;
      if (par && getComputedStyle(par).cursor === "pointer") continue;
      box = el.getBoundingClientRect();
      if (box.width < 2 || box.height < 2 || !shownUp(el)) continue;
    }
    const text = squash(target.textContent);
    const label = squash(target.getAttribute("aria-label") || target.getAttribute("alt")).slice(0, 80);
    const hint = squash(target.getAttribute("title")).slice(0, 60);
    if (!text && !label) continue;
    if (text.length > (hover ? 20 : 40)) continue;
    const dialog = inDialog(target);
    items.push({ el: target, order: order++, rank: (dialog ? 0 : 2) + (inView(box) ? 0 : 1) + (hover ? 0.5 : 0),
      tag: target.tagName.toLowerCase(), role: "", text, label, hint, type: "", dialog, disabled: false,
      editable: false, hover });
  }
  items.sort((a, b) => a.rank - b.rank || a.order - b.order);
  const dialogOnly = items.some((i) => i.dialog);
  const kept = (dialogOnly ? items.filter((i) => i.dialog) : items).slice(0, LIMIT);
  const list = kept.map((i, n) => {
    i.el.setAttribute("data-pelmar-act", String(n + 1));
    const o = { id: n + 1, tag: i.tag };
    for (const k of ["role", "text", "label", "hint", "type"]) if (i[k]) o[k] = i[k];
    for (const k of ["dialog", "disabled", "editable", "hover"]) if (i[k]) o[k] = true;
    return o;
  });
  return JSON.stringify({ url: String(location.href), title: String(document.title), list, dialogOnly });
)JS";
}

// The focused element's text and label, for the key check.
constexpr const char* kFocused = R"JS((() => {
  const a = document.activeElement;
  if (!a || a === document.body) return ["", ""];
  return [String(a.innerText || a.value || "").replace(/\s+/g, " ").trim().slice(0, 80),
    String(a.getAttribute("aria-label") || "").trim()];
})())JS";

// A missing or wrongly typed field reads as empty, which fits the listing script: it leaves out
// empty strings and false flags.
std::string text(const bj::object& o, const char* k) {
  const bj::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool truth(const bj::object& o, const char* k) {
  const bj::value* v = o.if_contains(k);
  return v && v->is_bool() && v->get_bool();
}

// Finds the element the latest listing marked; id 3 gives [data-pelmar-act="3"]. A new listing
// renumbers the page, so an id holds only until the next actSnapshot.
std::string selectorOf(int id) { return base::Format("[data-pelmar-act=\"%d\"]", id); }

// The host and port of an address; empty when it does not parse.
std::string siteOf(const std::string& address) {
  // The port is part of the result, so two ports on one host count as two sites. The scheme is
  // not.
  auto u = boost::urls::parse_uri(address);
  if (!u) return "";
  return std::string(u->encoded_host_and_port());
}

// --- The cache file -------------------------------------------------------------

bj::object actCacheLoad(const std::string& file) {
  auto data = base::ReadFile(file);
  // A missing file is the normal first-run case and also counts as empty.
  if (!data.ok()) return {};
  auto v = base::json::Parse(*data);
  if (!v.ok() || !v->is_object()) return {};  // an undecodable file counts as empty
  return std::move(v->get_object());
}

// Replaces the whole file, so the caller must hold actCacheMu from its load through this save.
void actCacheSave(const std::string& file, const bj::object& all) {
  base::json::WriteOptions o;
  o.sort_keys = true;
  o.indent = 2;
  // A cache that cannot be written only costs the next call a model turn.
  if (!base::MkdirAll(fs::path(file).parent_path(), 0755).ok()) return;
  (void)base::WriteFileAtomic(file, base::json::Write(all, o), 0644);
}

// Absent fields become empty strings, the counterpart of cachedValue leaving empty ones out, so a
// step survives a write and a read unchanged.
std::optional<actCached> cachedOf(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  const bj::object& o = v.get_object();
  return actCached{text(o, "key"), text(o, "tag"), text(o, "role"), text(o, "text"), text(o, "label")};
}

bj::object cachedValue(const actCached& c) {
  bj::object o;
  if (!c.Key.empty()) o["key"] = c.Key;
  if (!c.Tag.empty()) o["tag"] = c.Tag;
  if (!c.Role.empty()) o["role"] = c.Role;
  if (!c.Text.empty()) o["text"] = c.Text;
  if (!c.Label.empty()) o["label"] = c.Label;
  return o;
}

// --- One call -------------------------------------------------------------------

// What one act call keeps while it runs.
class stepper {
 public:
  // Keeps references to the runner, the context and the page, so all three must outlive the
  // stepper. Goal and options are its own copies.
  stepper(runner& r, const base::Context& ctx, BrowserPage& page, std::string goal, actOptions o)
      : r_(r), ctx_(ctx), clock_(clockOf(r)), page_(page), goal_(std::move(goal)), o_(std::move(o)) {}

  base::Result<Value> run();

 private:
  // Result of a replay: steps holds the leading stored steps that were carried out, records the
  // same steps in the form given to the caller.
  struct replayed {
    bool reached = false;
    bj::array records;
    std::vector<actCached> steps;
  };
  // cached is empty for actions that are not kept in a solution: type, scroll and wait.
  struct stepDone {
    bj::object record;
    std::optional<actCached> cached;
  };

  // With no selector there is nothing to test and the answer is false, so callers must treat an
  // empty Until as a case of its own. A failed lookup also counts as not there yet.
  bool untilThere() {
    if (o_.Until.empty()) return false;
    auto e = page_.Exists(ctx_, o_.Until);
    return e.ok() && *e;
  }
  void progress(const std::string& message) {
    if (r_.emit) r_.emit(Event{"progress", bj::object{{"message", message}}});
  }
  // The host is asked on each call, so debugging can be switched while a run is going. The
  // callback may be unset and has to be tested before it is called.
  void debug(const std::string& line) {
    if (!r_.h.BrowserDebug || !r_.h.BrowserDebug() || !r_.emit) return;
    r_.emit(Event{"log", bj::object{{"level", "debug"}, {"message", "[浏览器助手] " + line}}});
  }
  // steps is the number of replayed steps for a cached solution, otherwise the number of the model
  // turn that ended the call, which includes turns whose reply was unusable.
  Value result(int steps, bool cached) {
    return bj::object{{"ok", true}, {"steps", steps}, {"cached", cached}, {"actions", actions_}};
  }
  // A run that typed is not stored, since typed text is not part of a cached step and a replay
  // would skip it. The empty check matters too: actCachePut takes an empty list as an order to
  // erase the entry.
  void store() {
    if (typed_ || solution_.empty() || r_.h.ActCache.empty()) return;
    actCachePut(r_.h.ActCache, key_, solution_);
  }
  std::string userText(const actPage& p) const;
  replayed replay(const std::vector<actCached>& steps);
  base::Result<stepDone> perform(const actAction& a);
  // Waits for the person: true when the goal was reached meanwhile.
  base::Result<bool> handoff(const std::string& reason);

  runner& r_;
  const base::Context& ctx_;
  base::Clock& clock_;  // the run's: its waits and the time budgets
  BrowserPage& page_;
  const std::string goal_;
  const actOptions o_;
  // Site, a zero byte, then the goal. Until and Avoid are not part of it, so a solution may be
  // replayed under a different Avoid list; replay checks that list again for each step.
  std::string key_;
  std::optional<actPage> last_;  // the listing the model saw last
  // One line per finished turn, successful or not. It goes into each prompt and is the model's
  // only memory of earlier turns.
  std::vector<std::string> history_;
  bj::array actions_;
  // The clicks and key presses that worked, in order, beginning with any that a replay managed.
  std::vector<actCached> solution_;
  bool typed_ = false;
  int handoffs_ = 0;
};

// Builds the whole user message anew each turn. The model gets this and kSystem and no earlier
// messages, so whatever it must know has to be in here.
std::string stepper::userText(const actPage& p) const {
  std::string s = "Goal: " + goal_ + "\n";
  if (!o_.Avoid.empty()) s += "Forbidden (never click): " + base::Join(o_.Avoid, ", ") + "\n";
  s += "Page: " + p.Title + " — " + p.URL + "\n";
  if (!history_.empty()) {
    s += "Done so far:\n";
    for (const auto& h : history_) s += h + "\n";
  }
  if (p.DialogOnly)
    s += "A dialog is open, so only its elements are listed; press Escape to close it if it is in the way.\n";
  s += "Elements:\n";
  for (const auto& e : p.List) s += actDescribe(e) + "\n";
  return s;
}

// The action names and JSON keys here are a contract with actParse, perform and run. An action
// added here needs a branch in one of the latter two, or it is answered with "unknown action".
const char* kSystem =
    "You help a browser automation script past one step it is stuck on. You see the page as a numbered list of "
    "its visible interactive elements; elements marked shows-on-hover are overlays (such as an edit button on a "
    "thumbnail) that can be clicked like any other.\n"
    "Reply with exactly one JSON object and nothing else, one of:\n"
    "{\"action\":\"click\",\"id\":N} click element N\n"
    "{\"action\":\"type\",\"id\":N,\"text\":\"...\"} replace the content of field N with the text\n"
    "{\"action\":\"press\",\"key\":\"Escape\"} press a key (Escape, Enter, Tab, ArrowDown, ...)\n"
    "{\"action\":\"scroll\",\"dy\":600} scroll the window by dy pixels; positive scrolls down\n"
    "{\"action\":\"wait\",\"ms\":1000} wait while the page is loading or busy\n"
    "{\"action\":\"done\"} the goal is reached\n"
    "{\"action\":\"fail\",\"reason\":\"...\"} the goal cannot be reached from this page\n"
    "{\"action\":\"ask_user\",\"reason\":\"...\"} only a person can do this\n"
    "Rules:\n"
    "1. First close anything that covers the page or the goal: a popup, promotion, banner, cookie notice, product "
    "tour or what's-new dialog. Prefer buttons that decline or close (in English or Chinese, such as \"No thanks\", "
    "\"Close\", \"以后再说\", \"关闭\") or an X icon. Closing them is always part of the job, even though the goal "
    "never "
    "mentions them.\n"
    "2. Then take the single most direct action toward the goal.\n"
    "3. Never click an element listed as forbidden.\n"
    "4. Do not leave the site.\n"
    "5. Labels may be in any language.\n"
    "6. Never try to solve a CAPTCHA, a verification code or a sign-in: answer ask_user with a short reason in the "
    "page's language, so that the script shows the browser to the person.\n";

// Repeats stored steps without the model and stops at the first one that cannot be done or as soon
// as the goal selector appears. Running out of steps without seeing the selector leaves reached
// false, even if each step worked.
stepper::replayed stepper::replay(const std::vector<actCached>& steps) {
  replayed out;
  for (const actCached& c : steps) {
    if (!c.Key.empty()) {
      // The check looks at what has focus now, which may differ from when the step was stored.
      if (!actPressAllowed(ctx_, page_, c.Key, o_.Avoid).ok() || !page_.Press(ctx_, c.Key).ok()) break;
      out.records.push_back(bj::object{{"action", "press"}, {"key", c.Key}});
    } else {
      // Listed afresh before each click, since the step before may have changed the page and ids
      // are not stored.
      auto listed = actSnapshot(ctx_, page_);
      if (!listed.ok()) break;
      last_ = *listed;
      const actElement* hit = nullptr;
      // Tag, text and label must agree, ignoring case and spaces; the stored role is not compared.
      // The first match wins, and the listing's order puts dialog and visible elements ahead.
      for (const actElement& e : listed->List)
        if (e.Tag == c.Tag && actNorm(e.Text) == actNorm(c.Text) && actNorm(e.Label) == actNorm(c.Label) &&
            !e.Disabled && !actAvoided(o_.Avoid, e.Text, e.Label)) {
          hit = &e;
          break;
        }
      if (!hit || !actClick(ctx_, page_, *hit).ok()) break;
      out.records.push_back(bj::object{{"action", "click"}, {"element", actDescribe(*hit)}});
    }
    // Added only after the action succeeded, so that run can carry this list on as the start of a
    // new solution.
    out.steps.push_back(c);
    (void)base::SleepFor(clock_, ctx_, kAfterReplayStep);  // a stop shows in the next page step
    if (untilThere()) {
      out.reached = true;
      break;
    }
  }
  return out;
}

// Carries out one action. An error from here does not end the call by itself: run writes it into
// the history, so that the model can try something else.
base::Result<stepper::stepDone> stepper::perform(const actAction& a) {
  // Looks the id up in the listing the model was shown. The forbidden check sits here so that
  // click and type share it and the prompt's rule does not depend on the model obeying.
  auto element = [&]() -> base::Result<const actElement*> {
    if (last_)
      for (const actElement& e : last_->List)
        if (e.ID == a.ID) {
          if (actAvoided(o_.Avoid, e.Text, e.Label)) return base::Other(base::Format("element %d is forbidden", a.ID));
          return &e;
        }
    return base::Other(base::Format("no element %d", a.ID));
  };
  if (a.Action == "click") {
    PELMAR_ASSIGN(const actElement* e, element());
    PELMAR_TRY(actClick(ctx_, page_, *e));
    // An empty key marks the cached step as a click; replay tells the two kinds apart by that.
    return stepDone{bj::object{{"action", "click"}, {"element", actDescribe(*e)}},
                    actCached{"", e->Tag, e->Role, e->Text, e->Label}};
  }
  if (a.Action == "type") {
    PELMAR_ASSIGN(const actElement* e, element());
    if (!e->Editable) return base::Other(base::Format("element %d isn't a text field", a.ID));
    // Set before the attempt, because a call that fails may still have changed the field.
    typed_ = true;
    PELMAR_TRY(page_.Type(ctx_, selectorOf(e->ID), a.Text, true, kClickLimit));
    return stepDone{bj::object{{"action", "type"}, {"element", actDescribe(*e)}, {"text", a.Text}}, std::nullopt};
  }
  if (a.Action == "press") {
    PELMAR_TRY(actPressAllowed(ctx_, page_, a.Key, o_.Avoid));
    PELMAR_TRY(page_.Press(ctx_, a.Key));
    return stepDone{bj::object{{"action", "press"}, {"key", a.Key}}, actCached{a.Key, "", "", "", ""}};
  }
  if (a.Action == "scroll") {
    // Only the error matters here; the script's value is dropped.
    PELMAR_ASSIGN(Value ignored, page_.Eval(ctx_, base::Format("window.scrollBy(0, %d)", a.DY)));
    (void)ignored;
    return stepDone{bj::object{{"action", "scroll"}, {"dy", a.DY}}, std::nullopt};
  }
  if (a.Action == "wait") {
    // Bounds what the model may ask for: 100 becomes 300 and 60000 becomes 5000. The record shows
    // the bounded value.
    int64_t ms = std::clamp<int64_t>(a.MS, 300, 5000);
    // A stop ends the wait early and shows at the next step.
    (void)base::SleepFor(clock_, ctx_, std::chrono::milliseconds(ms));
    return stepDone{bj::object{{"action", "wait"}, {"ms", ms}}, std::nullopt};
  }
  return base::Other(base::Format("unknown action %q", a.Action));
}

// Condenses a page to one string for comparing. The two separators keep text "ab" with label "c"
// apart from "a" with "bc". The order of elements counts, ids and title do not.
std::string fingerprint(const actPage& p) {
  std::string s = p.URL;
  for (const actElement& e : p.List) {
    s += '\0';
    s += e.Text;
    s += "\x01";
    s += e.Label;
  }
  return s;
}

// Shows the browser and polls until the goal selector appears (true) or the page has changed and
// then stayed still (false, the model goes on). A page that cannot be shown, a stopped context and
// a wait past kHandoffLimit are errors, and run ends the call on them.
base::Result<bool> stepper::handoff(const std::string& reason) {
  auto shown = page_.Reveal(ctx_);
  if (!shown || !shown->ok())
    return i18n::Errorf(
        "需要你在浏览器里处理：%s（这次是在后台无界面运行的，没法弹出浏览器：到页面上点运行，或者点「打开看」再试）",
        "Needs you in the browser: %s (this run's browser is headless in the background and can't be "
        "shown: run it from the page, or use Watch, and try again)",
        reason);
  progress(i18n::Tf("需要你在浏览器里处理：%s。处理完会自动继续",
                    "Needs you in the browser: %s. It continues on its own when you're done", reason));
  // The page as the model last saw it; the person's work is recognised by a difference from this.
  const std::string before = last_ ? fingerprint(*last_) : std::string();
  std::string changed;
  steady::time_point changedAt;
  const auto deadline = clock_.Monotonic() + kHandoffLimit;
  while (clock_.Monotonic() < deadline) {
    // A false return means the context ended during the wait.
    if (!base::SleepFor(clock_, ctx_, kHandoffPoll)) return ctx_.Err().error();
    if (untilThere()) return true;
    auto listed = actSnapshot(ctx_, page_);
    // A page that is just loading may fail to list, so the next poll tries again.
    if (!listed.ok()) continue;
    std::string now = fingerprint(*listed);
    // Back to the starting state, for instance a menu opened and closed again: forget the change
    // and wait for another.
    if (now == before) {
      changed.clear();
      continue;
    }
    if (now == changed) {
      // Worked through with polls every 2 s and a limit of 3 s: a change first seen at 2 s is 2 s
      // old at 4 s, too young, and 4 s old at 6 s, when the wait ends. Another change in between
      // starts the count again.
      if (clock_.Monotonic() - changedAt >= kHandoffSettled) {
        last_ = *listed;
        return false;
      }
      continue;  // the same change, still settling: keep when it was first seen
    }
    changed = now;
    changedAt = clock_.Monotonic();
  }
  return i18n::Errorf("等了 %v 还是需要你在浏览器里处理：%s", "Waited %v and it still needs you in the browser: %s",
                      std::chrono::nanoseconds(kHandoffLimit), reason);
}

std::string avoidText(const std::vector<std::string>& avoid) { return "[" + base::Join(avoid, " ") + "]"; }

// Tries the cheapest way first: goal already met, then the stored solution, then up to maxSteps
// turns of listing the page, asking the model and acting. Each turn uses up one step, also when
// the reply is invalid, the action fails or the person is asked.
base::Result<Value> stepper::run() {
  // Already there.
  if (untilThere()) return result(0, false);
  // The site and the cache key.
  std::string site;
  // If the address cannot be read, site stays empty and the check for leaving the site is skipped
  // below.
  if (auto u = page_.URL(ctx_); u.ok()) site = siteOf(*u);
  key_ = site + std::string(1, '\0') + goal_;
  // The step limit.
  const int maxSteps = o_.MaxSteps < 1 ? kDefaultSteps : std::min(o_.MaxSteps, kMostSteps);
  progress(i18n::Tf("浏览器助手在帮忙：%s", "The browser assistant is helping: %s", goal_));
  debug(base::Format("开始：%s（完成条件 %q，不许点 %s，最多 %d 步）", goal_, o_.Until, avoidText(o_.Avoid), maxSteps));
  // Replay a stored solution.
  if (!o_.Until.empty() && !r_.h.ActCache.empty()) {
    // Needs a goal selector, as nothing else could tell whether the replay worked.
    if (auto stored = actCacheGet(r_.h.ActCache, key_)) {
      replayed got = replay(*stored);
      debug(base::Format("重放记下的解法（%d 步）：做成 %d 步，达成目标：%v", stored->size(), got.steps.size(),
                         got.reached));
      if (got.reached) {
        actions_ = std::move(got.records);
        return result(static_cast<int>(got.steps.size()), true);
      }
      // The stored solution no longer leads to the goal, so it is erased now; otherwise a failing
      // run would leave it for the next call to try again.
      actCachePut(r_.h.ActCache, key_, {});
      // The page has already moved past these steps, so a solution stored later must begin with
      // them. If one of three stored steps worked and the model then adds two, the new solution
      // has three.
      solution_ = std::move(got.steps);
    }
  }
  auto deadline = clock_.Monotonic() + kSteppingBudget;
  int failures = 0;
  // One error for both a stopped context and a spent budget.
  auto tooLong = [&] {
    return i18n::Errorf("浏览器助手 %v 内没完成：%s", "The browser assistant didn't finish within %v: %s",
                        std::chrono::nanoseconds(kSteppingBudget), goal_);
  };
  for (int i = 1; i <= maxSteps; i++) {
    // Checked only between turns; a model call under way is bounded by the context, not by this
    // deadline.
    if (ctx_.Done() || clock_.Monotonic() >= deadline) return tooLong();
    PELMAR_ASSIGN(actPage listed, actSnapshot(ctx_, page_));
    // Compared on each turn, before the model sees the page, so no action is taken on another
    // site.
    if (!site.empty() && siteOf(listed.URL) != site)
      return i18n::Errorf("浏览器助手跳到了别的网站（%s），停下了",
                          "The browser assistant ended up on another site (%s) and stopped", listed.URL);
    // perform resolves ids against last_, so it must be the very listing the prompt is built from.
    last_ = listed;
    const std::string prompt = userText(listed);
    // Real time rather than the run's clock: it is only printed in the debug line and decides
    // nothing.
    const auto asked = steady::now();
    auto reply = r_.h.BrowserLLM(ctx_, kSystem, prompt);
    const auto took = std::chrono::round<std::chrono::milliseconds>(steady::now() - asked);
    if (!reply.ok()) {
      debug(base::Format("第 %d 步 · 调模型出错（%v）：%v", i, took, reply.error()));
      return reply.error();
    }
    debug(base::Format("第 %d 步 · 模型用时 %v · %d 个元素\n--- 发给模型 ---\n%s\n--- 模型回复 ---\n%s", i, took,
                       listed.List.size(), prompt, base::TrimSpace(*reply)));
    std::optional<actAction> a = actParse(*reply);
    if (!a) {
      history_.push_back(base::Format("%d. (invalid reply, reply with one JSON object)", i));
      // Invalid replies and failed actions share this counter, and the third without a successful
      // action in between ends the call.
      if (++failures >= 3)
        return i18n::Errorf("浏览器助手没给出能执行的动作：%s", "The browser assistant gave no usable action: %s",
                            goal_);
      continue;
    }
    if (a->Action == "done") {
      // With a selector the page decides, not the model. Without one the model's word is all there
      // is.
      if (o_.Until.empty() || untilThere()) {
        store();
        return result(i, false);
      }
      history_.push_back(base::Format("%d. said done, but the goal selector isn't on the page yet", i));
      continue;
    }
    if (a->Action == "fail")
      return i18n::Errorf("浏览器助手做不到「%s」：%s", "The browser assistant couldn't \"%s\": %s", goal_, a->Reason);
    if (a->Action == "ask_user") {
      // Two hand-overs are allowed; a third request ends the call with the model's reason.
      if (handoffs_ >= kHandoffs)
        return i18n::Errorf("需要你在浏览器里处理：%s", "Needs you in the browser: %s", a->Reason);
      handoffs_++;
      debug(base::Format("第 %d 步 · 交给人处理：%s", i, a->Reason));
      const auto began = clock_.Monotonic();
      PELMAR_ASSIGN(bool reached, handoff(a->Reason));
      actions_.push_back(bj::object{{"action", "ask_user"}, {"reason", a->Reason}});
      if (reached) return result(i, false);
      history_.push_back(
          base::Format("%d. asked the person (%s); they handled it, continue toward the goal", i, a->Reason));
      // Gives back the time the person took. Without it a hand-over longer than the 2 minute
      // budget would end the call on the next turn.
      deadline += clock_.Monotonic() - began;
      continue;
    }
    base::Result<stepDone> done = perform(*a);
    if (!done.ok()) {
      debug(base::Format("第 %d 步 · 动作没执行：%v", i, done.error()));
      std::string answer = *reply;
      // Both braces exist, since actParse accepted this reply. Cutting to them keeps surrounding
      // chatter out of the history.
      size_t from = answer.find('{'), to = answer.rfind('}');
      answer = base::TrimSpace(answer.substr(from, to - from + 1));
      history_.push_back(base::Format("%d. %s failed: %v", i, answer, done.error()));
      if (++failures >= 3)
        return i18n::Errorf("浏览器助手连续几次操作失败：%s（%v）",
                            "The browser assistant's actions kept failing: %s (%v)", goal_, done.error());
      continue;
    }
    // Scrolls and waits add nothing here but, unlike typing, do not keep the solution from being
    // stored.
    if (done->cached) solution_.push_back(*done->cached);
    base::json::WriteOptions sorted;
    sorted.sort_keys = true;
    history_.push_back(base::Format("%d. %s", i, base::json::Write(done->record, sorted)));
    actions_.push_back(std::move(done->record));
    failures = 0;
    (void)base::SleepFor(clock_, ctx_, kAfterAction);  // a stop shows at the next step
    // Tested after each action, which saves the model turn that would only say "done".
    if (untilThere()) {
      store();
      return result(i, false);
    }
  }
  return i18n::Errorf("浏览器助手 %d 步内没完成：%s", "The browser assistant didn't finish within %d steps: %s",
                      maxSteps, goal_);
}

}  // namespace

// Wraps the body in a function called at once, so its return gives the value and its names stay
// out of the page.
std::string actListScript(int limit) {
  std::string body = listScriptBody();
  const std::string mark = "LIMIT";
  // Puts the number in place of the first LIMIT, so 150 gives slice(0, 150). The word must stay in
  // the script and occur first where the cut is made: if it were gone, replace would throw
  // std::out_of_range.
  body.replace(body.find(mark), mark.size(), std::to_string(limit));
  return "(() => {" + body + "})()";
}

// Runs the listing script and turns its JSON text into an actPage. This also changes the page: the
// marks are set anew, so elements from an earlier snapshot may no longer match their ids.
base::Result<actPage> actSnapshot(const base::Context& ctx, BrowserPage& page) {
  static const std::string script = actListScript(kListed);
  PELMAR_ASSIGN(Value v, page.Eval(ctx, script));
  if (!v.is_string()) return base::Other("the page listing gave no text");
  PELMAR_ASSIGN(Value doc, base::json::Parse(v.get_string()));
  if (!doc.is_object()) return base::Other("the page listing is not an object");
  const bj::object& o = doc.get_object();
  actPage p{text(o, "url"), text(o, "title"), {}, truth(o, "dialogOnly")};
  if (const bj::value* list = o.if_contains("list"); list && list->is_array())
    for (const bj::value& ev : list->get_array()) {
      if (!ev.is_object()) continue;
      const bj::object& e = ev.get_object();
      actElement el;
      if (const bj::value* id = e.if_contains("id"); id && id->is_number())
        el.ID = static_cast<int>(id->to_number<double>());
      el.Tag = text(e, "tag");
      el.Role = text(e, "role");
      el.Text = text(e, "text");
      el.Label = text(e, "label");
      el.Hint = text(e, "hint");
      el.Type = text(e, "type");
      el.Dialog = truth(e, "dialog");
      el.Disabled = truth(e, "disabled");
      el.Editable = truth(e, "editable");
      el.Hover = truth(e, "hover");
      p.List.push_back(std::move(el));
    }
  return p;
}

// The one-line form of an element, used in the prompt and in the records returned to the caller. A
// labelled button in a dialog reads [3] button label="Close" in-dialog. Text equal to the label is
// left out.
std::string actDescribe(const actElement& e) {
  std::string s = base::Format("[%d] %s", e.ID, e.Tag);
  if (!e.Role.empty()) s += " role=" + e.Role;
  if (!e.Type.empty()) s += " type=" + e.Type;
  if (!e.Label.empty()) s += " label=" + base::Quote(e.Label);
  if (!e.Text.empty() && e.Text != e.Label) s += " text=" + base::Quote(e.Text);
  if (!e.Hint.empty()) s += " hint=" + base::Quote(e.Hint);
  if (e.Editable) s += " editable";
  if (e.Hover) s += " shows-on-hover";
  if (e.Dialog) s += " in-dialog";
  if (e.Disabled) s += " disabled";
  return s;
}

// Drops whitespace and lowers case, so "No Thanks" and "no  thanks" both become "nothanks". The
// loop variable is unsigned because isspace and tolower are undefined for negative values, which
// bytes of non-ASCII text can be.
std::string actNorm(const std::string& s) {
  std::string out;
  for (unsigned char c : s)
    if (!std::isspace(c)) out += static_cast<char>(std::tolower(c));
  return out;
}

// Compares whole names, not parts: avoiding "Delete" stops "delete" but not "Delete all", which
// normalizes to "deleteall". Either text or label is enough. Blank entries are skipped, or they
// would match each element lacking a text or a label.
bool actAvoided(const std::vector<std::string>& avoid, const std::string& text, const std::string& label) {
  const std::string t = actNorm(text), l = actNorm(label);
  for (const std::string& a : avoid) {
    const std::string n = actNorm(a);
    if (!n.empty() && (n == t || n == l)) return true;
  }
  return false;
}

base::Status actClick(const base::Context& ctx, BrowserPage& page, const actElement& e) {
  // An overlay shown on hover was hidden when listed, so its click is sent from script. The script
  // returns false if the mark is gone, for example after the page redrew itself.
  if (e.Hover) {
    PELMAR_ASSIGN(Value hit, page.Eval(ctx, base::Format("(() => { const el = document.querySelector(%q); if (!el) "
                                                         "return false; el.click(); return true; })()",
                                                         selectorOf(e.ID))));
    if (!(hit.is_bool() && hit.get_bool())) return base::Other(base::Format("element %d is gone", e.ID));
    return base::Ok();
  }
  return page.Click(ctx, selectorOf(e.ID), "", kClickLimit);
}

// Enter and the space key activate the focused element, so pressing them could click a forbidden
// button by a detour. Other keys pass without a look at the page, as does an empty avoid list.
base::Status actPressAllowed(const base::Context& ctx, BrowserPage& page, const std::string& key,
                             const std::vector<std::string>& avoid) {
  if (avoid.empty() || !(key == "Enter" || key == " " || key == "Space" || key == "Spacebar")) return base::Ok();
  PELMAR_ASSIGN(Value focused, page.Eval(ctx, kFocused));
  std::string t, l;
  // Any other shape leaves both strings empty, which matches no avoid entry, so the key is
  // allowed.
  if (focused.is_array() && focused.get_array().size() == 2) {
    const bj::array& a = focused.get_array();
    if (a[0].is_string()) t = a[0].get_string();
    if (a[1].is_string()) l = a[1].get_string();
  }
  if (actAvoided(avoid, t, l))
    return base::Other(
        base::Format("pressing %s would trigger a forbidden button (%s)", key, base::TrimSpace(t + " " + l)));
  return base::Ok();
}

// Gives nullopt when there is nothing usable to replay: no entry, an empty list, or a list with an
// element that is not an object. One bad element rejects the whole list, as the steps after it
// rely on it.
std::optional<std::vector<actCached>> actCacheGet(const std::string& file, const std::string& key) {
  std::lock_guard<std::mutex> lock(actCacheMu);
  bj::object all = actCacheLoad(file);
  const bj::value* v = all.if_contains(key);
  if (!v) return std::nullopt;
  // An older file kept one click as a single object.
  if (v->is_object()) {
    auto c = cachedOf(*v);
    // A click is matched by its tag, so an entry without one could not find its element.
    if (!c || c->Tag.empty()) return std::nullopt;
    return std::vector<actCached>{*c};
  }
  if (!v->is_array() || v->get_array().empty()) return std::nullopt;
  std::vector<actCached> steps;
  for (const bj::value& e : v->get_array()) {
    auto c = cachedOf(e);
    if (!c) return std::nullopt;
    steps.push_back(*c);
  }
  return steps;
}

// Stores a solution, or erases it when steps is empty. The lock spans load and save; otherwise two
// runs could load the same state and the later save would lose the other's entry.
void actCachePut(const std::string& file, const std::string& key, const std::vector<actCached>& steps) {
  std::lock_guard<std::mutex> lock(actCacheMu);
  bj::object all = actCacheLoad(file);
  if (steps.empty()) {
    // Nothing was erased, so the file needs no rewrite.
    if (!all.erase(key)) return;
  } else {
    bj::array list;
    for (const actCached& c : steps) list.push_back(cachedValue(c));
    all[key] = std::move(list);
  }
  actCacheSave(file, all);
}

// Reads from the first opening to the last closing brace, so text or a code fence around the
// object does no harm. Two objects in one reply are cut out together and fail to parse. A known
// key with a value of the wrong type rejects the reply; nulls and unknown keys are ignored.
std::optional<actAction> actParse(const std::string& reply) {
  size_t from = reply.find('{'), to = reply.rfind('}');
  if (from == std::string::npos || to == std::string::npos || to < from) return std::nullopt;
  auto v = base::json::Parse(std::string_view(reply).substr(from, to - from + 1));
  if (!v.ok() || !v->is_object()) return std::nullopt;
  actAction a;
  for (const auto& [k, val] : v->get_object()) {
    if (val.is_null()) continue;
    // At most one of s and n is set; with both null the key is unknown and skipped.
    std::string* s = k == "action"   ? &a.Action
                     : k == "text"   ? &a.Text
                     : k == "key"    ? &a.Key
                     : k == "reason" ? &a.Reason
                                     : nullptr;
    int64_t* n = k == "id" ? &a.ID : k == "dy" ? &a.DY : k == "ms" ? &a.MS : nullptr;
    if (s) {
      if (!val.is_string()) return std::nullopt;
      *s = val.get_string();
    } else if (n) {
      if (val.is_int64())
        *n = val.get_int64();
      else if (val.is_double() && val.get_double() == static_cast<double>(static_cast<int64_t>(val.get_double())))
        *n = static_cast<int64_t>(val.get_double());
      else
        return std::nullopt;
    }
  }
  return a;
}

base::Result<Value> act(runner& r, const base::Context& ctx, BrowserPage& page, const std::string& goal,
                        const actOptions& o) {
  const std::string g = base::TrimSpace(goal);
  if (g.empty())
    return i18n::Errorf("b.act 要写目标：这一步要达成什么", "b.act needs a goal: what this step should achieve");
  // run calls BrowserLLM without testing it, so an unset one has to be turned away here.
  if (!r.h.BrowserLLM)
    return i18n::Errorf("这里不能用浏览器助手（b.act）", "The browser assistant (b.act) isn't available here");
  // Must be declared before the stepper, which keeps a reference to it for the whole run.
  base::Context call = base::Context::WithTimeout(ctx, kCallLimit);
  stepper s(r, call, page, goal, o);
  return s.run();
}

}  // namespace pelmar::localfn::run
