/*
 * Puts one pull interface over the two forms a request body can take, text or stream, and copies
 * it to a descriptor through a buffer of 1 MiB, however long the body is.
 */
#include "server/work/bodyio.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/io.h"

namespace pelmar::server::work {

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

}  // namespace

std::unique_ptr<workfs::Reader> bodyReader(http::Request& r) { return std::make_unique<requestBody>(r); }

base::Status copyBody(http::Request& r, int fd, int64_t max, bodyCopy* out) {
  *out = {};
  requestBody body(r);
  std::vector<char> buf(1 << 20);
  while (out->bytes < max) {
    // The cap keeps the loop from taking bytes beyond max: with max 1500000 and a full first read
    // of 1048576, the second asks for 451424.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), max - out->bytes));
    PELMAR_ASSIGN(size_t n, body.Read(buf.data(), want));
    if (n == 0) return base::Ok();
    PELMAR_TRY(base::WriteAll(fd, std::string_view(buf.data(), n)));
    out->bytes += static_cast<int64_t>(n);
  }
  // A body that ended before max has already returned above, with more still false.
  char one;
  PELMAR_ASSIGN(size_t more, body.Read(&one, 1));
  out->more = more > 0;
  return base::Ok();
}

}  // namespace pelmar::server::work
