// Table declarations: reading, validating and caching `tables/<key>.json` of
// a project and its plugins, and seeding a project without declarations.
#include "server/project/table_decls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "jsondir/json_dir.h"
#include "server/project/tables.h"

namespace pelmar::server {

namespace bj = boost::json;

namespace {

constexpr const char* kTablesDir = "tables";
// Only its presence is tested here; its contents are never read.
constexpr const char* kLegacyFile = "velmont.tables.json";

// The members of a declaration file read by name (matched without regard to
// letter case, as every JSON body of the service is).
struct declFile {
  std::string name;
  std::string desc;
};
// Ties the JSON names to the fields that Bind fills in decode. json_schema is left out because
// decode keeps it as a raw JSON value.
constexpr auto JSONMembers(const declFile*) {
  using namespace base::json;
  return Members(Member("name", &declFile::name), Member("desc", &declFile::desc));
}

bool present(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link still counts as present. A failure of
  // any kind, such as a folder that may not be searched, reads as absent.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Decodes one file; *hasSchema tells whether it has a json_schema member.
base::Result<tableDef> decode(const jsondir::jsonFile& f, bool* hasSchema) {
  *hasSchema = false;
  PELMAR_ASSIGN(bj::value doc, base::json::Parse(f.Data));
  tableDef d;
  // hasSchema is still false here, so parseTables refuses such a file for its missing json_schema,
  // not as malformed.
  if (doc.is_null()) return d;  // a null document sets nothing
  if (!doc.is_object()) return base::json::detail::TypeError("", "tableDef", doc);
  declFile named;
  PELMAR_TRY(base::json::Bind(doc, named));
  d.Name = std::move(named.name);
  d.Desc = std::move(named.desc);
  // Only the member's presence is checked, not its type: "json_schema": null also sets hasSchema.
  // Code that reads JSONSchema must therefore test for an object first, as declaresField does.
  if (const bj::value* s = base::json::FindFold(doc.get_object(), "json_schema")) {
    d.JSONSchema = *s;
    *hasSchema = true;
  }
  return d;
}

// The early table set: the back office's earlier fixed table structure.
constexpr const char* kEarlyTables = R"JSON([
  {"key": "projects", "name": "项目", "desc": "要运营的一个品牌或业务，下面挂它的渠道", "json_schema": {
    "type": "object",
    "properties": {
      "name": {"type": "string", "description": "项目名称"},
      "profile": {"type": "string", "description": "定位：做什么、卖什么，和同行有什么不同"},
      "audience": {"type": "string", "description": "目标客户：是谁、在哪里、在意什么"},
      "tone": {"type": "string", "description": "内容的语气"},
      "keywords": {"type": "string", "description": "核心关键词，逗号分隔"},
      "created_at": {"type": "string", "description": "创建时间，ISO 8601"}
    },
    "required": ["name"]}},
  {"key": "channels", "name": "渠道", "desc": "项目要运营的地方：独立站、小红书、抖音、X…", "json_schema": {
    "type": "object",
    "properties": {
      "type": {"type": "string", "description": "渠道类型：lumbra_site、xiaohongshu、douyin、x、wechat_mp 或 linkedin"},
      "name": {"type": "string", "description": "显示名称"},
      "project_id": {"type": "string", "description": "lumbra_site：放这个站点的托管平台项目"},
      "site_id": {"type": "string", "description": "lumbra_site：站点 id"},
      "platform_uid": {"type": "string", "description": "社交渠道：在该平台上的账号 id"},
      "profile": {"type": "string", "description": "渠道定位：读者、语气、要避开的话题；写内容时会读"},
      "login_status": {"type": "string", "description": "社交渠道：ok、expired 或 unknown，由本机代理写回"},
      "preview_url": {"type": "string", "description": "自有站点：它的地址；平台站点填预览地址"},
      "ops_project_id": {"type": "string", "description": "所属的 projects 记录"}
    },
    "required": ["type", "name"]}},
  {"key": "topics", "name": "选题", "desc": "内容选题池，也是选题记忆，避免重复", "json_schema": {
    "type": "object",
    "properties": {
      "project_id": {"type": "string", "description": "所属项目"},
      "title": {"type": "string", "description": "选题标题"},
      "angle": {"type": "string", "description": "切入角度和写法"},
      "keywords": {"type": "string", "description": "目标关键词，逗号分隔"},
      "source": {"type": "string", "description": "来源：manual、agent、search 或 geo"},
      "status": {"type": "string", "description": "状态：idea、writing、done 或 dropped"},
      "article_id": {"type": "string", "description": "据此写成的文章"},
      "created_at": {"type": "string", "description": "创建时间，ISO 8601"}
    },
    "required": ["project_id", "title"]}},
  {"key": "articles", "name": "文章", "desc": "为渠道写的文章，审核通过后发布到独立站 CMS", "json_schema": {
    "type": "object",
    "properties": {
      "project_id": {"type": "string", "description": "所属项目"},
      "channel_id": {"type": "string", "description": "目标渠道"},
      "topic_id": {"type": "string", "description": "来源选题"},
      "title": {"type": "string", "description": "标题"},
      "summary": {"type": "string", "description": "摘要"},
      "body": {"type": "string", "description": "正文 HTML"},
      "keywords": {"type": "string", "description": "关键词，逗号分隔"},
      "status": {"type": "string", "description": "状态：draft、pending_review、published 或 rejected"},
      "review_note": {"type": "string", "description": "审核意见"},
      "cms_collection": {"type": "string", "description": "发布到的 CMS 集合的 key"},
      "cms_id": {"type": "string", "description": "CMS 内容 id"},
      "url": {"type": "string", "description": "发布后的地址"},
      "created_at": {"type": "string", "description": "创建时间，ISO 8601"},
      "updated_at": {"type": "string", "description": "更新时间，ISO 8601"},
      "published_at": {"type": "string", "description": "发布时间，ISO 8601"}
    },
    "required": ["project_id", "title"]}},
  {"key": "site_issues", "name": "站点问题", "desc": "站点体检发现的问题", "json_schema": {
    "type": "object",
    "properties": {
      "project_id": {"type": "string", "description": "所属项目"},
      "channel_id": {"type": "string", "description": "哪个自有站点渠道"},
      "run_id": {"type": "string", "description": "哪次体检发现的"},
      "check": {"type": "string", "description": "检查项的 key"},
      "severity": {"type": "string", "description": "严重程度：high、medium 或 low"},
      "title": {"type": "string", "description": "问题是什么"},
      "detail": {"type": "string", "description": "说明和修复建议"},
      "pages": {"type": "string", "description": "受影响的页面，写成字符串的 JSON 数组"},
      "status": {"type": "string", "description": "状态：open、fixing、fixed 或 ignored"},
      "updated_at": {"type": "string", "description": "更新时间，ISO 8601"}
    },
    "required": ["channel_id", "check", "title"]}},
  {"key": "audit_runs", "name": "体检记录", "desc": "每次站点体检的结果", "json_schema": {
    "type": "object",
    "properties": {
      "project_id": {"type": "string", "description": "所属项目"},
      "channel_id": {"type": "string", "description": "体检的渠道"},
      "target_url": {"type": "string", "description": "检查的地址"},
      "pages_checked": {"type": "integer", "description": "检查了多少个页面"},
      "score": {"type": "integer", "description": "得分，0-100"},
      "issues": {"type": "integer", "description": "发现的问题数"},
      "started_at": {"type": "string", "description": "开始时间，ISO 8601"},
      "finished_at": {"type": "string", "description": "结束时间，ISO 8601"}
    },
    "required": ["channel_id"]}}
])JSON";

// The Chinese text of an error, for the log.
std::string logText(const base::Error& e) { return e.text().bilingual ? e.text().zh : e.Message(); }

}  // namespace

