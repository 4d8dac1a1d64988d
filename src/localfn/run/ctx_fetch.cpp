// Web requests of a run: the global fetch, ctx.fetchAll and ctx.llm.fetch
// over the run's hooks, and the bodies of their responses. Bytes cross to the
// script as base64 text, text as valid UTF-8.
#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/codec.h"
#include "base/json_write.h"
#include "httpc/policy_fetch.h"
#include "i18n/i18n.h"
#include "localfn/run/ctx_members.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;

// Sends the web requests of a script and hands out their bodies piece by piece. A request is built
// from the script's spec, and describe() stores the answer's body in r.bodies and returns its
// index as id. The read, all, cancel and state calls find the body again by that id. They share
// its byte count and its done flag, which finish() sets when the body ends, fails or is cancelled.
// A body can therefore be read only once, partly in chunks and the rest in one go.
constexpr size_t kChunk = 32768;
constexpr size_t kFetchAllAtOnce = 4;

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The request of a script's {url, method, headers, body, text, file} (the
// script side has already read its init object); file is the id of a file
// object's local file, sent as the body.
FetchRequest request(const runner& r, const Value& spec) {
  FetchRequest q;
  q.Method = "GET";
  if (!spec.is_object()) return q;
  const bj::object& o = spec.get_object();
  if (const bj::value* u = o.if_contains("url"); u && u->is_string()) q.URL = std::string(u->get_string());
  if (const bj::value* m = o.if_contains("method"); m && m->is_string() && !m->get_string().empty()) {
    q.Method = std::string(m->get_string());
    // Upper-cases ASCII letters only, so "post" becomes "POST" whatever the locale.
    for (char& c : q.Method)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (const bj::value* h = o.if_contains("headers"); h && h->is_object())
    for (const auto& kv : h->get_object())
      if (kv.value().is_string()) q.Headers[std::string(kv.key())] = std::string(kv.value().get_string());
  // A valid file id wins over body and text. Both sign and range are checked before it is used as
  // an index.
  if (const bj::value* f = o.if_contains("file");
      f && f->is_int64() && f->get_int64() >= 0 && static_cast<size_t>(f->get_int64()) < r.files.size()) {
    q.BodyFile = r.files[f->get_int64()].path;
    q.BodySize = r.files[f->get_int64()].size;
    return q;
  }
  const bj::value* body = o.if_contains("body");
  const bj::value* text = o.if_contains("text");
  if (body && !body->is_null()) {
    // A string body goes out as it is only when text is true; otherwise it is written as JSON, so
    // hi is sent with quotes around it.
    if (text && text->is_bool() && text->get_bool() && body->is_string())
      q.Body = std::string(body->get_string());
    else
      q.Body = base::json::Write(*body);
  }
  return q;
}

bj::object headersOf(const std::map<std::string, std::string>& h) {
  bj::object o;
  for (const auto& [k, v] : h) o[k] = validUTF8(v);
  return o;
}

// Registers the answer's body with the run and gives the script's
// description of the response.
Value describe(runner& r, FetchResponse answer, std::chrono::steady_clock::time_point start) {
  auto b = std::make_shared<fetchBody>();
  b->url = answer.URL;
  b->status = answer.Status;
  b->start = start;
  // A streamed answer's length and total time aren't known yet. One that is already complete is
  // wrapped in a reader, so the body calls treat both alike.
  if (answer.Stream) {
    b->src = std::move(answer.Stream);
  } else {
    b->src = std::shared_ptr<base::Reader>(base::NewStringReader(std::move(answer.Body)));
    b->truncated = answer.Truncated;
    b->totalMs = answer.TotalMs;
  }
  r.bodies.push_back(b);
  bj::object d;
  d["id"] = static_cast<int64_t>(r.bodies.size() - 1);
  d["status"] = answer.Status;
  d["statusText"] = validUTF8(answer.StatusText);
  d["url"] = validUTF8(answer.URL);
  d["headers"] = headersOf(answer.Headers);
  d["ttfb_ms"] = answer.TTFBMs;
  return Value(std::move(d));
}

base::Result<std::shared_ptr<fetchBody>> bodyAt(runner& r, const Value& args) {
  const Value& id = argAt(args, 0);
  if (id.is_int64() && id.get_int64() >= 0 && static_cast<size_t>(id.get_int64()) < r.bodies.size())
    return r.bodies[id.get_int64()];
  return i18n::Errorf("没有这个响应", "No such response");
}

// The rest of the body, never more than the cap over the body's life.
std::string rest(fetchBody& b) {
  std::string out;
  if (b.done) return out;
  // One byte of room beyond the cap is what tells a body of exactly the cap from a longer one.
  // Bytes already handed out by bodyRead count too.
  int64_t room = kBodyCap - b.read + 1;
  std::string buf(kChunk, '\0');
  while (room > 0) {
    auto n = b.src->Read(buf.data(), std::min<size_t>(buf.size(), room));
    // A read error doesn't lose what has arrived: the text so far is returned, and bodyState shows
    // the error and truncated.
    if (!n.ok()) {
      b.truncated = true;
      b.error = n.error().Message();
      break;
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
    b.read += static_cast<int64_t>(*n);
    room -= static_cast<int64_t>(*n);
  }
  if (b.read > kBodyCap) {
    b.truncated = true;
    // Drops the byte that went over, so the script gets the cap's worth at most.
    out.resize(out.size() - static_cast<size_t>(b.read - kBodyCap));
  }
  b.finish();
  return out;
}

}  // namespace

// Ends the body once; later calls do nothing. It releases src, so callers must check done before
// they read.
void fetchBody::finish() {
  if (done) return;
  done = true;
  // A time that came with the answer is kept; otherwise it is measured from the start of the
  // request.
  if (totalMs == 0) totalMs = msSince(start);
  src.reset();  // dropping the stream closes it
}

// Copies valid sequences and replaces each run of bad bytes with one U+FFFD: "a", FF, FE, "b"
// becomes "a", U+FFFD, "b". A sequence cut off at the end counts as bad.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool bad = false;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    // The range of the second byte depends on the first. The narrower ranges after E0 and F0 shut
    // out overlong forms, after ED surrogates, and after F4 code points above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80)
      n = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      n = 2;
    else if (c == 0xE0)
      n = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      n = 3;
    else if (c == 0xED)
      n = 3, hi = 0x9F;
    else if (c == 0xF0)
      n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      n = 4;
    else if (c == 0xF4)
      n = 4, hi = 0x8F;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) {
      auto d = static_cast<uint8_t>(s[i + k]);
      ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
      bad = false;
      continue;
    }
    if (!bad) out += "\xEF\xBF\xBD";
    bad = true;
    // Moves one byte only, so a valid character right after a broken lead byte is still found.
    i++;
  }
  return out;
}

