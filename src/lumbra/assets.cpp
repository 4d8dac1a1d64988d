/*
 * Computes a block-based content hash, uploads assets by it, and carries the inbox relay calls of
 * Client. UploadAsset sends the hash first, and only when the platform lacks the content do the
 * bytes go to storage, followed by an acknowledgement through the API. The relay methods build a
 * JSON body or query, send it through Do or Get and bind the answer to the plain records. Answers
 * are read leniently through memberOf, so an absent optional member leaves the default in place.
 */
#include <openssl/sha.h>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "base/reader.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/lumbra.h"

namespace pelmar::lumbra {

namespace bj = boost::json;

namespace {

// 4 MiB. Both QetagHash overloads must cut at the same size, or the same content would hash
// differently.
constexpr size_t kBlock = 4u << 20;
constexpr auto kUploadLimit = std::chrono::seconds(600);

std::string seg(const std::string& s) { return http::PathEscape(s); }

// Returns the 20 raw bytes, not hex. The length is passed explicitly because a digest may contain
// zero bytes.
std::string sha1(std::string_view s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// The etag of the block digests read so far.
std::string etag(const std::string& digests, size_t blocks) {
  std::string raw;
  if (blocks == 0) {
    raw = "\x16";
  } else if (blocks == 1) {
    raw = "\x16" + digests;
  } else {
    // Several blocks are hashed once more over their joined digests: 10 MiB makes blocks of 4, 4
    // and 2 MiB, whose 60 digest bytes shrink to 20. The first byte tells this form from the
    // single-block one.
    raw = "\x96" + sha1(digests);
  }
  return base::Base64URL(raw, true);
}

// Relay calls that the platform answers 403 or 404 are in private preview.
base::Error preview(const base::Error& err) {
  const StatusError* se = AsStatusError(err);
  // Other statuses, and errors that carry no status, go back unchanged.
  if (se && (se->Status == 403 || se->Status == 404)) return ErrPrivatePreview();
  return err;
}

// Null both for a missing key and for a value that is not an object, so callers need one check.
// The pointer leads into v and lives no longer than it.
const bj::value* memberOf(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

}  // namespace

base::Result<std::string> QetagHash(base::Reader& r) {
  std::string block(kBlock, '\0');
  std::string digests;
  size_t blocks = 0;
  for (;;) {
    // One whole block (or the rest of the content).
    size_t have = 0;
    // A Read may return less than was asked for. Filling the block first makes its boundaries
    // depend on the content alone, not on the sizes of the reads.
    while (have < kBlock) {
      auto n = r.Read(block.data() + have, kBlock - have);
      if (!n.ok()) return base::Error::Wrap("qetag hash: ", n.error());
      if (*n == 0) break;
      have += *n;
    }
    // Content that ends exactly on a block boundary gets here with nothing read: 8 MiB counts two
    // blocks, not a third empty one.
    if (have == 0) break;
    digests += sha1(std::string_view(block.data(), have));
    blocks++;
    // A short block means the content has ended, so no further read is needed.
    if (have < kBlock) break;
  }
  return etag(digests, blocks);
}

std::string QetagHash(std::string_view data) {
  std::string digests;
  size_t blocks = 0;
  // substr shortens the last block to what is left, which gives the same digests as the reader
  // overload for the same bytes.
  for (size_t at = 0; at < data.size(); at += kBlock, blocks++) digests += sha1(data.substr(at, kBlock));
  return etag(digests, blocks);
}

// The steps run in order and a failure returns at once, so the acknowledgement is sent only after
// storage has accepted the bytes.
base::Result<Asset> Client::UploadAsset(const base::Context& ctx, const std::string& p, const std::string& s,
                                        const std::string& fileName, const std::string& mimeType,
                                        std::string_view data) const {
  // The content hash.
  const std::string hash = QetagHash(data);
  // Does the platform have it?
  bj::value body = bj::object{{"file_name", fileName},
                              {"hash", hash},
                              {"mimetype", mimeType},
                              {"size", static_cast<int64_t>(data.size())},
                              {"from", "user"}};
  bj::value pre;
  PELMAR_TRY(Do(ctx, "POST", "/api/u/project/" + seg(p) + "/site/" + seg(s) + "/file/s3_pre_upload", {}, &body, &pre));
  struct preUpload {
    bool hash_exist = false;
    std::string presigned_url, file_path, file_url;
    int64_t id = 0;
  } got;
  // A missing member or one of another type reads as empty text.
  auto text = [&](std::string_view k) {
    const bj::value* m = memberOf(pre, k);
    return m && m->is_string() ? std::string(m->as_string()) : std::string();
  };
  // Anything but a boolean leaves hash_exist false, which leads to an upload. A missing or null id
  // stays 0, while one that cannot be bound ends the call with an error.
  if (const bj::value* m = memberOf(pre, "hash_exist"); m && m->is_bool()) got.hash_exist = m->as_bool();
  if (const bj::value* m = memberOf(pre, "id"); m && !m->is_null()) PELMAR_TRY(base::json::Bind(*m, got.id, "id"));
  got.presigned_url = text("presigned_url");
  got.file_path = text("file_path");
  got.file_url = text("file_url");
  // Only new content is uploaded.
  if (!got.hash_exist) {
    const std::string url = base::TrimSpace(got.presigned_url);
    if (url.empty()) return i18n::New("lumbra 没给上传地址", "lumbra returned no upload URL", base::Kind::kIO);
    // b. Straight to the storage: the type and nothing of ours (no token).
    static const httpc::Client storage = httpc::NewClient(kUploadLimit);
    httpc::Request put;
    put.method = "PUT";
    put.url = url;
    put.body = std::string(data);
    // The same type that the pre-upload request announced.
    put.header.Set("Content-Type", mimeType);
    auto resp = storage.Do(ctx, put);
    if (!resp.ok()) return i18n::Errorf("上传文件：%w", "Uploading the file: %w", resp.error());
    if (resp->status != 200 && resp->status != 201)
      return i18n::KindErrorf(base::Kind::kIO, "上传文件：HTTP %d", "Uploading the file: HTTP %d", resp->status);
    // c. Acknowledged.
    bj::value ack = bj::object{{"id", got.id}};
    // The id from the pre-upload answer tells the platform which upload is complete.
    PELMAR_TRY(Do(ctx, "POST", "/api/u/file/ack_s3_upload", {}, &ack, nullptr));
  }
  // Size and type are the caller's; the address and path come from the pre-upload answer, also
  // when nothing was sent.
  return Asset{got.file_url, got.file_path, static_cast<int64_t>(data.size()), mimeType, got.hash_exist};
}

base::Result<RelaySource> Client::PutRelaySource(const base::Context& ctx, const RelaySourceIn& in) const {
  bj::object body{{"project", in.project}, {"inbox", in.inbox}, {"source", in.source}};
  if (!in.name.empty()) body["name"] = in.name;
  const bj::value config = base::json::ToValue(in.config);
  // The config's members go beside project and inbox, not under a key of their own. Empty verify
  // and notify are left out by ToValue, so they add nothing here.
  for (const auto& [k, v] : config.as_object()) body[k] = v;
  bj::value b = std::move(body), v;
  if (auto st = Do(ctx, "PUT", "/api/u/inbox_relay/source", {}, &b, &v); !st.ok()) return preview(st.error());
  RelaySource out;
  PELMAR_TRY(base::json::Bind(v, out));
  return out;
}

base::Result<std::vector<RelaySource>> Client::RelaySources(const base::Context& ctx,
                                                            const std::string& project) const {
  bj::value v;
  if (auto st = Get(ctx, "/api/u/inbox_relay/sources", {{"project", project}}, &v); !st.ok())
    return preview(st.error());
  std::vector<RelaySource> out;
  // An answer without a list gives an empty result, not an error.
  if (const bj::value* l = memberOf(v, "list")) PELMAR_TRY(base::json::Bind(*l, out, "list"));
  return out;
}

base::Status Client::DeleteRelaySource(const base::Context& ctx, const std::string& project, const std::string& inbox,
                                       const std::string& source) const {
  Query q{{"project", project}, {"inbox", inbox}};
  // Without a source the request names only the project and inbox.
  if (!source.empty()) q.push_back({"source", source});
  return Do(ctx, "DELETE", "/api/u/inbox_relay/source", q, nullptr, nullptr);
}

base::Result<RelayEvents> Client::PullRelayEvents(const base::Context& ctx, const std::string& project,
                                                  int limit) const {
  bj::value v;
  if (auto st = Get(ctx, "/api/u/inbox_relay/events", {{"project", project}, {"limit", std::to_string(limit)}}, &v);
      !st.ok())
    return preview(st.error());
  RelayEvents out;
  if (const bj::value* l = memberOf(v, "list")) PELMAR_TRY(base::json::Bind(*l, out.list, "list"));
  // A missing flag reads as false, so a caller that pulls until more is false stops there.
  if (const bj::value* m = memberOf(v, "more"); m && m->is_bool()) out.more = m->as_bool();
  return out;
}

base::Status Client::AckRelayEvents(const base::Context& ctx, const std::vector<RelayAck>& acks) const {
  bj::array results;
  for (const RelayAck& a : acks) results.push_back(base::json::ToValue(a));
  // An empty acks still sends a request, with an empty results list.
  bj::value body = bj::object{{"results", std::move(results)}};
  return Do(ctx, "POST", "/api/u/inbox_relay/events/ack", {}, &body, nullptr);
}

}  // namespace pelmar::lumbra
