// The Fetch and Download hooks of runs: the service's own uploaded assets
// are read from disk, everything else goes out under the outbound-address
// policy (httpc/policy_fetch.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "assets/assets.h"
#include "base/fd.h"
#include "base/format.h"
#include "brand/brand.h"
#include "config/config.h"
#include "http/content.h"
#include "http/sniff.h"
#include "httpc/policy_fetch.h"
#include "server/family.h"
#include "server/project/functions.h"

namespace pelmar::server {

namespace {

namespace fs = std::filesystem;

// Shared by both hooks below, so Fetch and Download apply the same rule about private addresses.
httpc::FetchOptions fetchOptions() {
  httpc::FetchOptions o;
  o.allowPrivate = brand::AllowPrivateFetch();
  return o;
}

}  // namespace

// Turns the empty path that means "not one of our assets" into nullopt, which both hooks take as
// the signal to go out to the network.
std::optional<std::string> assetFile(const std::string& dataDir, const std::string& url) {
  std::string file = assets::localAssetFile(dataDir, url);
  if (file.empty()) return std::nullopt;
  return file;
}

void fetchHooks(const Server& s, localfn::Host& h) {
  const std::string data = configOf(s)->Dir;
  // The data folder is captured as a string, so the hook does not hold on to the server view.
  h.Fetch = [data](const base::Context& ctx, const localfn::FetchRequest& req) -> base::Result<localfn::FetchResponse> {
    std::optional<std::string> file = assetFile(data, req.URL);
    // Only a GET, or a request with no method, is answered from disk; a POST to an asset's URL
    // goes out under the policy like any other request.
    if (!file || !(req.Method.empty() || req.Method == "GET")) return httpc::PolicyFetch(ctx, req, fetchOptions());
    localfn::FetchResponse res;
    res.URL = req.URL;
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream body;
    if (in) body << in.rdbuf();
    // An unreadable asset becomes a 404 response rather than an error, as a web server would
    // answer. An empty file leaves the stream good and gives 200 with an empty body.
    if (!in || in.bad()) {
      res.Status = 404;
      res.StatusText = "Not Found";
      return res;
    }
    res.Status = 200;
    res.StatusText = "OK";
    res.Body = body.str();
    std::string type = http::MimeOf(*file);
    res.Headers["content-type"] = type.empty() ? http::DetectContentType(res.Body) : type;
    return res;
  };
  h.Download = [data](const base::Context& ctx, const std::string& url,
                      const std::string& dest) -> base::Result<std::string> {
    std::optional<std::string> file = assetFile(data, url);
    if (!file) return httpc::PolicyDownload(ctx, url, dest, fetchOptions());
    std::ifstream in(*file, std::ios::binary);
    if (!in) return base::FromErrno(ENOENT, "open " + *file);
    ::unlink(dest.c_str());
    // The old file was unlinked first, so the data goes into a new one readable by its owner alone
    // instead of through an existing link; O_NOFOLLOW makes the open fail if the name is a symlink
    // again.
    base::Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return base::FromErrno(errno, "open " + dest);
    char buf[64 << 10];
    while (in) {
      in.read(buf, sizeof buf);
      // The last read usually comes up short and ends the loop, yet its bytes still count: 100,000
      // bytes arrive as 65,536 and then 34,464.
      std::string_view b(buf, static_cast<size_t>(in.gcount()));
      while (!b.empty()) {
        ssize_t n = ::write(out.get(), b.data(), b.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // Built before the unlink, which could overwrite errno.
          base::Error e = base::FromErrno(errno, "write " + dest);
          ::unlink(dest.c_str());
          return e;
        }
        b.remove_prefix(static_cast<size_t>(n));
      }
    }
    if (in.bad()) {
      ::unlink(dest.c_str());
      return base::Other("read " + *file + " failed");
    }
    // Closed by hand because a write error may surface only here; the destructor could not report
    // it, and a partial file would pass as complete.
    base::Status closed = out.Close();
    if (!closed.ok()) {
      ::unlink(dest.c_str());
      return closed.error();
    }
    return http::MimeOf(*file);
  };
}

}  // namespace pelmar::server
