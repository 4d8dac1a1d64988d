#include "hoxel/jsonrpc/peer.h"

#include <boost/json.hpp>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "hoxel/jsonrpc/line.h"

namespace hoxel::jsonrpc {

std::string RpcError::Text() const {
  std::string s = base::Format("rpc error %d: %s", code, message);
  if (data && !data->is_null()) s += " (" + pelmar::base::json::Write(*data, {.escape_html = false}) + ")";
  return s;
}

base::Error MakeError(RpcError e) {
  base::Kind kind = base::Kind::kOther;
  if (e.code == kMethodNotFound)
    kind = base::Kind::kUnsupported;
  else if (e.code == kInvalidParams || e.code == kInvalidRequest)
    kind = base::Kind::kInvalid;
  else if (e.code == kRequestCancelled)
    kind = base::Kind::kCanceled;
  std::string text = e.Text();
  return base::Error(kind, std::move(text)).WithDetail(std::move(e));
}

base::Error MakeError(int64_t code, std::string message, const bj::value* data) {
  RpcError e{code, std::move(message), nullptr};
  if (data && !data->is_null()) e.data = std::make_shared<const bj::value>(*data);
  return MakeError(std::move(e));
}

const RpcError* AsRpcError(const base::Error& err) { return base::DetailOf<RpcError>(err); }

base::Error MethodNotFound(std::string_view method) {
  bj::value data = {{"method", method}};
  return MakeError(kMethodNotFound, "Method not found", &data);
}

base::Error InvalidParams(const bj::value& data) { return MakeError(kInvalidParams, "Invalid params", &data); }
base::Error InvalidRequest(const bj::value& data) { return MakeError(kInvalidRequest, "Invalid request", &data); }

std::string NormID(const bj::value& id) {
  if (id.is_string()) return std::string(id.get_string());
  return pelmar::base::json::Write(id);
}

namespace {

// Where one waiting call's response lands.
struct Slot {
  std::mutex m;  // guards the members below
  std::condition_variable cv;
  std::optional<bj::object> msg;
  bool closed = false;
  bool cancelled = false;
};

// An item for the notification task.
struct Item {
  enum Kind { kNote, kResponse, kRequest, kEnd } kind;
  bj::object msg;
};

RpcError defaultReply(const base::Error& err, bool cancelled) {
  if (const RpcError* e = AsRpcError(err)) return *e;
  if (cancelled || base::Is(err, base::Kind::kCanceled))
    return RpcError{kRequestCancelled, "Request cancelled", nullptr};
  return RpcError{kInternalError, "Internal error",
                  std::make_shared<const bj::value>(bj::object{{"error", err.Message()}})};
}

bj::value encodeError(const RpcError& e) {
  bj::object o;
  o["code"] = e.code;
  o["message"] = e.message;
  if (e.data) o["data"] = *e.data;
  return o;
}

RpcError decodeError(const bj::value& v) {
  RpcError e;
  if (const bj::object* o = v.if_object()) {
    if (const bj::value* c = o->if_contains("code")) {
      if (c->is_int64())
        e.code = c->get_int64();
      else if (c->is_uint64())
        e.code = static_cast<int64_t>(c->get_uint64());
      else if (c->is_double())
        e.code = static_cast<int64_t>(c->get_double());
    }
    if (const bj::value* m = o->if_contains("message"); m && m->is_string()) e.message = m->get_string();
    if (const bj::value* d = o->if_contains("data"); d && !d->is_null()) e.data = std::make_shared<const bj::value>(*d);
  } else {
    e.code = kInternalError;
    e.message = pelmar::base::json::Write(v);
  }
  return e;
}

// The JSON text of the top-level member key of the object text line, as it
// stands there (the last one when the key repeats); empty when not found.
std::string_view rawMember(std::string_view line, std::string_view key) {
  std::string_view found;
  size_t i = line.find('{');
  if (i == std::string_view::npos) return found;
  auto skipSpace = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
  };
  auto skipString = [&] {  // at the opening quote; ends after the closing one
    for (++i; i < line.size(); ++i) {
      if (line[i] == '\\')
        ++i;
      else if (line[i] == '"') {
        ++i;
        return;
      }
    }
  };
  auto skipValue = [&] {
    if (i < line.size() && line[i] == '"') return skipString();
    int depth = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') {
        skipString();
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return;
        if (--depth == 0) {
          ++i;
          return;
        }
      } else if (c == ',' && depth == 0) {
        return;
      }
    }
  };
  ++i;
  for (;;) {
    skipSpace();
    if (i >= line.size() || line[i] != '"') return found;
    size_t k = i;
    skipString();
    std::string_view name = line.substr(k + 1, i >= k + 2 ? i - k - 2 : 0);
    skipSpace();
    if (i >= line.size() || line[i] != ':') return found;
    ++i;
    skipSpace();
    size_t v = i;
    skipValue();
    std::string_view value = line.substr(v, i - v);
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
      value.remove_suffix(1);
    if (name == key) found = value;
    skipSpace();
    if (i >= line.size() || line[i] != ',') return found;
    ++i;
  }
}

