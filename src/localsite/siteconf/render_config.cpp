/*
 * Builds a page's import map in layers and rewrites the addresses in it. mergeImportMap starts
 * from the configuration, fills in the built-in entries, lays the project's normalised entries on
 * top and puts the protected ones back. Normalising adds an "external" list to outside addresses,
 * in the query for a plain entry and inside the path for a trailing-slash one. The path form needs
 * a known CDN host, so addConfiguredCDN has to run before a merge that depends on that host.
 */
#include "localsite/siteconf/render_config.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"

namespace pelmar::localsite::siteconf {
namespace {

// The included file has to expand to a string literal holding JSON, since it is the initialiser of
// this constant. builtinRenderConfig parses it anew on each call, so callers get a configuration
// of their own to change.
constexpr const char* kDefaultRenderConfig =
#include "localsite/siteconf/default_render_config.inc"
    ;

// Entries the entry module and the runtime script import, on the module mirror.
const std::pair<const char*, const char*> kBuiltinEntries[] = {
    {"react-router", "https://esm.lumbra.cn/react-router@7.18.4?bundle&dev&external=react,react-dom"},
    {"react-refresh/runtime", "https://esm.lumbra.cn/react-refresh@0.18.0/runtime?dev"},
};

// Lookups take this shared and the insert takes it exclusively. cdnHosts returns the live set, so
// the lock must be held for as long as the reference is used.
std::shared_mutex cdnMu;
std::set<std::string>& cdnHosts() {  // guarded by cdnMu
  static std::set<std::string> hosts;
  return hosts;
}

// The slash in the prefixes matters: "react/jsx-runtime" counts as React, while "react-router" is
// a package of its own and still gets the external list.
bool isReact(const std::string& s) {
  return s == "react" || s == "react-dom" || base::HasPrefix(s, "react/") || base::HasPrefix(s, "react-dom/");
}

// The host of an address, lower-cased without port; empty when it does not
// parse or has none.
std::string hostOf(const std::string& address) {
  // parse_uri wants a scheme, so a bare "cdn.corp.example" yields no host.
  auto u = boost::urls::parse_uri(address);
  if (!u) return "";
  return base::ToLower(std::string(u->host()));
}

std::string withoutSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A query component decoded: "+" is a space, "%xx" a byte; nullopt for a
// broken escape.
std::optional<std::string> unescapeQuery(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two digits must follow the percent sign: in "a%2" i is 1 and 1 + 2 reaches the size 3, so
      // it is broken. "%2C" passes and gives 2 * 16 + 12 = 44, a comma.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = base::HexValue(s[i + 1]), lo = base::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Adds the dependency list to the "&external=" of a trailing-slash entry's
// package segment ("/three@0.167.1/" → "/three@0.167.1&external=…/"), for
// addresses on a known CDN; nullopt when that does not apply.
std::optional<std::string> cdnPrefixRewrite(const std::string& address, const std::vector<std::string>& deps) {
  auto parsed = boost::urls::parse_uri(address);
  // An import map appends the rest of the specifier to a trailing-slash address, so a list placed
  // in the query would end up in front of the remaining path. That is why it goes into the path
  // here, and why an address that already has a query is refused.
  if (!parsed || parsed->has_query()) return std::nullopt;
  boost::urls::url u(*parsed);
  const std::string host = base::ToLower(std::string(u.host()));
  if (host != hostOf(kPublicCDN) && host != hostOf(kModuleMirror) && !isConfiguredCDN(host)) return std::nullopt;
  const std::string path(u.encoded_path());
  if (path.size() <= 1 || path[0] != '/') return std::nullopt;
  size_t end;
  // A scoped package spans two path parts: for "/@scope/pkg@2/" end is 13, the slash after
  // "pkg@2", not the one after "@scope".
  if (base::HasPrefix(path, "/@")) {
    size_t scope = path.find('/', 1);
    if (scope == std::string::npos) return std::nullopt;
    end = path.find('/', scope + 1);
    if (end == std::string::npos) end = path.size();
  } else {
    end = path.find('/', 1);
    if (end == std::string::npos) end = path.size();
  }
  std::string seg = path.substr(1, end - 1);
  // The version is looked for in front of the first "&", so an "@" inside a parameter does not
  // count as one.
  std::string head = seg.substr(0, seg.find('&'));
  bool versioned;
  // The leading "@" of a scope is no version either, so the search starts at the slash after it.
  if (base::HasPrefix(head, "@")) {
    size_t slash = head.find('/');
    versioned = slash != std::string::npos && head.find('@', slash) != std::string::npos;
  } else {
    versioned = head.find('@') != std::string::npos;
  }
  if (!versioned) return std::nullopt;
  const std::string key = "&external=";
  size_t at = seg.find(key);
  if (at == std::string::npos) {
    seg += key + base::Join(deps, ",");
  } else {
    size_t from = at + key.size();
    size_t to = seg.find('&', from);
    if (to == std::string::npos) to = seg.size();
    seg = seg.substr(0, from) + mergeExternalParamValue(seg.substr(from, to - from), deps) + seg.substr(to);
  }
  u.set_encoded_path("/" + seg + path.substr(end));
  return std::string(u.buffer());
}

}  // namespace

std::string cdnURL(const std::string& address, const std::string& cdn) {
  if (cdn.empty() || cdn == kModuleMirror) return address;
  // The closing slash keeps a longer host name that merely starts with the mirror's from matching.
  // The substr below starts one character early to keep that slash, so "/x@1" joins a CDN stripped
  // of its own.
  const std::string mirror = std::string(kModuleMirror) + "/";
  if (!base::HasPrefix(address, mirror)) return address;
  return withoutSlash(cdn) + address.substr(mirror.size() - 1);
}

// Empty means something else in cdnURL, where it leaves the address on the mirror. A caller that
// wants the public CDN has to pass its setting through here first.
std::string cdnOrDefault(const std::string& cdn) { return cdn.empty() ? kPublicCDN : cdn; }

RenderConfig builtinRenderConfig(const std::string& cdn) {
  RenderConfig rc;
  base::Status st = base::json::Decode(kDefaultRenderConfig, rc);
  if (!st.ok()) base::Fatalf("default_render_config.json: %s", st.error().Message());
  // Both maps are moved, because imports() may pick either one.
  for (auto* m : {&rc.import_map, &rc.dev_import_map})
    for (auto& [_, address] : *m) address = cdnURL(address, cdn);
  // mergeImportMap reads this to move the built-in entries to the same base.
  rc.CDN = cdn;
  return rc;
}

void addConfiguredCDN(const std::string& cdn) {
  std::string host = hostOf(cdn);
  if (host.empty()) return;
  std::unique_lock<std::shared_mutex> lock(cdnMu);
  cdnHosts().insert(host);
}

bool isConfiguredCDN(const std::string& host) {
  std::shared_lock<std::shared_mutex> lock(cdnMu);
  return cdnHosts().count(base::ToLower(host)) > 0;
}

bool isExternalImportURL(const std::string& address) {
  std::string lower = base::ToLower(address);
  return base::HasPrefix(lower, "http://") || base::HasPrefix(lower, "https://");
}

std::string packageName(const std::string& specifier) {
  std::vector<std::string> parts = base::Split(specifier, "/");
  if (base::HasPrefix(specifier, "@")) return parts.size() < 2 ? "" : parts[0] + "/" + parts[1];
  return parts[0];
}

std::string mergeExternalParamValue(const std::string& value, const std::vector<std::string>& deps) {
  // A value with a broken escape is used as it stands. "a%2Cb+" decodes to "a,b ", which splits
  // and trims to a and b; the dependencies follow, and the first of two equal names keeps its
  // place.
  std::string decoded = unescapeQuery(value).value_or(value);
  std::vector<std::string> items = base::Split(decoded, ",");
  items.insert(items.end(), deps.begin(), deps.end());
  std::vector<std::string> out;
  for (auto& item : items) {
    std::string t = base::TrimSpace(item);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
  return base::Join(out, ",");
}

std::vector<std::string> importMapExternalDeps(const std::string& specifier, const ImportMap& site) {
  std::vector<std::string> deps{"react", "react-dom"};
  if (!base::HasSuffix(specifier, "/")) return deps;
  std::string pkg = packageName(specifier);
  // When the project maps both "three" and "three/", the subpath modules must leave "three"
  // external too, or they would bring a second copy of it. For "@scope/" packageName returns the
  // specifier itself, which names no package and is passed over.
  if (!pkg.empty() && pkg != specifier && !isReact(pkg) && site.count(pkg) &&
      std::find(deps.begin(), deps.end(), pkg) == deps.end())
    deps.push_back(pkg);
  return deps;
}

std::string normalizeImportMapExternal(const std::string& specifier, const std::string& address,
                                       const std::vector<std::string>& deps) {
  // React's own entries are the copy the others share, so they get no external list.
  if (isReact(specifier) || !isExternalImportURL(address) || deps.empty()) return address;
  std::string addr = address, fragment;
  if (size_t hash = addr.find('#'); hash != std::string::npos) {
    fragment = addr.substr(hash);
    addr.resize(hash);
  }
  // If the path form does not apply, the address goes back whole, fragment included. One ending in
  // "/?x=1" does not end in a slash and takes the query form below.
  if (base::HasSuffix(specifier, "/") && base::HasSuffix(addr, "/")) {
    std::optional<std::string> rewritten = cdnPrefixRewrite(addr, deps);
    return rewritten ? *rewritten + fragment : address;
  }
  size_t at = addr.find("?external=");
  if (at == std::string::npos) at = addr.find("&external=");
  if (at == std::string::npos) {
    addr += addr.find('?') == std::string::npos ? "?" : "&";
    addr += "external=" + base::Join(deps, ",");
  } else {
    // Both spellings of the key are ten characters long, so one offset serves either.
    size_t from = at + std::string("?external=").size();
    size_t to = addr.find('&', from);
    if (to == std::string::npos) to = addr.size();
    addr = addr.substr(0, from) + mergeExternalParamValue(addr.substr(from, to - from), deps) + addr.substr(to);
  }
  return addr + fragment;
}

ImportMap normalizeImportMapExternalDeps(const ImportMap& site) {
  if (site.empty()) return site;
  ImportMap out;
  for (const auto& [specifier, address] : site)
    out[specifier] = normalizeImportMapExternal(specifier, address, importMapExternalDeps(specifier, site));
  return out;
}

ImportMap mergeImportMap(const RenderConfig* rc, const ImportMap& site) {
  ImportMap out;
  if (rc) out = rc->imports();
  // These fill gaps only, so a configuration that maps react-router itself wins. Without a
  // configuration the CDN is empty and they stay on the mirror.
  for (const auto& [specifier, address] : kBuiltinEntries)
    if (!out.count(specifier)) out[specifier] = cdnURL(address, rc ? rc->CDN : "");
  for (const auto& [specifier, address] : normalizeImportMapExternalDeps(site)) out[specifier] = address;
  if (rc) {
    const ImportMap& imports = rc->imports();
    // Restoring comes last, since the project's entries have just overwritten these. A listed
    // specifier that the configuration does not map keeps the project's address.
    for (const auto& specifier : rc->ignore_import_map)
      if (auto it = imports.find(specifier); it != imports.end()) out[specifier] = it->second;
  }
  return out;
}

}  // namespace pelmar::localsite::siteconf
