#include <algorithm>
#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "server/versions/plugins.h"
#include "server/versions/template_api.h"
#include "server/versions/versions.h"
#include "wsgit/git.h"

namespace pelmar::server::versions {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr char kFile[] = "INSTRUCTIONS.md";
constexpr size_t kMaxChars = 8000;
constexpr size_t kMaxBody = 256 * 1024;

struct instructionsBody {
  std::string text;
};
constexpr auto JSONMembers(const instructionsBody*) {
  using namespace base::json;
  return Members(Member("text", &instructionsBody::text));
}

// The file's text as stored; "" when it does not exist. The file is project
// input: a link that leads out of the project is not read.
base::Result<std::string> readInstructions(const std::string& dir) {
  const fs::path file = fs::path(dir) / kFile;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return std::string();
  if (fs::is_symlink(fs::symlink_status(file, ec))) {
    const fs::path target = fs::weakly_canonical(file, ec);
    const fs::path root = fs::weakly_canonical(dir, ec);
    auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (ec || r != root.end() || t == target.end())
      return i18n::New("INSTRUCTIONS.md 指到了项目文件夹外面", "INSTRUCTIONS.md points outside the project folder",
                       base::Kind::kRefused);
    if (!fs::exists(target, ec)) return std::string();  // a dangling link counts as missing
  }
  return base::ReadFile(file);
}

void answer(http::ResponseWriter& w, const std::string& text) {
  bj::object o;
  o["text"] = text;
  o["file"] = kFile;
  o["max"] = kMaxChars;
  writeJSON(w, o);
}

// GET project/instructions.
void apiInstructionsGet(const Server& s, http::ResponseWriter& w, http::Request&) {
  auto text = readInstructions(projectWS(s).Dir);
  if (!text.ok()) return fail(w, 500, text.error());
  answer(w, *text);
}

// PUT project/instructions {text}: writes the trimmed text and a newline, or
// deletes the file for an empty text, then commits the project when git is
// usable (a commit failure is only logged; the next commit takes the file).
void apiInstructionsPut(const Server& s, http::ResponseWriter& w, http::Request& r) {
  instructionsBody body;
  {
    // A body longer than the limit is cut there, and then does not parse.
    auto raw = r.ReadBody(kMaxBody);
    if (!raw.ok()) return fail(w, 400, errBadJSON());
    auto v = base::json::ParseFirst(*raw);
    if (!v.ok() || !v->is_object() || !base::json::Bind(*v, body).ok()) return fail(w, 400, errBadJSON());
  }
  const std::string text = base::TrimSpace(body.text);
  bool longer = false;
  (void)base::FirstChars(text, kMaxChars, &longer);
  if (longer)
    return fail(w, 400, i18n::New("太长了：最多 8000 字", "Too long: at most 8000 characters", base::Kind::kInvalid));

  const std::string dir = projectWS(s).Dir;
  const fs::path file = fs::path(dir) / kFile;
  // A repository still being made takes what is there now in its first
  // commit: the change waits for it, so that it is committed on its own.
  (void)wsgit::WaitEnsured(dir, wsgit::kEnsureWait);  // past the limit, Commit waits for the making
  if (!text.empty()) {
    if (auto st = base::WriteFileAtomic(file, text + "\n", 0644); !st.ok()) return fail(w, 500, st.error());
  } else {
    std::error_code ec;
    fs::remove(file, ec);  // a file that is not there is no error
    if (ec) return fail(w, 500, base::FromErrno(ec.value(), "remove " + file.string()));
  }

  if (wsgit::Available().ok()) {
    auto committed = wsgit::Commit(dir, "修改给助手的说明（INSTRUCTIONS.md）");
    if (!committed.ok()) base::Logf("提交 %s 失败：%v", kFile, committed.error());
  }
  answer(w, text.empty() ? "" : text + "\n");
}

}  // namespace

void registerVersions(Registry& r) {
  r.api[kApiInstructionsGet] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiInstructionsGet(s, w, req);
  };
  r.api[kApiInstructionsPut] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiInstructionsPut(s, w, req);
  };
  registerTemplateSources(r);
  registerPlugins(r);
  registerTemplateAPI(r);
}

}  // namespace pelmar::server::versions
