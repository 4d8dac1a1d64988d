// upload: files of this computer into the current project, as assets
// (a multipart body produced while it is sent) or, with --local, as project
// local files (the file itself is the body). Neither holds a file in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <boost/json/array.hpp>

#include "base/fd.h"
#include "base/format.h"
#include "base/json.h"
#include "base/reader.h"
#include "cli/commands.h"
#include "cli/localfile.h"
#include "cli/output.h"
#include "cli/target.h"
#include "http/content.h"
#include "http/http.h"
#include "i18n/i18n.h"

namespace pelmar::cli {

namespace bj = boost::json;

namespace {

// The service's record of one stored file. The file field is overwritten by Upload with the path
// the user gave, so JSON output can be matched to the arguments.
struct uploaded {
  std::string file, ref, url;
  int64_t size = 0;
  std::string content_type;
  bool existed = false;
};
constexpr auto JSONMembers(const uploaded*) {
  using namespace base::json;
  return Members(Member("file", &uploaded::file), Member("ref", &uploaded::ref, kOmitEmpty),
                 Member("url", &uploaded::url), Member("size", &uploaded::size),
                 Member("content_type", &uploaded::content_type), Member("existed", &uploaded::existed));
}

// The multipart/form-data body of one file: the part's head, the file's
// bytes, the closing boundary, produced as the request reads it.
class multipartReader : public base::Reader {
 public:
  multipartReader(std::string head, base::Fd file, std::string tail)
      : head_(std::move(head)), file_(std::move(file)), tail_(std::move(tail)) {}
  // Serves head, file and tail in turn, with bytes from a single part per call, so a read may
  // return less than n before the end. Once the tail is used up, take returns 0, which ends the
  // body.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (at_ < head_.size()) return take(head_, buf, n);
    if (!fileDone_) {
      PELMAR_ASSIGN(size_t got, file_.Read(buf, n));
      if (got > 0) return got;
      fileDone_ = true;
      // at_ now counts within the tail. The head must be cleared along with it, otherwise the
      // first test would be true again and the head would be sent twice.
      at_ = 0;
      head_.clear();
    }
    return take(tail_, buf, n);
  }

 private:
  size_t take(const std::string& s, char* buf, size_t n) {
    // The inner min keeps the unsigned subtraction from wrapping. With 10 bytes, at_ 8 and n 4, k
    // is 2, and the next call gives 0.
    size_t k = std::min(n, s.size() - std::min(at_, s.size()));
    std::memcpy(buf, s.data() + at_, k);
    at_ += k;
    return k;
  }
  std::string head_;
  fileReader file_;
  std::string tail_;
  // Offset into head_, and into tail_ once fileDone_ is set; the file keeps its own position.
  size_t at_ = 0;
  bool fileDone_ = false;
};

// Gives 60 random hex digits. The file isn't searched for the boundary, so the length is what
// makes a chance match practically impossible.
std::string randomBoundary() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 60; ++i) b += kHex[rd() % 16];
  return b;
}

// Sends an upload with the target's headers and reads its record.
base::Result<uploaded> postUpload(const Target& t, httpc::Request& req) {
  req.header.Set("X-Velmont", "1");
  t.decorate(req.header);
  PELMAR_ASSIGN(httpc::Opened answer, t.Send(req));
  PELMAR_ASSIGN(std::string text, ReadBody(answer));
  uploaded u;
  PELMAR_TRY(base::json::Decode(text, u));
  return u;
}

// The file is opened before anything is sent, so an unreadable path fails without a request.
base::Result<uploaded> uploadFile(const Target& t, const std::string& path) {
  PELMAR_ASSIGN(openFile f, openChecked(path));
  const std::string name = baseName(path);
  const std::string boundary = randomBoundary();
  std::string head =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=" + base::Quote(name) + "\r\n";
  if (std::string type = http::MimeOf(name); !type.empty()) head += "Content-Type: " + type + "\r\n";
  // The empty line ends the part's headers; what follows is file content.
  head += "\r\n";
  // The leading line break belongs to the boundary, not to the file, so the stored bytes stay
  // unchanged.
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  httpc::Request req;
  req.method = "POST";
  req.url = t.api("local/upload");
  req.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  // Must equal what multipartReader produces. The tail is 68 bytes (4 + 60 + 4), so a head of 150
  // and a file of 1000 make 1218.
  req.bodySize = static_cast<int64_t>(head.size() + tail.size()) + f.size;
  // Only the descriptor is moved out of f. head and tail are copied, because reopenBody needs the
  // same text again to match the announced size and boundary.
  req.bodyReader = std::make_shared<multipartReader>(head, std::move(f.fd), tail);
  // A redirect that keeps the body (307, 308) reads the file again.
  req.reopenBody = [path, head, tail]() -> std::shared_ptr<base::Reader> {
    auto again = openChecked(path);
    // A null reader reports that the body can't be produced again.
    if (!again.ok()) return nullptr;
    return std::make_shared<multipartReader>(head, std::move(again->fd), tail);
  };
  return postUpload(t, req);
}

// Sends the raw file as the body, so bodySize is just the file's size and the name has to travel
// in a header.
base::Result<uploaded> uploadLocalFile(const Target& t, const std::string& path) {
  PELMAR_ASSIGN(openFile f, openChecked(path));
  const std::string name = baseName(path);
  httpc::Request req;
  req.method = "POST";
  req.url = t.api("local/files");
  // Escaped because a header can't carry line breaks or arbitrary non-ASCII names as they are.
  req.header.Set("X-Filename", http::QueryEscape(name));
  if (std::string type = http::MimeOf(name); !type.empty()) req.header.Set("Content-Type", type);
  req.bodySize = f.size;
  req.bodyReader = std::make_shared<fileReader>(std::move(f.fd));
  req.reopenBody = [path]() -> std::shared_ptr<base::Reader> {
    auto again = openChecked(path);
    if (!again.ok()) return nullptr;
    return std::make_shared<fileReader>(std::move(again->fd));
  };
  return postUpload(t, req);
}

}  // namespace

// Handles the files in order and stops at the first failure; files already sent stay on the
// service. Plain output has by then printed their lines, while JSON output prints nothing, since
// its array is written only at the end.
base::Status Upload(const UploadOptions& o) {
  PELMAR_ASSIGN(Target t, ResolveTarget());
  bj::array all;
  for (const std::string& file : o.files) {
    auto u = o.local ? uploadLocalFile(t, file) : uploadFile(t, file);
    if (!u.ok()) return i18n::Errorf("上传 %s 失败：%w", "Failed to upload %s: %w", file, u.error());
    u->file = file;
    if (o.json)
      all.push_back(base::json::ToValue(*u));
    else
      Print((o.local ? u->ref : u->url) + "\n");
  }
  if (o.json) {
    base::json::WriteOptions w;
    w.indent = 2;
    Print(base::json::Write(all, w) + "\n");
  }
  return base::Ok();
}

}  // namespace pelmar::cli
