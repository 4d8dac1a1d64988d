/*
 * Loads a project's configuration by running it. loadConfig takes the first configuration file it
 * finds, has the caller's compiler turn it into script text, sets that text into the reader script
 * and hands the whole to the caller's runner. The reader evaluates the page members once per
 * locale and returns plain values, which readConfigResult binds into a SiteConfig. The member
 * names error, none, importMap, i18n and pages are the contract between the script and
 * readConfigResult, so both have to change together.
 */
#include "localsite/siteconf/site_config.h"

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/inside.h"
#include "base/json.h"
#include "i18n/i18n.h"

namespace pelmar::localsite::siteconf {
namespace {

// Runs the compiled configuration with the globals it may use (module,
// exports, require, defineConfig) and reads its default export into plain
// values; the marked line is replaced by the compiled text.
constexpr const char* kReader = R"JS(exports.siteConfig = function () {
  function text(v) {
    try {
      return String(v);
    } catch (e) {
      return "";
    }
  }
  function errorText(e) {
    try {
      return String(e);
    } catch (_) {
      return "error";
    }
  }
  function isObject(v) {
    return typeof v === "object" && v !== null;
  }
  function attrs(v) {
    if (!isObject(v)) return null;
    const out = {};
    for (const k of Object.keys(v)) out[k] = text(v[k]);
    return out;
  }

  const framework = { defineConfig: (c) => c };
  const mod = { exports: {} };
  try {
    (function (module, exports, require, defineConfig) {
      // A scope of its own, so the file may declare these names again.
      (function () {
      /*@config@*/
      }).call(exports);
    })(
      mod,
      mod.exports,
      (name) => (name === "quendor" || String(name).startsWith("quendor/") ? Object.assign({}, framework) : {}),
      (c) => c
    );
  } catch (e) {
    return { error: { member: "", message: errorText(e) } };
  }

  const loaded = mod.exports;
  const def = isObject(loaded) || typeof loaded === "function" ? loaded.default : undefined;
  if (!isObject(def)) return { none: true };

  const result = { importMap: null, i18n: null, pages: [] };
  if (isObject(def.importMap) && isObject(def.importMap.imports)) {
    const imports = def.importMap.imports;
    result.importMap = {};
    for (const k of Object.keys(imports)) result.importMap[k] = text(imports[k]);
  }
  let locales = [];
  let defaultLocale = "";
  if (def.i18n !== undefined && def.i18n !== null) {
    result.i18n = def.i18n;
    if (Array.isArray(def.i18n.locales)) locales = def.i18n.locales.slice();
    if (typeof def.i18n.defaultLocale === "string" && def.i18n.defaultLocale !== "") {
      defaultLocale = def.i18n.defaultLocale;
    } else if (locales.length > 0) {
      defaultLocale = text(locales[0]);
    }
  }

  for (const locale of locales.length > 0 ? locales : [""]) {
    const params = { locale, locales, defaultLocale, params: {}, query: {} };
    let failed = null;
    const evaluate = (member) => {
      try {
        const v = def[member];
        return { v: typeof v === "function" ? v.call(undefined, params) : v };
      } catch (e) {
        failed = { member, message: errorText(e) };
        return { v: undefined };
      }
    };
    const meta = { title: "", description: "", htmlAttrs: null, bodyAttrs: null, head: "", bodyEnd: "" };
    const head = evaluate("head").v;
    const bodyEnd = evaluate("bodyEnd").v;
    const html = evaluate("html").v;
    const body = evaluate("body").v;
    meta.head = head === undefined || head === null ? "" : text(head);
    meta.bodyEnd = bodyEnd === undefined || bodyEnd === null ? "" : text(bodyEnd);
    meta.htmlAttrs = attrs(html);
    meta.bodyAttrs = attrs(body);
    const m = evaluate("metadata").v;
    if (isObject(m)) {
      if ("title" in m && m.title !== undefined) {
        const t = m.title;
        if (Object.prototype.toString.call(t) === "[object Object]" && Object.getPrototypeOf(t) === Object.prototype) {
          meta.title = t.default === undefined ? "" : text(t.default);
        } else {
          meta.title = text(t);
        }
      }
      if ("description" in m && m.description !== undefined) meta.description = text(m.description);
    }
    if (failed) return { error: failed };
    result.pages.push({ locale: text(locale), meta });
  }
  return result;
};
)JS";

// Must match the mark in kReader character for character and occur there once. If find missed it,
// replace would throw for a position past the end.
constexpr const char* kConfigMark = "/*@config@*/";

}  // namespace

// The order is the precedence: with both a .ts and a .js file present, the .ts one is used and the
// other is not looked at.
const std::vector<std::string>& configFileNames() {
  static const std::vector<std::string> names{"quendor.config.ts",  "quendor.config.js", "quendor.config.mjs",
                                              "quendor.config.cjs", "sorvel.config.ts",  "sorvel.config.js"};
  return names;
}