// Whether a number's JSON text is an integer literal (no fraction, no exponent).
bool integerLiteral(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string shortLine(std::string_view line) {
  if (line.size() <= 300) return std::string(line);
  return std::string(line.substr(0, 300)) + "…";
}

}  // namespace

struct Peer::State {
  Stream stream;
  Handler* handler;
  Options opts;

  std::mutex wmu;  // one whole line per write

  mutable std::mutex mu;  // guards the members down to `active`
  mutable std::condition_variable cv;
  int64_t nextID = 0;
  std::map<std::string, std::shared_ptr<Slot>> pending;
  bool closed = false;
  std::optional<base::Error> err;
  uint64_t nextSeq = 0;
  std::map<uint64_t, std::pair<std::string, base::Context>> inflight;  // incoming requests
  struct Work {
    uint64_t seq;
    base::Context ctx;
    bj::value id;
    bj::object msg;
  };
  std::deque<Work> work;  // requests waiting for a request task
  int workers = 0;        // request tasks running
  int active = 0;         // requests taken and not yet answered

  base::Context connCtx = base::Context::WithCancel(base::Context::Background());

  std::mutex qmu;  // guards queue, noting and abort
  std::condition_variable qcv;
  std::deque<Item> queue;
  bool noting = false;  // the notification task is handling an item
  bool abort = false;

  std::thread reader;
  std::thread noter;

  // An incoming request's id that only its own JSON text holds exactly (an
  // integer beyond 64 bits, a number with a fraction or an exponent, any other
  // kind of value) travels as a string of rawMark and that text; writeLine
  // puts the text back in its place.
  const std::string rawMark = [] {
    std::random_device rd;
    return "\x01id" + std::to_string(rd()) + "x" + std::to_string(rd()) + ":";
  }();

  base::Status writeLine(bj::object msg) {
    std::string line = pelmar::base::json::Write(msg, {.sort_keys = opts.sortKeys, .escape_html = false});
    if (const bj::value* id = msg.if_contains("id");
        id && id->is_string() && id->get_string().starts_with(std::string_view(rawMark))) {
      std::string quoted = pelmar::base::json::Write(*id, {.escape_html = false});
      if (size_t at = line.find(quoted); at != std::string::npos)
        line.replace(at, quoted.size(), std::string_view(id->get_string()).substr(rawMark.size()));
    }
    line += '\n';
    std::lock_guard lock(wmu);
    return stream.out->Write(line);
  }

  bj::object message() {
    bj::object o;
    if (opts.versionMember) o["jsonrpc"] = "2.0";
    return o;
  }

  base::Error closedError() const {
    if (err)
      return base::Error(base::Kind::kNotConnected, base::Text::Plain("connection closed: " + err->Message()), *err);
    return base::Error(base::Kind::kNotConnected, "connection closed");
  }