// Looks only at the top level of the schema's "properties", with the exact spelling. For the early
// "topics" table "title" is declared, while "Title" is not. A schema that is no object, or has no
// "properties" object, declares nothing.
bool declaresField(const tableDef& def, std::string_view field) {
  if (!def.JSONSchema.is_object()) return false;
  const boost::json::value* props = def.JSONSchema.get_object().if_contains("properties");
  return props && props->is_object() && props->get_object().contains(field);
}

bool validTableKey(std::string_view key) {
  // The size test comes first, so key[0] is never read from an empty key. The key has 2 to 41
  // characters and starts with a letter: "a" and "1a" are refused, "a1" passes.
  if (key.size() < 2 || key.size() > 41 || key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// All or nothing: the first file that is malformed, badly named, without a schema or a duplicate
// fails the whole set, and no partial list is returned.
base::Result<std::vector<tableDef>> parseTables(const std::string& root) {
  PELMAR_ASSIGN(std::vector<jsondir::jsonFile> files, jsondir::readJSONDir(root, kTablesDir));
  // The old single file matters only when no declaration file was found; next to new ones it is
  // ignored. With neither, the project simply has no tables, which is a success with an empty
  // list.
  if (files.empty()) {
    if (present(root + "/" + kLegacyFile))
      return pairErrorf(base::Kind::kInvalid,
                        "业务表还是旧格式（%s），这版 Pelmar 不再读它：到 设置 → 项目 升级模板（新格式是 "
                        "%s/<表>.json，一张表一个文件）",
                        "Data tables are still in the old format (%s), which this Pelmar no longer reads: upgrade "
                        "the template in Settings → Project (the new format is %s/<table>.json, one file per table)",
                        kLegacyFile, kTablesDir);
    return std::vector<tableDef>{};
  }
  std::vector<tableDef> defs;
  // Keeps the path under the final, prefixed key, so that the duplicate error can name both files.
  std::map<std::string, std::string> seen;  // key -> relative path
  for (const jsondir::jsonFile& f : files) {
    bool hasSchema = false;
    auto d = decode(f, &hasSchema);
    if (!d.ok()) return pairErrorf(base::Kind::kInvalid, "%s 格式不对：%w", "%s is malformed: %w", f.Rel, d.error());
    // A plugin "shop" with the file "orders" gives the key "shop_orders", and a project's own file
    // "shop_orders" would then collide with it. Validation runs on the joined key, so the plugin
    // id and the underscore count toward the 41 characters.
    std::string key = f.Plugin.empty() ? f.Key : f.Plugin + "_" + f.Key;
    if (!validTableKey(key) || !hasSchema)
      return pairErrorf(base::Kind::kInvalid, "%s：文件名（表的 key）要是小写字母、数字、下划线，内容要有 json_schema",
                        "%s: the file name (table key) must be lowercase letters, digits and underscores, and it "
                        "needs a json_schema",
                        f.Rel);
    if (auto it = seen.find(key); it != seen.end())
      return pairErrorf(base::Kind::kInvalid,
                        "%s 和 %s 都是表 %s：插件的表名带插件 id 前缀，项目自己的表不要用这个前缀，改一个名字",
                        "%s and %s both declare table %s: plugin tables are prefixed with the plugin id, so rename "
                        "the project's own table",
                        it->second, f.Rel, key);
    seen[key] = f.Rel;
    // decode leaves Key empty, since the key comes from the file name and not from the document.
    d->Key = key;
    defs.push_back(std::move(*d));
  }
  return defs;
}

// Caches the outcome for one root at a time, so calls that alternate between two roots parse each
// time. The lock is held through the parse: concurrent callers wait for it and then share the
// result.
base::Result<tableDefList> workspaceTables::load(const std::string& root) {
  std::lock_guard<std::mutex> lock(mu);
  // Taken before the files are read. If one changes during the parse, the older signature is what
  // gets stored, so the next call can notice the difference and read again.
  std::string sig = jsondir::dirSignature(root, kTablesDir);
  // A failure is cached like a success: the same error comes back without another parse or log
  // line until the signature changes. An empty signature never matches, so that case is parsed on
  // every call.
  if (root == root_ && sig == sig_ && !sig.empty()) {
    if (err_) return *err_;
    return defs_;
  }
  root_ = root;
  sig_ = sig;
  auto parsed = parseTables(root);
  if (parsed.ok()) {
    // A new list replaces the pointer and the old one is not edited, so callers still holding the
    // earlier list can go on reading it without the lock.
    defs_ = std::make_shared<const std::vector<tableDef>>(std::move(*parsed));
    err_.reset();
    return defs_;
  }
  // The previous declarations are dropped on failure, so a broken file does not leave older tables
  // in use.
  defs_ = std::make_shared<const std::vector<tableDef>>();
  err_ = parsed.error();
  base::Logf("%s", logText(*err_));
  return *err_;
}

// Seeds the early tables only when neither the folder nor the old file exists; even an empty
// "tables" folder stops it. Nothing is returned to the caller: every failure is logged and ends
// the work.
void migrateTablesFile(const std::string& root) {
  // Declarations of any form are already there.
  if (present(root + "/" + kTablesDir) || present(root + "/" + kLegacyFile)) return;
  // The built-in set.
  auto set = base::json::Parse(kEarlyTables);
  if (!set.ok() || !set->is_array()) {
    base::Logf("读早期的表结构失败：%v", set.ok() ? base::Invalid("not a list") : set.error());
    return;
  }
  // The folder.
  std::string dir = root + "/" + kTablesDir;
  if (auto st = base::MkdirAll(dir, 0755); !st.ok()) {
    base::Logf("建 %s 失败：%v", kTablesDir, st.error());
    return;
  }
  // One file per entry, in order (written together: one wait for the disk).
  std::vector<std::string> keys;
  std::vector<base::FileContent> files;
  for (const bj::value& entry : set->get_array()) {
    // The accesses below do not check for missing members. They rely on each entry of kEarlyTables
    // having key, name, desc and json_schema, so a new entry needs all four.
    const bj::object& e = entry.get_object();
    std::string key(e.at("key").get_string());
    // The key is left out of the document because the file name carries it: "topics" becomes
    // tables/topics.json, and parseTables takes the key from there.
    bj::object decl;
    decl["name"] = e.at("name");
    decl["desc"] = e.at("desc");
    decl["json_schema"] = e.at("json_schema");
    files.push_back({dir + "/" + key + ".json", base::json::WriteFile(decl)});
    // Pushed in step with files, so that one index fits both lists. The move comes last because
    // the path above still needs the key.
    keys.push_back(std::move(key));
  }
  // Receives the index of the file that could not be written, which the log line turns back into
  // its table key.
  size_t failed = 0;
  if (auto st = base::WriteFilesAtomic(files, 0644, &failed); !st.ok()) {
    base::Logf("写 %s/%s.json 失败：%v", kTablesDir, keys[failed], st.error());
    return;
  }
  base::Logf("运营后台没有表声明，按早期的表结构写了 %s/", kTablesDir);
}

}  // namespace pelmar::server
