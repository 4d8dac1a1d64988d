// POST local/upload: the web application's upload into the asset store. The
// form is read as it arrives: the file part goes straight to the store's
// temporary file, so an upload of 200 MB never sits in memory.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "assets/assets.h"
#include "base/format.h"
#include "http/content.h"
#include "http/multipart.h"
#include "http/sniff.h"
#include "i18n/i18n.h"
#include "server/assets/uploaded.h"
#include "server/family.h"
#include "server/handler_names.h"

namespace pelmar::server::assets {
namespace {

constexpr int64_t kMaxFileBytes = 200 << 20;
// The file and what a form puts around it.
constexpr int64_t kMaxBodyBytes = kMaxFileBytes + (1 << 20);

base::Error errTooLarge() {
  return i18n::KindErrorf(base::Kind::kTooLarge, "文件太大：单个最多 %d MB", "File too large: at most %d MB each",
                          kMaxFileBytes >> 20);
}
base::Error errNotMultipart() {
  return i18n::New("要用 multipart 上传，字段名 file", "Upload as multipart with the field name file",
                   base::Kind::kInvalid);
}

// The request body, failing with kTooLarge once more than limit bytes came.
class limitedBody : public base::Reader {
 public:
  limitedBody(base::Reader& r, int64_t limit) : r_(r), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // One byte beyond the limit tells a body that goes on.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_ + 1));
    PELMAR_ASSIGN(size_t got, r_.Read(buf, want));
    if (static_cast<int64_t>(got) > left_) {
      exceeded = true;
      return base::Error(base::Kind::kTooLarge, "http: request body too large");
    }
    left_ -= static_cast<int64_t>(got);
    return got;
  }
  bool exceeded = false;

 private:
  base::Reader& r_;
  int64_t left_;
};

// The bytes looked at for the content type, then the rest of the part; the
// first failure of the part is kept, so that it is told from the store's own.
class partContent : public base::Reader {
 public:
  partContent(std::string head, base::Reader& rest) : head_(std::move(head)), rest_(rest) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (off_ < head_.size()) {
      const size_t c = std::min(n, head_.size() - off_);
      std::memcpy(buf, head_.data() + off_, c);
      off_ += c;
      return c;
    }
    auto got = rest_.Read(buf, n);
    if (!got.ok() && !failure) failure = got.error();
    return got;
  }
  std::optional<base::Error> failure;

 private:
  std::string head_;
  size_t off_ = 0;
  base::Reader& rest_;
};

// Up to n bytes of r, fewer only at its end.
base::Result<std::string> readUpTo(base::Reader& r, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    PELMAR_ASSIGN(size_t c, r.Read(out.data() + got, n - got));
    if (c == 0) break;
    got += c;
  }
  out.resize(got);
  return out;
}

// The answer to a failure while reading the form's file.
void failRead(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, base::Kind::kTooLarge)) return fail(w, 413, errTooLarge());
  fail(w, 400, err);
}

// The last element of a part's file name.
std::string baseName(const std::string& filename) {
  size_t slash = filename.find_last_of('/');
  return slash == std::string::npos ? filename : filename.substr(slash + 1);
}

void apiAssetUpload(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // Somewhere to upload to.
  if (projectWS(s).ProjectID.empty())
    return fail(w, 409,
                i18n::New("还没打开项目，不知道传到哪里", "No project is open, so there's nowhere to upload to",
                          base::Kind::kPrecondition));

  // The form's file field, within the body's limit.
  if (r.contentLength > kMaxBodyBytes) return fail(w, 413, errTooLarge());
  auto boundary = http::MultipartBoundary(r.header.Get("Content-Type"));
  if (!boundary.ok()) return fail(w, 400, errNotMultipart());
  std::unique_ptr<base::Reader> text;
  base::Reader* raw = r.body.get();
  if (!raw) {
    text = base::NewViewReader(r.bodyText ? std::string_view(*r.bodyText) : std::string_view());
    raw = text.get();
  }
  limitedBody body(*raw, kMaxBodyBytes);
  http::MultipartReader form(body, *boundary);
  std::optional<http::MultipartPart> part;
  for (;;) {
    auto next = form.NextPart();
    if (!next.ok()) {
      if (body.exceeded) return fail(w, 413, errTooLarge());
      return fail(w, 400, errNotMultipart());
    }
    if (!*next) return fail(w, 400, errNotMultipart());
    if ((*next)->name == "file" && (*next)->hasFilename && !(*next)->filename.empty()) {
      part = std::move(*next);
      break;
    }
  }

  // Its first bytes: none is an empty file; they also give the type when
  // the part names none.
  auto head = readUpTo(form, http::kSniffBytes);
  if (!head.ok()) return failRead(w, head.error());
  if (head->empty()) return fail(w, 400, i18n::New("文件是空的", "The file is empty", base::Kind::kInvalid));

  // The name and the type.
  const std::string name = baseName(part->filename);
  std::string type = part->header.Get("Content-Type");
  if (type.empty() || type == "application/octet-stream") {
    const std::string lower = base::ToLower(name);
    type = http::MimeOf(lower);
    if (type.empty()) type = http::SystemMimeOf(lower);
  }
  if (type.empty()) type = http::DetectContentType(*head);

  // Into the store.
  partContent content(std::move(*head), form);
  auto stored = pelmar::assets::saveOfflineAssetFrom(configOf(s)->Dir, name, type, content, kMaxFileBytes);
  if (!stored.ok()) {
    if (content.failure) return failRead(w, *content.failure);
    if (base::Is(stored.error(), base::Kind::kTooLarge)) return fail(w, 413, errTooLarge());
    return fail(w, 500, stored.error());
  }
  writeJSON(w, pelmar::assets::assetRecord(*stored));
}

}  // namespace

void registerUpload(Registry& r) {
  r.api[kApiAssetUpload] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiAssetUpload(s, w, req);
  };
}

}  // namespace pelmar::server::assets