  // Hands a response to its waiting caller; one for no pending call is dropped.
  void deliver(bj::object msg) {
    const bj::value* id = msg.if_contains("id");
    if (!id) return;
    if (opts.integerIds && !id->is_int64() && !id->is_uint64()) return;
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(NormID(*id));
      if (it == pending.end()) return;
      slot = std::move(it->second);
      pending.erase(it);
    }
    std::lock_guard lock(slot->m);
    slot->msg = std::move(msg);
    slot->cv.notify_all();
  }

  void failPending() {
    std::map<std::string, std::shared_ptr<Slot>> all;
    {
      std::lock_guard lock(mu);
      all.swap(pending);
    }
    for (auto& [id, slot] : all) {
      std::lock_guard lock(slot->m);
      slot->closed = true;
      slot->cv.notify_all();
    }
  }

  // False when the peer is being destroyed and the item was not queued.
  bool push(Item item) {
    std::unique_lock lock(qmu);
    qcv.wait(lock, [&] { return queue.size() < opts.queue || abort || item.kind == Item::kEnd; });
    if (abort) return false;
    queue.push_back(std::move(item));
    qcv.notify_all();
    return true;
  }

  void readLoop() {
    LineReader lines(*stream.in, opts.firstBuffer, opts.maxLine);
    base::Error reason = base::IOError("EOF");
    for (;;) {
      {
        std::lock_guard lock(qmu);
        if (abort) break;
      }
      auto next = lines.Next();
      if (!next.ok()) {
        reason = next.error();
        break;
      }
      if (!*next) break;
      std::string_view line = **next;
      if (line.empty()) continue;
      boost::system::error_code ec;
      bj::value v = bj::parse(line, ec);
      if (ec || !v.is_object()) {
        base::Logf("%s: 跳过读不懂的一行：%s（%s）", opts.name, ec ? ec.message() : std::string("not an object"),
                   shortLine(line));
        continue;
      }
      bj::object& msg = v.get_object();
      if (!exactID(msg, line)) continue;
      if (!dispatch(std::move(msg))) break;
    }
    {
      std::lock_guard lock(mu);
      closed = true;
      if (!err) err = reason;  // a local Close set its own reason first
      if (opts.cancelOnClose)
        for (auto& [seq, req] : inflight) req.second.Cancel();
    }
    if (opts.cancelOnClose) connCtx.Cancel();
    cv.notify_all();
    if (!opts.orderResponses) failPending();
    push(Item{Item::kEnd, {}});
  }

  // Keeps an id that the parsed value does not hold exactly as its JSON text
  // (see rawMark). A request whose id is neither a string nor an integer is
  // answered with "Invalid request" here, its id echoed as it came; false then.
  bool exactID(bj::object& msg, std::string_view line) {
    bj::value* id = msg.if_contains("id");
    if (!id || id->is_null() || id->is_string() || id->is_int64() || id->is_uint64()) return true;
    std::string raw(rawMember(line, "id"));
    if (raw.empty()) raw = pelmar::base::json::Write(*id);
    // An integer literal beyond 64 bits is an integer all the same; a number
    // written otherwise passes when it is an integer every double holds exactly.
    bool integer = id->is_double() && (integerLiteral(raw) || (std::isfinite(id->get_double()) &&
                                                               std::trunc(id->get_double()) == id->get_double() &&
                                                               std::fabs(id->get_double()) <= 9007199254740992.0));
    *id = bj::string(rawMark + raw);
    if (integer || !msg.contains("method")) return true;
    bj::object resp = message();
    resp["id"] = *id;
    resp["error"] = encodeError(RpcError{kInvalidRequest, "Invalid request", nullptr});
    if (auto st = writeLine(std::move(resp)); !st.ok()) base::Logf("%s: 写回应失败：%v", opts.name, st.error());
    return false;
  }

  // False when the reader should stop.
  bool dispatch(bj::object msg) {
    const bj::value* method = msg.if_contains("method");
    const bj::value* id = msg.if_contains("id");
    if (id && id->is_null()) id = nullptr;
    if (method) {
      if (!method->is_string()) {
        if (id) {
          bj::object resp = message();
          resp["id"] = *id;
          resp["error"] = encodeError(RpcError{kInvalidRequest, "Invalid request", nullptr});
          if (auto st = writeLine(std::move(resp)); !st.ok()) base::Logf("%s: 写回应失败：%v", opts.name, st.error());
        }
        return true;
      }
      if (id) {
        // An incoming request starts only after the notifications before it
        // were handled (a question comes after the text that led to it).
        if (opts.orderRequests) {
          std::unique_lock lock(qmu);
          if (!queue.empty() || noting) {
            lock.unlock();
            return push(Item{Item::kRequest, std::move(msg)});
          }
        }
        serve(std::move(msg));
        return true;
      }
      if (opts.cancelRequests && method->get_string() == "$/cancel_request") {
        cancelIncoming(msg);
        return true;
      }
      return push(Item{Item::kNote, std::move(msg)});
    }
    if (!id) return true;  // neither a request nor a response: ignored
    if (opts.orderResponses) {
      // With no notification waiting or being handled the order already
      // holds, and the caller gets its answer without a detour.
      std::unique_lock lock(qmu);
      if (!queue.empty() || noting) {
        lock.unlock();
        return push(Item{Item::kResponse, std::move(msg)});
      }
    }
    deliver(std::move(msg));
    return true;
  }

  void cancelIncoming(const bj::object& msg) {
    const bj::value* params = msg.if_contains("params");
    const bj::value* rid = params && params->is_object() ? params->get_object().if_contains("requestId") : nullptr;
    if (!rid) return;
    std::string key = NormID(*rid);
    std::lock_guard lock(mu);
    for (auto& [seq, req] : inflight)
      if (req.first == key) req.second.Cancel();
  }

  void serve(bj::object msg);
  void workLoop();
  void answer(Work& w, std::optional<base::Error> failed);

  void noteLoop() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(qmu);
        noting = false;  // the previous item, if any, is done
        qcv.wait(lock, [&] { return !queue.empty() || abort; });
        if (abort) return;
        item = std::move(queue.front());
        queue.pop_front();
        noting = true;
        qcv.notify_all();
      }
      switch (item.kind) {
        case Item::kNote: {
          std::string method(item.msg["method"].get_string());
          const bj::value* params = item.msg.if_contains("params");
          try {
            handler->HandleNotification(method, params ? *params : bj::value());
          } catch (const std::exception& e) {
            base::Logf("%s: 通知 %s 的处理出错：%s", opts.name, method, e.what());
          } catch (...) {
            base::Logf("%s: 通知 %s 的处理出错", opts.name, method);
          }
          break;
        }
        case Item::kResponse:
          deliver(std::move(item.msg));
          break;
        case Item::kRequest:
          serve(std::move(item.msg));  // hands it to a request task
          break;
        case Item::kEnd:
          failPending();
          return;
      }
    }
  }
};

