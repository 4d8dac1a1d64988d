#include "server/work/bodyio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pelmar::server {

namespace {

class requestBody : public workfs::Reader {
 public:
  explicit requestBody(http::Request& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (r_.bodyText) {
      size_t k = std::min(n, r_.bodyText->size() - off_);
      std::memcpy(buf, r_.bodyText->data() + off_, k);
      off_ += k;
      return k;
    }
    if (!r_.body) return size_t{0};
    return r_.body->Read(buf, n);
  }

 private:
  http::Request& r_;
  size_t off_ = 0;
};

base::Status writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "write");
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return base::Ok();
}

}  // namespace

std::unique_ptr<workfs::Reader> bodyReader(http::Request& r) { return std::make_unique<requestBody>(r); }

base::Status copyBody(http::Request& r, int fd, int64_t max, bodyCopy* out) {
  *out = {};
  requestBody body(r);
  std::vector<char> buf(1 << 20);
  while (out->bytes < max) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), max - out->bytes));
    PELMAR_ASSIGN(size_t n, body.Read(buf.data(), want));
    if (n == 0) return base::Ok();
    PELMAR_TRY(writeAll(fd, buf.data(), n));
    out->bytes += static_cast<int64_t>(n);
  }
  char one;
  PELMAR_ASSIGN(size_t more, body.Read(&one, 1));
  out->more = more > 0;
  return base::Ok();
}

}  // namespace pelmar::server
