#include "assets/assets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "http/content.h"

namespace pelmar::assets {
namespace {

namespace fs = std::filesystem;

constexpr size_t kWriteBlock = 1 << 20;
constexpr int64_t kFlushEvery = 8 << 20;

bool validExtension(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 9 || ext[0] != '.') return false;
  for (char c : ext.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Hashes and writes the blocks handed to it on a thread of its own, while
// the caller reads the next block: two buffers take turns.
class blockWriter {
 public:
  blockWriter(int fd, EVP_MD_CTX* sha, std::string path) : fd_(fd), sha_(sha), path_(std::move(path)) {
    for (auto& b : bufs_) {
      b.resize(kWriteBlock);
      free_.push_back(&b);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~blockWriter() { (void)Finish(); }
  blockWriter(const blockWriter&) = delete;
  blockWriter& operator=(const blockWriter&) = delete;

  // A buffer to fill, once one is free.
  std::vector<char>* Free() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    std::vector<char>* b = free_.back();
    free_.pop_back();
    return b;
  }
  // Hands over n bytes of b (from Free), or gives b back unused (n 0).
  void Put(std::vector<char>* b, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (n == 0)
      free_.push_back(b);
    else
      queue_.emplace_back(b, n);
    cv_.notify_all();
  }
  // Waits until every block handed over is written; the first failure.
  base::Status Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  void run() {
    int64_t written = 0, flushed = 0;
    for (;;) {
      std::pair<std::vector<char>*, size_t> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      const auto [b, n] = job;
      if (status_.ok()) {  // after a failure the rest is only given back
        EVP_DigestUpdate(sha_, b->data(), n);
        for (size_t off = 0; off < n;) {
          ssize_t w = ::write(fd_, b->data() + off, n - off);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            status_ = base::FromErrno(errno, "write " + path_);
            break;
          }
          off += static_cast<size_t>(w);
        }
        written += static_cast<int64_t>(n);
        // Start the disk's writing now and then, so the sync at the end has
        // little left to wait for; a failure only leaves it all to that sync.
        if (written - flushed >= kFlushEvery) {
          ::sync_file_range(fd_, flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
          flushed = written;
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(b);
      cv_.notify_all();
    }
  }

  const int fd_;
  EVP_MD_CTX* const sha_;
  const std::string path_;
  std::vector<char> bufs_[2];
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<char>*> free_;                     // guarded by mu_
  std::deque<std::pair<std::vector<char>*, size_t>> queue_;  // guarded by mu_
  bool closing_ = false;                                     // guarded by mu_
  base::Status status_;                                      // the writing thread's, read after it has ended
  std::thread thread_;
};

// The extension an asset keeps: the file name's (unless a "/" or "\" comes
// after its last "."), else the content type's; empty when it is not valid.
std::string extensionOf(const std::string& name, const std::string& contentType) {
  std::string ext;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos)
    ext = base::ToLower(name.substr(dot));
  if (ext.empty()) ext = http::ExtensionFor(contentType);
  return validExtension(ext) ? ext : "";
}

}  // namespace

base::Result<Asset> saveOfflineAsset(const std::string& dataDir, const std::string& name,
                                     const std::string& contentType, const std::string& bytes) {
  auto content = base::NewViewReader(bytes);
  return saveOfflineAssetFrom(dataDir, name, contentType, *content);
}

base::Result<Asset> saveOfflineAssetFrom(const std::string& dataDir, const std::string& name,
                                         const std::string& contentType, base::Reader& content, int64_t maxBytes) {
  const fs::path dir = fs::path(dataDir) / "assets";
  PELMAR_TRY(base::MkdirAll(dir, 0700));
  // A name no asset can have (it begins with a dot), unique to this write.
  const fs::path temp = dir / (".upload-" + base::RandomHex(8));
  base::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::FromErrno(errno, "create " + temp.string());
  struct removeTemp {
    const fs::path& path;
    bool keep = false;
    ~removeTemp() {
      if (!keep) ::unlink(path.c_str());  // a failure leaves a hidden file that no name reaches
    }
  } cleanup{temp};

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    return base::Other("asset: SHA-256 unavailable");
  int64_t size = 0;
  {
    blockWriter out(fd.get(), sha.get(), temp.string());
    for (;;) {
      std::vector<char>* buf = out.Free();
      auto n = content.Read(buf->data(), buf->size());
      if (!n.ok() || *n == 0) {
        out.Put(buf, 0);
        if (!n.ok()) return n.error();
        break;
      }
      size += static_cast<int64_t>(*n);
      if (maxBytes >= 0 && size > maxBytes) {
        out.Put(buf, 0);
        return base::Error(base::Kind::kTooLarge, "asset: the content is too large");
      }
      out.Put(buf, *n);
    }
    PELMAR_TRY(out.Finish());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(sha.get(), md, &mdLen);

  const std::string file =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), 16)) + extensionOf(name, contentType);
  const fs::path path = dir / file;
  Asset a;
  a.url = "/_pelmar/uploaded/" + file;
  a.size = size;
  a.contentType = contentType;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    a.existed = true;
    return a;
  }
  if (::fdatasync(fd.get()) != 0) return base::FromErrno(errno, "sync " + temp.string());
  if (::close(fd.release()) != 0) return base::FromErrno(errno, "close " + temp.string());
  if (::rename(temp.c_str(), path.c_str()) != 0) return base::FromErrno(errno, "rename " + path.string());
  cleanup.keep = true;
  return a;
}

std::string localAssetFile(const std::string& dataDir, const std::string& address) {
  static const std::regex asset(
      R"((?:https?://(?:127\.0\.0\.1|localhost):\d+)?/_(?:velmont|pelmar)/uploaded/([0-9a-f]{32}(?:\.[a-z0-9]{1,8})?))");
  std::smatch m;
  if (address.size() > 256 || !std::regex_match(address, m, asset)) return "";
  return (fs::path(dataDir) / "assets" / m[1].str()).string();
}

bool validAssetName(std::string_view name) {
  if (name.size() < 32) return false;
  for (char c : name.substr(0, 32))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.size() == 32 || validExtension(name.substr(32));
}

std::string assetFile(const std::string& dataDir, std::string_view name) {
  return (fs::path(dataDir) / "assets" / std::string(name)).string();
}

boost::json::object assetRecord(const Asset& a) {
  return boost::json::object{
      {"url", a.url}, {"path", a.url}, {"size", a.size}, {"content_type", a.contentType}, {"existed", a.existed}};
}

}  // namespace pelmar::assets