void Peer::State::serve(bj::object msg) {
  base::Context ctx = base::Context::WithCancel(opts.cancelOnClose ? connCtx : base::Context::Background());
  bj::value id = msg["id"];
  bool start = false;
  {
    std::lock_guard lock(mu);
    const uint64_t seq = nextSeq++;
    inflight.emplace(seq, std::make_pair(NormID(id), ctx));
    active++;
    work.push_back(Work{seq, ctx, std::move(id), std::move(msg)});
    if (workers < static_cast<int>(opts.maxTasks)) {
      workers++;
      start = true;
    }
  }
  if (!start) return;  // a running task takes it in turn
  base::Status started = opts.spawn ? opts.spawn([this] { workLoop(); }) : [this]() -> base::Status {
    try {
      // The task holds the state alive; the peer's destructor waits for it.
      std::thread([this] { workLoop(); }).detach();
      return {};
    } catch (const std::system_error& e) {
      return base::Other(std::string("cannot start a task: ") + e.what());
    }
  }();
  if (started.ok()) return;
  base::Logf("%s: %v", opts.name, started.error());
  std::deque<Work> stranded;
  {
    std::lock_guard lock(mu);
    workers--;
    // With no task left running, nothing would ever take what waits.
    if (workers == 0) stranded.swap(work);
  }
  for (Work& w : stranded) answer(w, started.error());
}

void Peer::State::workLoop() {
  std::unique_lock lock(mu);
  while (!work.empty()) {
    Work w = std::move(work.front());
    work.pop_front();
    lock.unlock();
    answer(w, std::nullopt);
    lock.lock();
  }
  // The last touch of the state: the peer's destructor waits for it.
  workers--;
  cv.notify_all();
}

// Serves one request (or answers it with failed), writes the response and
// retires the request.
void Peer::State::answer(Work& w, std::optional<base::Error> failed) {
  std::string method(w.msg["method"].get_string());
  const bj::value* p = w.msg.if_contains("params");
  bj::value params = p ? *p : bj::value();
  base::Result<bj::value> r = base::Other("no answer");
  if (failed) {
    r = *failed;
  } else {
    try {
      r = handler->HandleRequest(w.ctx, method, params);
    } catch (const std::exception& e) {
      r = base::Other(std::string("panic: ") + e.what());
    } catch (...) {
      r = base::Other("panic");
    }
  }
  bj::object resp = message();
  resp["id"] = w.id;
  if (r.ok()) {
    resp["result"] = std::move(*r);
  } else {
    RpcError e = opts.errorReply ? opts.errorReply(r.error(), w.ctx.Done()) : defaultReply(r.error(), w.ctx.Done());
    resp["error"] = encodeError(e);
  }
  if (auto st = writeLine(std::move(resp)); !st.ok())
    base::Logf("%s: 写回应失败（%s）：%v", opts.name, method, st.error());
  std::lock_guard lock(mu);
  inflight.erase(w.seq);
  active--;
  cv.notify_all();
}