base::Result<Value> fetchOne(runner& r, const base::Context& ctx, const Value& args) {
  FetchRequest q = request(r, argAt(args, 0));
  q.Stream = true;
  auto start = std::chrono::steady_clock::now();
  auto answer = r.h.Fetch(ctx, q);
  if (!answer.ok()) return i18n::Errorf("fetch %s 失败：%w", "fetch %s failed: %w", q.URL, answer.error());
  return describe(r, std::move(*answer), start);
}

// Runs the requests on up to four threads and answers in the order of the list. A failed request
// becomes an entry with ok false and doesn't reject the others.
base::Result<Value> fetchAll(runner& r, const base::Context& ctx, const Value& args) {
  const Value& list = argAt(args, 0);
  std::vector<FetchRequest> reqs;
  if (list.is_array())
    for (const Value& spec : list.get_array()) reqs.push_back(request(r, spec));
  // Sized before the threads start, so each worker writes only the slots it claimed and needs no
  // lock.
  std::vector<std::optional<base::Result<FetchResponse>>> answers(reqs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter gives each index to one worker. With ten requests, the fifth starts as
    // soon as any of the first four ends.
    for (size_t i = next++; i < reqs.size(); i = next++) answers[i] = r.h.Fetch(ctx, reqs[i]);
  };
  std::vector<std::thread> workers;
  for (size_t k = 0; k < std::min(kFetchAllAtOnce, reqs.size()); k++) workers.emplace_back(work);
  for (auto& t : workers) t.join();
  bj::array out;
  for (size_t i = 0; i < reqs.size(); i++) {
    auto start = std::chrono::steady_clock::now();
    if (!answers[i]->ok()) {
      out.push_back(bj::object{
          {"ok", false}, {"status", 0}, {"url", validUTF8(reqs[i].URL)}, {"error", answers[i]->error().Message()}});
      continue;
    }
    // The runner's body list is changed only here, after the join, on the calling thread.
    out.push_back(describe(r, std::move(**answers[i]), start));
  }
  return Value(std::move(out));
}

