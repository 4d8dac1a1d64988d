/*
 * Turns requests about uploads, chat media, system opening and record references into calls on the
 * media, project and reference helpers, and turns their errors into answers. Each handler is a
 * plain function of server, writer and request, which registerMedia wraps either for an API row or
 * for a path. A POST to local/media checks a file and hands out a URL with a token; handleMedia
 * later turns the token back into the path and checks it again. The two meet only in the token
 * table kept with the core.
 */
#include "server/agent/media.h"

#include <filesystem>
#include <mutex>

#include <boost/url/parse.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json_members.h"
#include "i18n/i18n.h"
#include "media/paths.h"
#include "media/serve.h"
#include "media/uploads.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/project/local_files.h"
#include "server/project/media.h"
#include "server/reply.h"

namespace pelmar::server::agent {

namespace fs = std::filesystem;

namespace {

// The key of chat-media tokens: 32 random bytes drawn anew in every process.
const std::string& mediaKey() {
  // A function-local static is initialised once even when several requests arrive first together,
  // so every token table of the process gets the same key.
  static const std::string key = base::RandomBytes(32);
  return key;
}

// The chat media state of the core.
struct mediaState {
  media::Tokens tokens{mediaKey()};
};

// apiChatMedia stores tokens and handleMedia looks them up through this one accessor, so both see
// the same table for a core.
mediaState& stateOf(const Server& s) { return coreState(s).Get<mediaState>(); }

// Shared by local/media and local/open; only the latter reads reveal.
struct pathBody {
  std::string path;
  bool reveal = false;
};
constexpr auto JSONMembers(const pathBody*) {
  using namespace base::json;
  return Members(Member("path", &pathBody::path), Member("reveal", &pathBody::reveal));
}

struct urlBody {
  std::string url;
};
constexpr auto JSONMembers(const urlBody*) { return base::json::Members(base::json::Member("url", &urlBody::url)); }

struct refsBody {
  std::vector<std::string> refs;
};
constexpr auto JSONMembers(const refsBody*) { return base::json::Members(base::json::Member("refs", &refsBody::refs)); }

// {"ok": true}, made when sent rather than at every start.
boost::json::object okBody() { return {{"ok", true}}; }

std::string home() { return base::Getenv("HOME"); }

base::Error errServerOpen() {
  return i18n::KindErrorf(base::Kind::kRefused, "服务端部署不在这台电脑上打开文件",
                          "A server deployment doesn't open files on this machine");
}

// POST agent/uploads: the body is the image.
void apiUpload(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // The limit passed is one above the largest image allowed, so a body one byte too long can still
  // be told from one that just fits.
  auto body = r.ReadBody(static_cast<size_t>(media::kMaxUploadBytes) + 1);
  if (!body.ok()) return fail(w, 400, body.error());
  auto name = media::SaveUpload(configOf(s)->Dir, *body);
  if (!name.ok()) return fail(w, 400, name.error());
  writeJSON(w, boost::json::object{{"url", media::UploadURL(*name)}, {"name", *name}});
}

// /_velmont/uploads/<name>.
void handleUploads(const Server& s, http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view prefix = "/_velmont/uploads/";
  // The rest is cut before the prefix is checked, and substr throws when it starts past the end.
  // The min keeps a short path such as "/x" at an empty rest, which the next test refuses.
  std::string_view rest = std::string_view(r.path).substr(std::min(prefix.size(), r.path.size()));
  if (!base::HasPrefix(r.path, prefix) || !media::ValidUploadName(rest) || (r.method != "GET" && r.method != "HEAD"))
    return media::NotFound(w);
  auto f = media::Open(media::UploadPath(configOf(s)->Dir, rest));
  if (!f.ok()) return media::NotFound(w);
  w.header().Set("X-Content-Type-Options", "nosniff");
  // An upload's name comes from a hash of its bytes, so a URL never gets other content and a
  // browser may keep it for 31536000 seconds, 365 days.
  w.header().Set("Cache-Control", "private, max-age=31536000, immutable");
  media::Serve(w, r, *f);
}

// POST local/media.
void apiChatMedia(const Server& s, http::ResponseWriter& w, http::Request& r) {
  pathBody in;
  if (auto st = readJSONObject(r, in); !st.ok()) return fail(w, 400, st.error());
  auto f = media::CheckPath(in.path, false, home());
  if (!f.ok()) return fail(w, 400, f.error());
  // The roots are compared with the path CheckPath returned, not with the text the client sent,
  // and the token is made for that same path.
  if (!media::Inside(f->path, mediaRoots(s))) return fail(w, 400, media::ErrOutside(f->path));
  std::string token = stateOf(s).tokens.Remember(f->path);
  std::string name = fs::path(f->path).filename().string();
  // The name behind the token is only for the reader: handleMedia cuts the token at the slash and
  // ignores what follows. Escaping makes "a b.mp4" into "a%20b.mp4".
  writeJSON(w, boost::json::object{{"url", "/_velmont/media/" + token + "/" + media::PercentEscape(name)},
                                   {"name", name},
                                   {"kind", f->kind},
                                   {"size", f->size},
                                   {"path", f->path}});
}

// /_velmont/media/<token>/<name> and /_velmont/media/path?p=<path>.
void handleMedia(const Server& s, http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view prefix = "/_velmont/media/";
  if (!base::HasPrefix(r.path, prefix)) return media::NotFound(w);
  std::string_view rest = std::string_view(r.path).substr(prefix.size());
  // Without a slash find gives npos and the whole rest is taken, so "path" and "<token>/<name>"
  // are both split here.
  std::string_view token = rest.substr(0, rest.find('/'));
  std::string path;
  if (token == "path") {
    // The path form carries no token, so it depends on what the browser says of the request's
    // origin: same-origin for the service's own pages, none for an address the user opened
    // directly. A request without the header gets 403 as well.
    std::string site = r.header.Get("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return http::Error(w, "forbidden", 403);
    path = r.Query().Get("p");
  } else {
    path = stateOf(s).tokens.PathOf(token);
  }
  if (path.empty() || (r.method != "GET" && r.method != "HEAD")) return media::NotFound(w);
  // Checked on every request, because the file may have gone since the token was made; its URL
  // then answers 404.
  auto checked = media::CheckPath(path, false, home());
  if (!checked.ok()) return media::NotFound(w);
  // The path form never passed the root check of apiChatMedia, so the roots are given again at
  // opening.
  auto f = media::Open(checked->path, mediaRoots(s));
  if (!f.ok()) return media::NotFound(w);
  w.header().Set("X-Content-Type-Options", "nosniff");
  setSandboxCSP(w, checked->path, "sandbox");
  // The file behind this URL can change, unlike an upload, so the browser must ask again before it
  // reuses a copy.
  w.header().Set("Cache-Control", "no-cache");
  media::Serve(w, r, *f);
}

// Opens a file or shows it selected, answering the start's failure with 500.
void openWithSystem(const Server& s, http::ResponseWriter& w, const std::string& path, bool reveal) {
  auto st = openInSystem(s, path, reveal);
  if (!st.ok()) return fail(w, 500, st.error());
  writeJSON(w, okBody());
}

// Opens a stored file given by its bare name. The order of the checks shapes the answers: name and
// kind give 400, a missing file 404, and only then does a server deployment answer with an
// open_url, so that URL is given only for a file found here.
void openLocalFile(const Server& s, http::ResponseWriter& w, const std::string& name, bool reveal) {
  std::string dir = localFilesDir(s);
  if (dir.empty() || !validLocalFileName(name)) return fail(w, 400, i18n::New("文件名不对", "Invalid file name"));
  // Revealing only shows the file selected, so an .exe may be revealed though it may not be
  // opened.
  if (!reveal && !media::Openable(name))
    return fail(w, 400,
                i18n::Errorf("这种文件不能直接打开：%s", "This kind of file can't be opened directly: %s", name));
  std::string path = (fs::path(dir) / name).string();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return fail(w, 404, i18n::KindErrorf(base::Kind::kNotExist, "文件不存在：%s", "File not found: %s", name));
  // A server deployment leaves the opening to the web application.
  if (configOf(s)->Server) return writeJSON(w, boost::json::object{{"open_url", "/_velmont/files/" + name}});
  openWithSystem(s, w, path, reveal);
}

// POST local/open.
void apiChatMediaOpen(const Server& s, http::ResponseWriter& w, http::Request& r) {
  pathBody in;
  if (auto st = readJSONObject(r, in); !st.ok()) return fail(w, 400, st.error());
  // "local:" has six characters. This branch stands before the deployment check because such a
  // file has an answer there too.
  if (base::HasPrefix(in.path, "local:")) return openLocalFile(s, w, in.path.substr(6), in.reveal);
  // The service's machine is not the user's in a server deployment: starting
  // programs there on paths a client names is refused.
  if (configOf(s)->Server) return fail(w, 400, errServerOpen());
  auto f = media::CheckPath(in.path, in.reveal, home());
  if (!f.ok()) return fail(w, 400, f.error());
  openWithSystem(s, w, f->path, in.reveal);
}

// POST local/open_url.
void apiOpenURL(const Server& s, http::ResponseWriter& w, http::Request& r) {
  urlBody in;
  if (auto st = readJSONObject(r, in); !st.ok()) return fail(w, 400, st.error());
  auto u = boost::urls::parse_absolute_uri(in.url);
  std::string scheme = u ? base::ToLower(u->scheme()) : "";
  if (!u || (scheme != "http" && scheme != "https") || !u->has_authority() || u->host().empty() || u->has_userinfo())
    return fail(w, 400, i18n::New("只能打开 http(s) 网址", "Only http(s) addresses can be opened"));
  if (configOf(s)->Server)
    return fail(
        w, 400,
        i18n::New("服务端部署不在这台电脑上开浏览器", "A server deployment doesn't open a browser on this machine"));
  auto st = openInSystem(s, std::string(u->buffer()), false);
  if (!st.ok()) return fail(w, 500, st.error());
  writeJSON(w, okBody());
}

// POST refs/resolve.
void apiRefsResolve(const Server& s, http::ResponseWriter& w, http::Request& r) {
  refsBody in;
  if (auto st = readJSONObject(r, in); !st.ok()) return fail(w, 400, st.error());
  auto project = refsProject(s);
  writeJSON(w, refs::ResolveList(r.ctx, *project, in.refs));
}

// A path route's handler bound weakly to its view.
template <void (*H)(const Server&, http::ResponseWriter&, http::Request&)>
PathFactory pathOf() {
  return [](const Server& s) -> http::Handler {
    // The returned handler can be kept longer than the view it was made from. It locks the view
    // anew for each request, and a view that has gone is answered by failGone.
    return [weak = WeakServer(s)](http::ResponseWriter& w, http::Request& r) {
      std::optional<Server> v = weak.Lock();
      if (!v) return failGone(w);
      H(*v, w, r);
    };
  };
}

// Drops the rest string of the API signature, which is empty for these handlers because their rows
// are exact and name no extra.
template <void (*H)(const Server&, http::ResponseWriter&, http::Request&)>
APIHandler apiOf() {
  return [](const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) { H(s, w, r); };
}

}  // namespace

void registerMedia(Registry& r) {
  r.api[kApiUpload] = apiOf<apiUpload>();
  r.api[kApiChatMedia] = apiOf<apiChatMedia>();
  r.api[kApiChatMediaOpen] = apiOf<apiChatMediaOpen>();
  r.api[kApiOpenURL] = apiOf<apiOpenURL>();
  r.api[kApiRefsResolve] = apiOf<apiRefsResolve>();
  r.paths[kHandleUploads] = pathOf<handleUploads>();
  r.paths[kHandleMedia] = pathOf<handleMedia>();
}

}  // namespace pelmar::server::agent