Peer::Peer(Stream stream, Handler* handler, Options opts) : s_(std::make_shared<State>()) {
  s_->stream = std::move(stream);
  s_->handler = handler;
  s_->opts = std::move(opts);
  if (s_->opts.queue == 0) s_->opts.queue = 1;
  if (s_->opts.maxTasks == 0) s_->opts.maxTasks = 1;
}

Peer::~Peer() {
  // Stop reading and handling notifications; then let the request tasks, their
  // contexts ended and their calls failed, write their last answers before the
  // writer closes.
  {
    std::lock_guard lock(s_->qmu);
    s_->abort = true;
    s_->qcv.notify_all();
  }
  s_->stream.in->Close();
  if (s_->reader.joinable()) s_->reader.join();
  if (s_->noter.joinable()) s_->noter.join();
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    if (!s_->err) s_->err = base::IOError("closed");
  }
  s_->failPending();
  s_->connCtx.Cancel();
  {
    std::unique_lock lock(s_->mu);
    for (auto& [seq, req] : s_->inflight) req.second.Cancel();
    s_->cv.wait(lock, [&] { return s_->active == 0 && s_->workers == 0; });
  }
  s_->stream.out->Close();
}

void Peer::Start() {
  if (s_->reader.joinable()) return;
  s_->noter = std::thread([s = s_.get()] { s->noteLoop(); });
  s_->reader = std::thread([s = s_.get()] { s->readLoop(); });
}

base::Result<bj::value> Peer::Call(const base::Context& ctx, std::string_view method, const bj::value& params) {
  if (auto st = ctx.Err(); !st.ok()) return st.error();
  auto slot = std::make_shared<Slot>();
  int64_t id;
  std::string key;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return s_->closedError();
    id = ++s_->nextID;
    key = std::to_string(id);
    s_->pending[key] = slot;
  }
  auto drop = [&] {
    std::lock_guard lock(s_->mu);
    s_->pending.erase(key);
  };
  bj::object msg = s_->message();
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = params;
  if (auto st = s_->writeLine(std::move(msg)); !st.ok()) {
    drop();
    return st.error();
  }
  uint64_t token = ctx.OnCancel([slot] {
    std::lock_guard lock(slot->m);
    slot->cancelled = true;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->m);
  slot->cv.wait(lock, [&] { return slot->msg || slot->closed || slot->cancelled; });
  std::optional<bj::object> resp = std::move(slot->msg);
  bool closed = slot->closed;
  lock.unlock();
  ctx.RemoveOnCancel(token);
  if (resp) {
    if (const bj::value* e = resp->if_contains("error"); e && !e->is_null()) return MakeError(decodeError(*e));
    if (bj::value* r = resp->if_contains("result")) return std::move(*r);
    return bj::value();
  }
  if (closed) {
    std::lock_guard l(s_->mu);
    return s_->closedError();
  }
  drop();
  if (s_->opts.cancelRequests) {
    bj::value p = {{"requestId", id}};
    // The peer may be gone already; the caller's own error is what matters.
    (void)Notify("$/cancel_request", &p);
  }
  base::Status st = ctx.Err();
  return st.ok() ? base::Canceled() : st.error();
}

base::Status Peer::Notify(std::string_view method, const bj::value* params) {
  bj::object msg = s_->message();
  msg["method"] = method;
  if (params) msg["params"] = *params;
  return s_->writeLine(std::move(msg));
}

void Peer::Close() {
  // Calls in progress fail now, whatever answers are still on their way.
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    if (!s_->err) s_->err = base::IOError("closed");
  }
  s_->cv.notify_all();
  s_->failPending();
  // The writer first, so that nothing leaves after Close began (a handler
  // ended by the reader's stop would otherwise still answer).
  s_->stream.out->Close();
  s_->stream.in->Close();
}

bool Peer::Closed() const {
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

base::Status Peer::Err() const {
  std::lock_guard lock(s_->mu);
  if (s_->err) return *s_->err;
  return {};
}

bool Peer::WaitClosed(const base::Context& ctx) const {
  uint64_t token = ctx.OnCancel([s = s_.get()] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->closed || ctx.Done(); });
  bool closed = s_->closed;
  lock.unlock();
  ctx.RemoveOnCancel(token);
  return closed;
}

}  // namespace hoxel::jsonrpc