base::Result<Value> llmFetch(runner& r, const base::Context& ctx, const Value& args) {
  if (!r.h.LLMFetch) return i18n::Errorf("这里不能用 ctx.llm.fetch", "ctx.llm.fetch isn't available here");
  std::string provider = textAt(args, 0);
  FetchRequest q = request(r, argAt(args, 1));
  q.Stream = true;
  auto start = std::chrono::steady_clock::now();
  auto answer = r.h.LLMFetch(ctx, provider, q);
  if (!answer.ok())
    return i18n::Errorf("ctx.llm.fetch %s %s 失败：%w", "ctx.llm.fetch %s %s failed: %w", provider, q.URL,
                        answer.error());
  return describe(r, std::move(*answer), start);
}

base::Result<Value> bodyRead(runner& r, const base::Context&, const Value& args) {
  PELMAR_ASSIGN(auto b, bodyAt(r, args));
  // src is already released once the body is done, so this must come before the read.
  if (b->done) return Value(bj::object{{"done", true}});
  std::string buf(kChunk, '\0');
  auto n = b->src->Read(buf.data(), buf.size());
  if (!n.ok()) {
    b->finish();
    return i18n::Errorf("读 %s 的响应失败：%w", "Reading the response from %s failed: %w", b->url, n.error());
  }
  if (*n == 0) {
    b->finish();
    return Value(bj::object{{"done", true}});
  }
  b->read += static_cast<int64_t>(*n);
  // The chunk that crosses the cap is dropped and the call rejects, unlike bodyAll, which cuts the
  // body and marks it truncated.
  if (b->read > kBodyCap) {
    b->finish();
    base::Error big = i18n::Errorf("响应超过 %d MB", "The response is larger than %d MB", kBodyCap >> 20);
    return i18n::Errorf("读 %s 的响应失败：%w", "Reading the response from %s failed: %w", b->url, big);
  }
  return Value(bj::object{{"done", false}, {"b64", base::Base64Encode(std::string_view(buf.data(), *n))}});
}

base::Result<Value> bodyAll(runner& r, const base::Context&, const Value& args) {
  PELMAR_ASSIGN(auto b, bodyAt(r, args));
  std::string kind = textAt(args, 1);
  // Uses the body up whatever the kind. A second call gets no bytes, which gives empty text and,
  // for json, a parse error.
  std::string bytes = rest(*b);
  if (kind == "bytes") return Value(base::Base64Encode(bytes));
  if (kind == "json") {
    boost::system::error_code ec;
    Value v = bj::parse(bytes, ec);
    if (ec) {
      // The message quotes 200 bytes at most. The cut may split a character, so it is cleaned
      // after cutting.
      std::string head = validUTF8(std::string_view(bytes).substr(0, 200));
      return i18n::Errorf("响应不是 JSON（%d）：%s", "The response isn't JSON (%d): %s", b->status, head);
    }
    return v;
  }
  return Value(validUTF8(bytes));
}

base::Result<Value> bodyCancel(runner& r, const base::Context&, const Value& args) {
  PELMAR_ASSIGN(auto b, bodyAt(r, args));
  // Dropping the stream ends the transfer without reading the rest; a later bodyRead then answers
  // done.
  b->finish();
  return Value();
}

base::Result<Value> bodyState(runner& r, const base::Context&, const Value& args) {
  PELMAR_ASSIGN(auto b, bodyAt(r, args));
  bj::object o;
  o["truncated"] = b->truncated;
  // While the body is open this is the time elapsed so far; once it is done the value stays fixed.
  o["total_ms"] = b->done ? b->totalMs : msSince(b->start);
  o["error"] = b->error;
  return Value(std::move(o));
}

}  // namespace pelmar::localfn::run
