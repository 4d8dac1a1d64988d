/*
 * Brings the object-store copy of a local file up to date before a download link to it is signed.
 * PresignGet runs upload first and signs only when that succeeds. upload takes the digest and size
 * from fileMD5, compares them with the store's entry, and on a difference sends the file through a
 * second reader, the first having been read to its end.
 */
#include "workfs/linked.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace pelmar::workfs {

// The error callback holds its own copy of the path, as the reader can outlive the caller's
// string.
base::Result<std::unique_ptr<Reader>> openLocalFile(const std::string& file) {
  PELMAR_ASSIGN(base::Fd fd, OpenLocalForReading(file));
  return std::unique_ptr<Reader>(
      std::make_unique<base::FdReader>(std::move(fd), [file](int e) { return OSError(e, "read", file); }));
}

base::Result<FileDigest> fileMD5(const std::string& file) {
  PELMAR_ASSIGN(std::unique_ptr<Reader> r, openLocalFile(file));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  std::vector<char> buf(256 * 1024);
  FileDigest out;
  for (;;) {
    auto k = r->Read(buf.data(), buf.size());
    if (!k.ok()) return k.error();
    if (*k == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *k);
    out.size += static_cast<int64_t>(*k);
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), d, &n);
  static const char* hex = "0123456789abcdef";
  // High half first: the byte 0x3f becomes "3", then "f".
  for (unsigned i = 0; i < n; i++) {
    out.md5.push_back(hex[d[i] >> 4]);
    out.md5.push_back(hex[d[i] & 15]);
  }
  return out;
}

base::Result<bool> Linked::upload(const base::Context& ctx, std::string_view path) {
  // 1-2. The file on disk and its digest.
  PELMAR_ASSIGN(std::string file, Disk->Path(path, true));
  PELMAR_ASSIGN(FileDigest d, fileMD5(file));
  // An identical store copy needs nothing.
  auto cur = S3->Stat(ctx, path);
  if (cur.ok() && !cur->Dir && cur->ETag == d.md5 && cur->Size == d.size) return false;
  // Only a missing copy leads on to an upload; other errors, such as a refused request, end here.
  if (!cur.ok() && !base::Is(cur.error(), ErrNotExist())) return cur.error();
  // Send the file with the size that was digested.
  PELMAR_ASSIGN(std::unique_ptr<Reader> r, openLocalFile(file));
  PELMAR_TRY(S3->Write(ctx, path, *r, d.size, {}));
  return true;
}

base::Result<std::string> Linked::PresignGet(const base::Context& ctx, std::string_view path,
                                             std::chrono::seconds ttl) {
  PELMAR_TRY(upload(ctx, path));
  return S3->PresignGet(ctx, path, ttl);
}

}  // namespace pelmar::workfs
