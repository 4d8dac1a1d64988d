// Platform-site sources: their published versions and files through the
// platform client, the version folder's content and marker, and the change
// log changelog.yaml that git sources share.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>
#include <boost/json/value.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "wsgit/internal.h"

namespace pelmar::wsgit {
namespace fs = std::filesystem;
namespace {

lumbra::Client clientFor(const Template& t) {
  return lumbra::NewClient(t.Host.empty() ? lumbra::DefaultHost() : lumbra::normHost(t.Host));
}

// RFC 3339 to the second: the platform's fraction of a second dropped, its
// zone kept; a text that is no such time stays as it is.
std::string toSeconds(const std::string& at) {
  static const RE2 kTime("(\\d{4}-\\d\\d-\\d\\d[Tt]\\d\\d:\\d\\d:\\d\\d)(?:\\.\\d+)?([Zz]|[+-]\\d\\d:\\d\\d)");
  std::string when, zone;
  if (!RE2::FullMatch(at, kTime, &when, &zone)) return at;
  when[10] = 'T';
  return when + (zone == "z" ? "Z" : zone);
}

// Writes one file of a version (no sync: the marker, written last, is what
// makes the folder count).
base::Status writeVersionFile(const fs::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::FromErrno(errno, "open " + p.string());
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = base::FromErrno(errno, "write " + p.string());
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::FromErrno(errno, "close " + p.string());
  return base::Ok();
}

}  // namespace

std::pair<std::string, std::string> splitSite(std::string_view source) {
  size_t slash = source.find('/');
  if (slash == std::string_view::npos) return {std::string(source), ""};
  return {std::string(source.substr(0, slash)), std::string(source.substr(slash + 1))};
}

bool lumbraVersionNo(std::string_view tag, int64_t* no) {
  std::string s = base::TrimSpace(tag);
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int64_t n = std::stoll(s);
  if (n <= 0) return false;
  *no = n;
  return true;
}

base::Result<std::vector<Version>> versionsPublic(const base::Context& ctx, const Template& t) {
  auto [project, site] = splitSite(t.Site);
  PELMAR_ASSIGN(std::vector<lumbra::SiteVersion> listed, clientFor(t).SiteVersions(ctx, project, site));
  std::vector<Version> out;
  out.reserve(listed.size());
  for (const lumbra::SiteVersion& v : listed) out.push_back({v.version_no, v.tag, v.note, toSeconds(v.created_at)});
  std::stable_sort(out.begin(), out.end(), [](const Version& a, const Version& b) { return a.no > b.no; });
  if (out.empty()) return out;
  // The newest version's change log; without one the platform's notes stay.
  auto log = clientFor(t).SiteFileAt(ctx, project, site, out.front().no, "changelog.yaml");
  if (!log.ok()) return out;
  const Changelog notes = parseChangelog(*log, lumbraVersionNo);
  for (Version& v : out) {
    int64_t key = v.no;
    if (!lumbraVersionNo(v.label, &key)) key = v.no;
    auto it = notes.find(key);
    if (it == notes.end()) continue;
    std::string note = pickNote(it->second);
    if (!note.empty()) v.note = std::move(note);
  }
  return out;
}

base::Result<std::map<std::string, std::string>> filesPublic(const base::Context& ctx, const Template& t, int64_t no) {
  auto [project, site] = splitSite(t.Site);
  return clientFor(t).SiteFilesAt(ctx, project, site, no);
}

base::Status pullVersionPublic(const base::Context& ctx, const Template& t, int64_t no) {
  PELMAR_ASSIGN(auto files, filesPublic(ctx, t, no));
  return WriteSnapshot(t.Cache, t.Site, no, files);
}

base::Status clearVersionFolder(const std::string& dir) {
  const fs::path folder = fs::path(dir).lexically_normal();
  const fs::path marker = folder / ".lumbra" / "state.json";
  std::error_code ec;
  // The old marker goes first: a folder whose filling stops midway then names
  // no version, and the next use fills it again.
  fs::remove(marker, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return base::FromErrno(ec.value(), "remove " + marker.string());
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == ".lumbra") continue;
    std::error_code ignored;  // removal errors are ignored, as is a listing error
    fs::remove_all(it->path(), ignored);
  }
  return base::Ok();
}

