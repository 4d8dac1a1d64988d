// GET /_velmont/img?url=: an outside image for the service's own pages,
// fetched through the outbound-address policy and kept in <data>/cache/img
// for 7 days.
#include <filesystem>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "assets/assets.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "brand/brand.h"
#include "config/config.h"
#include "httpc/policy.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/pages/internal.h"
#include "server/project/file_serve.h"

namespace pelmar::server::pages {

namespace fs = std::filesystem;

namespace {

// That is 20 × 1,048,576 = 20,971,520 bytes. An image of exactly this size is accepted; one byte
// more is refused.
constexpr size_t kImageBytes = 20u << 20;
// Bounds the whole fetch through its context, body included, while kImageFetchLimit is handed to
// the HTTP client itself. The context is made only after a cache miss.
constexpr auto kImageLimit = std::chrono::seconds(60);
constexpr auto kImageFetchLimit = std::chrono::seconds(30);
// Serves both as the age up to which a cached entry is used and as the max-age sent to browsers,
// so a change here moves both.
constexpr std::chrono::seconds kImageKept{604800};
// Matters when an SVG is opened as a page of its own: it can load nothing, its inline styles still
// apply, and a sandbox without allowances keeps its scripts from running.
constexpr const char* kImageCSP = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

struct imgMeta {
  std::string content_type;
  std::string url;
  std::string fetched_at;  // RFC 3339 with fractional seconds
};
constexpr auto JSONMembers(const imgMeta*) {
  using namespace base::json;
  return Members(Member("content_type", &imgMeta::content_type), Member("url", &imgMeta::url),
                 Member("fetched_at", &imgMeta::fetched_at));
}

struct image {
  std::string bytes;
  imgMeta meta;
};

// The file of one of the service's own uploaded assets when the whole
// address names one; empty otherwise.
std::string localAssetFile(const Server& s, const std::string& address) {
  return pelmar::assets::localAssetFile(configOf(s)->Dir, address);
}

fs::path cacheDir(const Server& s) { return fs::path(configOf(s)->Dir) / "cache" / "img"; }

// The cached image of key while it is fresh; any failure is no entry.
std::optional<image> imgCached(const Server& s, const std::string& key) {
  image img;
  // The record is read before the image, so a missing or stale entry costs one small read instead
  // of up to 20 MB. An entry aged exactly kImageKept still counts as fresh.
  auto meta = base::ReadFile(cacheDir(s) / (key + ".json"));
  if (!meta.ok() || !base::json::Decode(*meta, img.meta).ok()) return std::nullopt;
  auto at = base::ParseRFC3339(img.meta.fetched_at);
  if (!at.ok() || clockOf(s)->Now() - *at > kImageKept) return std::nullopt;
  auto bytes = base::ReadFile(cacheDir(s) / key);
  if (!bytes.ok()) return std::nullopt;
  img.bytes = std::move(*bytes);
  return img;
}

// Writes the entry of key; best effort, failures are ignored. The image goes
// first and its record last, each replaced whole, so a record never
// describes a torn image.
void imgStore(const Server& s, const std::string& key, const image& img) {
  const fs::path dir = cacheDir(s);
  if (!base::MkdirAll(dir, 0700).ok()) return;
  // Stopping here when the write fails keeps a new record from being paired with an older image
  // under the same key.
  if (!base::WriteFileAtomic(dir / key, img.bytes, 0600).ok()) return;
  (void)base::WriteFileAtomic(dir / (key + ".json"), base::json::Write(base::json::ToValue(img.meta)), 0600);
}

base::Result<image> fetchImage(const Server& s, const base::Context& ctx, const boost::urls::url& u) {
  const bool allowPrivate = brand::AllowPrivateFetch();
  // The host is checked before a client is made. The same allowPrivate goes to this check and to
  // the client, so the two have to stay in step.
  PELMAR_TRY(httpc::checkTarget(std::string(u.encoded_host()), allowPrivate));
  httpc::Request req;
  req.url = std::string(u.buffer());
  req.header.Set("User-Agent", "Velmont-image-proxy");
  req.header.Set("Accept", "image/avif,image/webp,image/png,image/jpeg,image/*;q=0.8");
  auto opened = httpc::newFetchClient(kImageFetchLimit, allowPrivate).Open(ctx, req);
  if (!opened.ok()) return i18n::Errorf("取图片失败：%w", "Failed to fetch the image: %w", opened.error());
  const httpc::Response& answer = opened->response;
  if (answer.status != 200) return i18n::Errorf("图片地址返回 %d", "The image URL returned %d", answer.status);
  const std::string type = answer.header.Get("Content-Type");
  // Lower-casing is for the comparison only: "Image/PNG" passes, and the type is stored and later
  // sent on exactly as the remote server wrote it.
  if (!base::HasPrefix(base::ToLower(type), "image/"))
    return i18n::Errorf("这个地址不是图片（%s）", "This URL isn't an image (%s)", type);
  image img;
  std::string buf(64 << 10, '\0');
  // Reads at most one byte past the limit. At exactly 20,971,520 bytes the loop runs once more
  // asking for 1 byte: end of body leaves the image valid, while a byte received makes it too
  // large. An oversized body is thus noticed without being read to its end.
  while (img.bytes.size() <= kImageBytes) {
    auto n = opened->body->Read(buf.data(), std::min(buf.size(), kImageBytes + 1 - img.bytes.size()));
    if (!n.ok()) return i18n::Errorf("读图片失败：%w", "Failed to read the image: %w", n.error());
    if (*n == 0) break;
    img.bytes.append(buf.data(), *n);
  }
  if (img.bytes.size() > kImageBytes) return i18n::New("图片超过 20MB", "The image is larger than 20MB");
  img.meta = {type, req.url, base::RFC3339Nano(clockOf(s)->Now())};
  return img;
}

void handleImage(const Server& s, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD")
    return http::Error(w, i18n::T("只支持 GET", "Only GET is supported"), 405);
  if (r.header.Has("Sec-Fetch-Site")) {
    const std::string site = r.header.Get("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none")
      return http::Error(
          w, i18n::T("图片代理只给 Pelmar 自己的页面用", "The image proxy is only for Pelmar's own pages"), 403);
  }
  const std::string address = r.Query().Get("url");
  // Looked up before the address is parsed, since parse_uri refuses an address without a scheme. A
  // match is served from its file and touches neither the cache nor the network.
  if (const std::string file = localAssetFile(s, address); !file.empty()) {
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.header().Set("Content-Security-Policy", kImageCSP);
    return serveFile(w, r, file, fs::path(file).filename().string());
  }
  auto parsed = boost::urls::parse_uri(address);
  const std::string scheme = parsed ? base::ToLower(std::string(parsed->scheme())) : "";
  if (!parsed || (scheme != "http" && scheme != "https") || parsed->encoded_host().empty())
    return http::Error(w, i18n::T("url 要是 http / https 的图片地址", "url must be an http / https image URL"), 400);
  boost::urls::url u(*parsed);
  // A fragment is never sent to a server, so a.png#x and a.png are the same image and share one
  // entry. Hashing then gives a file name of fixed length with no characters from the address in
  // it.
  u.remove_fragment();
  const std::string key = base::SHA256Hex(u.buffer());

  std::optional<image> img = imgCached(s, key);
  if (!img) {
    auto fetched = fetchImage(s, base::Context::WithTimeout(r.ctx, kImageLimit), u);
    // Every fetch failure, from a refused host to an oversized body, becomes a 502. Nothing is
    // stored for it, so the next request tries again.
    if (!fetched.ok()) return http::Error(w, fetched.error().Message(), 502);
    imgStore(s, key, *fetched);
    img = std::move(*fetched);
  }
  w.header().Set("Content-Type", img->meta.content_type);
  w.header().Set("Cache-Control", base::Format("private, max-age=%d", kImageKept.count()));
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Security-Policy", kImageCSP);
  // Set by hand so that HEAD reports the size although no body follows. A HEAD that misses the
  // cache still downloads and stores the image.
  w.header().Set("Content-Length", std::to_string(img->bytes.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(img->bytes);
}

}  // namespace

void registerImageProxy(Registry& r) {
  r.paths[kHandleImage] = [](const Server& s) -> http::Handler {
    // The handler captures s by value, so it doesn't depend on the reference passed in here.
    return [s](http::ResponseWriter& w, http::Request& r) { handleImage(s, w, r); };
  };
}

}  // namespace pelmar::server::pages