std::string configReaderScript(const std::string& compiled) {
  std::string s = kReader;
  size_t at = s.find(kConfigMark);
  // The text lands inside a function body, so it has to be plain script that sets exports; an
  // import or export statement there is a syntax error. Such an error stops the whole script from
  // parsing, so it comes back as a failure of the runner and not through the reader's own catch.
  s.replace(at, std::string(kConfigMark).size(), compiled + "\n");
  return s;
}

base::Result<SiteConfig> readConfigResult(const std::string& name, const boost::json::value& result) {
  SiteConfig cfg;
  if (!result.is_object()) return i18n::Errorf("%s: 读配置的结果不对", "%s: the configuration gave no result", name);
  const auto& obj = result.get_object();
  // Looked at first, because a failed read carries nothing else. The member is empty when the file
  // itself threw, giving "quendor.config.ts: Error: x"; a throwing head gives "quendor.config.ts:
  // head: Error: x". The reader evaluates all five members of a locale before it reports, so if
  // several throw, the last one is named.
  if (const auto* err = base::json::ObjectAt(obj, "error")) {
    std::string member = base::json::StringAt(*err, "member");
    std::string message = base::json::StringAt(*err, "message");
    if (member.empty()) return base::Errorf("%s: %s", name, message);
    return base::Errorf("%s: %s: %s", name, member, message);
  }
  // The file ran but has no object as its default export; that counts as a configuration with
  // nothing set, not as an error.
  if (obj.contains("none")) return cfg;
  if (const auto* imports = base::json::ObjectAt(obj, "importMap"))
    for (const auto& kv : *imports)
      if (kv.value().is_string()) cfg.ImportMap[std::string(kv.key())] = std::string(kv.value().get_string());
  // The reader passes i18n on as written, without turning its values into text as it does for
  // importMap. A value of the wrong type therefore shows up here, as a binding error.
  if (const auto* i = obj.if_contains("i18n"); i && !i->is_null()) {
    if (base::Status st = base::json::Bind(*i, cfg.I18n); !st.ok())
      return base::Errorf("%s: i18n: %w", name, st.error());
  }
  // Removes whatever a new SiteConfig starts with, so that the map holds just the locales of this
  // result.
  cfg.pages.clear();
  if (const auto* pages = obj.if_contains("pages"); pages && pages->is_array()) {
    for (const auto& p : pages->get_array()) {
      if (!p.is_object()) continue;
      PageMeta meta;
      if (const auto* m = p.get_object().if_contains("meta"))
        if (base::Status st = base::json::Bind(*m, meta); !st.ok()) return base::Errorf("%s: %w", name, st.error());
      // A project without locales gives one page under the empty key. If a locale is listed twice,
      // the later page replaces the earlier.
      cfg.pages[base::json::StringAt(p.get_object(), "locale")] = std::move(meta);
    }
  }
  // Keeps at least one entry in the map when the result had no usable page.
  if (cfg.pages.empty()) cfg.pages[""] = PageMeta{};
  return cfg;
}

base::Result<SiteConfig> loadConfig(const base::Context& ctx, const std::string& dir, const ConfigCompiler& compile,
                                    const ConfigRunner& run) {
  std::string name, source;
  for (const auto& n : configFileNames()) {
    const std::filesystem::path file = std::filesystem::path(dir) / n;
    // A configuration that a link leads to outside the project is not read.
    base::Result<std::string> real = base::ResolveInside(dir, file);
    // A refusal ends the search with an error instead of trying the next name, so a link out of
    // the project is reported and not silently replaced by another file. Other failures, such as a
    // missing file, move on to the next name.
    if (!real.ok() && base::Is(real.error(), base::Kind::kRefused))
      return i18n::KindErrorf(base::Kind::kRefused, "%s 指到了项目目录外面", "%s points outside the project", n);
    base::Result<std::string> text = real.ok() ? base::ReadFile(*real) : real.error();
    if (text.ok()) {
      name = n;
      source = std::move(*text);
      break;
    }
  }
  // Tests the name and not the source, so an empty configuration file still counts as found and is
  // compiled. Having no file at all is normal and gives the defaults.
  if (name.empty()) return SiteConfig{};
  base::Result<std::string> script = compile(ctx, name, source, base::HasSuffix(name, ".ts"));
  // A compiler failure is passed on as its message text, while a runner failure below is handed
  // over as the error itself.
  if (!script.ok()) return base::Errorf("%s: %s", name, script.error().Message());
  base::Result<boost::json::value> result = run(ctx, configReaderScript(*script));
  if (!result.ok()) return base::Errorf("%s: %w", name, result.error());
  return readConfigResult(name, *result);
}

}  // namespace pelmar::localsite::siteconf
