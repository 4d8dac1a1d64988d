// The host calls behind the members of ctx and the run's globals, one group
// per file (ctx_db.cpp, ctx_fetch.cpp, ctx_html.cpp, ctx_exec.cpp); the table
// of ctx.cpp names them. Each takes the run, the call's context and the
// call's arguments (a list of plain values).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/reader.h"
#include "localfn/localfn.h"
#include "localfn/run/ctx.h"

namespace pelmar::localfn::run {

// The i-th argument, or null when there is none.
const Value& argAt(const Value& args, size_t i);
// The argument as text: a text as it is, anything else empty.
std::string textAt(const Value& args, size_t i);

// The body of one response object: read from the script's thread and from
// the run's clean-up only.
struct fetchBody {
  std::shared_ptr<base::Reader> src;  // the open stream, or a reader over buffered bytes
  std::string url;
  int status = 0;
  std::chrono::steady_clock::time_point start;
  int64_t read = 0;  // bytes taken from src so far
  bool done = false;
  bool truncated = false;
  int64_t totalMs = 0;
  std::string error;  // the read error that cut the body, if any
  // Marks the body done and closes its stream; later calls do nothing.
  void finish();
};

// Body cap of one response.
constexpr int64_t kBodyCap = 10 << 20;

// Valid UTF-8: each run of invalid bytes becomes one U+FFFD.
std::string validUTF8(std::string_view s);

// ctx.db
base::Result<Value> dbQuery(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> dbAggregate(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> dbGet(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> dbInsert(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> dbUpdate(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> dbDelete(runner& r, const base::Context& ctx, const Value& args);

// fetch, ctx.fetchAll, ctx.llm.fetch and the bodies of their responses.
base::Result<Value> fetchOne(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> fetchAll(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> llmFetch(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> bodyRead(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> bodyAll(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> bodyCancel(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> bodyState(runner& r, const base::Context& ctx, const Value& args);

// ctx.html: each call parses the document's text again.
base::Result<Value> htmlFind(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> htmlText(runner& r, const base::Context& ctx, const Value& args);
base::Result<Value> htmlMarkdown(runner& r, const base::Context& ctx, const Value& args);

// ctx.exec
base::Result<Value> execCall(runner& r, const base::Context& ctx, const Value& args);

}  // namespace pelmar::localfn::run
