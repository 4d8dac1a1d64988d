/*
 * Supplies bytes from memory or from a descriptor behind one pull interface, and drains such a
 * source into a string. Each read hands out what is left, up to the size asked for, and moves on,
 * so a memory source that is used up goes on returning 0. ReadAllFrom relies on that 0 to know it
 * is done.
 */
#include "base/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelmar::base {
namespace {

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes data_.size(), so the subtraction cannot wrap.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class ViewReader : public Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
};

}  // namespace

std::unique_ptr<Reader> NewStringReader(std::string data) { return std::make_unique<StringReader>(std::move(data)); }

std::unique_ptr<Reader> NewViewReader(std::string_view data) { return std::make_unique<ViewReader>(data); }

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_.get(), buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    // Copied at once, before a later call can overwrite errno.
    int e = errno;
    return onError_ ? onError_(e) : FromErrno(e, "read");
  }
}

Result<std::string> ReadAllFrom(Reader& r, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    PELMAR_ASSIGN(size_t n, r.Read(buf, sizeof buf));
    if (n == 0) return out;
    // Tested before appending: with limit 10 and 8 bytes held, 2 more fit but 3 fail, and the
    // bytes gathered so far are dropped.
    if (out.size() + n > limit) return Error(Kind::kTooLarge, "too large");
    out.append(buf, n);
  }
}

}  // namespace pelmar::base
