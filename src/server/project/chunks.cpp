// The uploads of the chunked-upload service: metadata, locks, hand-over.
#include "server/project/chunks.h"

#include <sys/stat.h>

#include <map>

#include "auth/user.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "chunkup/chunkup.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "server/family.h"

namespace pelmar::server {

namespace fs = std::filesystem;

namespace {

std::mutex uploadLocksMu;
std::map<std::string, std::weak_ptr<std::mutex>> uploadLocks;  // guarded by uploadLocksMu

// The size of the data file; -1 when it is missing.
int64_t partSize(const fs::path& part) {
  struct stat st;
  if (::stat(part.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

fs::path chunksDir(const Server& s) { return fs::path(configOf(s)->Dir) / "chunks"; }

base::Error errNoUpload() {
  return i18n::New("没有这个上传（过期了？重新传）", "No such upload (expired? upload again)", base::Kind::kNotExist);
}

std::shared_ptr<std::mutex> chunkLock(const std::string& id) {
  std::lock_guard<std::mutex> lock(uploadLocksMu);
  for (auto it = uploadLocks.begin(); it != uploadLocks.end();)
    it = it->second.expired() ? uploadLocks.erase(it) : std::next(it);
  std::shared_ptr<std::mutex> mu = uploadLocks[id].lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    uploadLocks[id] = mu;
  }
  return mu;
}

base::Result<chunkMeta> readChunkMeta(const Server& s, const http::Request& r, const std::string& id) {
  const auth::User* user = auth::UserOf(r);
  if (!user || !chunkup::ValidID(id)) return errNoUpload();
  auto text = base::ReadFile(chunksDir(s) / (id + ".json"));
  if (!text.ok()) return errNoUpload();
  auto v = base::json::Parse(*text);
  chunkMeta meta;
  if (!v.ok() || !base::json::Bind(*v, meta).ok()) return errNoUpload();
  if (meta.owner != user->id) return errNoUpload();
  return meta;
}

base::Result<takenChunk> takeChunk(const Server& s, const http::Request& r, const std::string& id) {
  auto mu = chunkLock(id);
  std::lock_guard<std::mutex> lock(*mu);
  PELMAR_ASSIGN(chunkMeta meta, readChunkMeta(s, r, id));
  const fs::path dir = chunksDir(s);
  const fs::path part = dir / (id + ".part");
  if (partSize(part) != meta.total) return i18n::New("还没传完", "The upload isn't finished", base::Kind::kInvalid);
  // The hand-over, still under the upload's lock: without its metadata the
  // upload is no longer there for anyone else (a second consumer, a piece, a
  // status request), while the data file stays for this consumer.
  std::error_code gone;
  if (!fs::remove(dir / (id + ".json"), gone))
    return gone ? base::IOError(base::Format("remove %s: %s", (dir / (id + ".json")).string(), gone.message()))
                : errNoUpload();
  takenChunk out;
  out.path = part.string();
  out.total = meta.total;
  out.cleanup = [dir, id] {
    std::error_code ec;
    fs::remove(dir / (id + ".part"), ec);  // failures are ignored: the sweep removes leftovers
    fs::remove(dir / (id + ".json"), ec);
  };
  return out;
}

}  // namespace pelmar::server
