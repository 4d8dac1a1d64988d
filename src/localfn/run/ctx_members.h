// The host calls behind the members of ctx and the run's globals, one group
// per file (ctx_db.cpp, ctx_fetch.cpp, ctx_html.cpp, ctx_exec.cpp, ctx_fs.cpp,
// ctx_files.cpp, ctx_browser.cpp, snapshot.cpp); the table of ctx.cpp names them. Each takes the run, the call's
// context and the call's arguments (a list of plain values).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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

using Handler = std::function<base::Result<Value>(runner&, const base::Context&, const Value& args)>;

// ctx.fs and ctx.folders: "fs.<member>" and "folders.<member>". chooseWork
// sets the run's work folder and gives the values ctx.fs and ctx.folders
// carry ({root, kind, canOpen, canUpload}).
const std::map<std::string, Handler>& fsHandlers();
Value chooseWork(runner& r);

// ctx.browser ("browser.open", "browser.profile", "browser.user") and the
// members of its pages ("page").
const std::map<std::string, Handler>& browserHandlers();
// The local files of page.upload's argument: one reference or { file } of a
// screenshot, or a list of them. Fails before anything is uploaded.
base::Result<std::vector<std::string>> uploadFiles(runner& r, const base::Context& ctx, const Value& files);
// A function's source with the parentheses it leaves open closed (those in
// strings and comments do not count), for page.eval(fn).
std::string balanceParens(const std::string& src);

// ctx.file ("file") and ctx.upload ("upload").
const std::map<std::string, Handler>& fileHandlers();

// A new name in the run's temporary folder (made on first use): prefix, "-",
// the run's counter, extension. The file itself is not created.
struct tempName {
  std::string name, path;
};
base::Result<tempName> tempFile(runner& r, const std::string& prefix, const std::string& ext);
// The extension for a download: the media type's from the table of known
// media types, else the address's own when it has 1 to 6 characters, else ".bin".
std::string fileExt(const std::string& contentType, const std::string& address);
// The display name of a file named by reference and held at localPath.
std::string fileName(const std::string& reference, const std::string& localPath);
// A local: name names one file of the local-files folder: no folder part,
// neither "." nor "..".
bool bareLocalName(const std::string& name);
// The path of a bare local: name: in Host.NewFilesDir when it is there,
// else in Host.FilesDir.
std::string localFilePath(const runner& r, const std::string& name);
// Bytes as lower-case hexadecimal digits.
std::string hexOf(const unsigned char* bytes, size_t n);
// A local file for any file reference a run may name (work-folder references,
// local: names, addresses of this service's uploads, web addresses).
base::Result<std::string> fileOf(runner& r, const base::Context& ctx, const std::string& reference);

// Failure snapshots of page steps. snapshot saves what the page shows into a
// new folder of Host.SnapshotDir and gives its path, or "" when none was
// made; failed is the answer of a failed page step: its error, with the
// snapshot's folder named in the text and carried as the property
// "snapshot" when one was taken (at most three failure snapshots a run).
std::string snapshot(runner& r, BrowserPage& page, const std::string& profile, const std::string& op,
                     const std::string& target, const base::Error* err);
base::Error failed(runner& r, const base::Context& ctx, BrowserPage& page, const std::string& profile,
                   const std::string& op, const std::string& target, const base::Error& err);
// Deletes the oldest sub-folders of folder (by name) until keep remain.
void pruneSnapshots(const std::string& folder, size_t keep);
// The profile name as a folder name part: ASCII letters, digits, "-" and "_"
// kept, anything else "_"; "page" when empty.
std::string safeName(const std::string& profile);

}  // namespace pelmar::localfn::run