std::string versionFilePath(const std::string& dir, const std::string& rel) {
  const fs::path folder = fs::path(dir).lexically_normal();
  std::string root = folder.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string prefix = root + "/";
  const fs::path target = (folder / fs::path(rel).make_preferred()).lexically_normal();
  if (!base::HasPrefix(target.string(), prefix) || target.string().size() == prefix.size()) return "";
  return target.string();
}

base::Status markVersionFolder(const std::string& dir, const std::string& source, int64_t no) {
  const fs::path folder = fs::path(dir).lexically_normal();
  (void)base::MkdirAll(folder / ".lumbra", 0755);  // the marker's write reports a failure
  boost::json::object snap;
  snap["version_no"] = no;
  boost::json::object state;
  state["site_id"] = source;
  state["snapshot"] = std::move(snap);
  return base::WriteFileAtomic(folder / ".lumbra" / "state.json", base::json::Write(state), 0644);
}

base::Status WriteSnapshot(const std::string& dir, const std::string& source, int64_t no,
                           const std::map<std::string, std::string>& files) {
  PELMAR_TRY(clearVersionFolder(dir));
  for (const auto& [rel, text] : files) {
    const std::string target = versionFilePath(dir, rel);
    if (target.empty()) continue;  // a path that climbs out of the folder is skipped
    PELMAR_TRY(base::MkdirAll(fs::path(target).parent_path(), 0755));
    PELMAR_TRY(writeVersionFile(target, text));
  }
  return markVersionFolder(dir, source, no);
}

// --- change logs ----------------------------------------------------------------------

Changelog parseChangelog(std::string_view bytes, VersionParser parse) {
  std::vector<std::map<std::string, std::string>> entries;
  try {
    YAML::Node root = YAML::Load(std::string(bytes));
    if (root.IsNull()) return {};
    if (!root.IsSequence()) return {};
    for (const YAML::Node& item : root) {
      if (item.IsNull()) {
        entries.emplace_back();
        continue;
      }
      if (!item.IsMap()) return {};  // not a sequence of mappings of texts: no notes at all
      std::map<std::string, std::string> m;
      for (const auto& kv : item) {
        if (!kv.first.IsScalar() || !(kv.second.IsScalar() || kv.second.IsNull())) return {};
        m[kv.first.Scalar()] = kv.second.IsNull() ? "" : kv.second.Scalar();
      }
      entries.push_back(std::move(m));
    }
  } catch (const YAML::Exception&) {
    return {};
  }
  Changelog out;
  for (auto& m : entries) {
    int64_t no = 0;
    auto v = m.find("version");
    if (v == m.end() || !parse(base::TrimSpace(v->second), &no)) continue;
    m.erase(v);
    out[no] = std::move(m);  // a later entry for the same version wins
  }
  return out;
}

std::string pickNote(const std::map<std::string, std::string>& notes) {
  auto at = [&](const std::string& lang) {
    auto it = notes.find(lang);
    return it == notes.end() ? std::string() : base::TrimSpace(it->second);
  };
  if (std::string n = at(i18n::Locale()); !n.empty()) return n;
  if (std::string n = at("en"); !n.empty()) return n;
  for (const auto& [lang, note] : notes)
    if (std::string n = base::TrimSpace(note); !n.empty()) return n;
  return "";
}

void localizeNotes(std::vector<Version>& versions, const Changelog& log) {
  for (Version& v : versions) {
    auto it = log.find(v.no);
    if (it == log.end()) continue;
    std::string note = pickNote(it->second);
    if (!note.empty()) v.note = std::move(note);
  }
}

}  // namespace pelmar::wsgit
