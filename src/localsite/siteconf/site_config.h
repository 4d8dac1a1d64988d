// The project's site configuration (quendor.config.ts and its other names):
// extra import-map entries, the site's locales and per-page head data. The
// file is compiled to a CommonJS script and run once in a fresh engine, with
// the engine's time and memory limits; nothing is cached between calls.
//
// loadConfig is safe from any thread; each call has its own engine job.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "localsite/siteconf/render_config.h"

namespace pelmar::localfn::js {
class Engine;
}

namespace pelmar::localsite::siteconf {

struct I18nConfig {
  std::string defaultLocale;
  std::vector<std::string> locales;
  std::optional<bool> localeDetection;  // absent: on
  std::string routingDefaultLocale;

  bool enabled() const { return !locales.empty(); }
  // defaultLocale when set, else the first locale, else empty.
  std::string defaultLocaleOrFirst() const {
    return !defaultLocale.empty() ? defaultLocale : (locales.empty() ? "" : locales[0]);
  }
  bool detection() const { return localeDetection.value_or(true); }
};
constexpr auto JSONMembers(const I18nConfig*) {
  using namespace pelmar::base::json;
  return Members(Member("defaultLocale", &I18nConfig::defaultLocale, kOmitEmpty),
                 Member("locales", &I18nConfig::locales, kNullEmpty),
                 Member("localeDetection", &I18nConfig::localeDetection, kOmitEmpty),
                 Member("routingDefaultLocale", &I18nConfig::routingDefaultLocale, kOmitEmpty));
}

struct PageMeta {
  std::string Title, Description;
  std::optional<std::map<std::string, std::string>> HTMLAttrs, BodyAttrs;  // absent when not given
  std::string Head, BodyEnd;                                               // markup
  bool operator==(const PageMeta&) const = default;
};
constexpr auto JSONMembers(const PageMeta*) {
  using namespace pelmar::base::json;
  return Members(Member("title", &PageMeta::Title), Member("description", &PageMeta::Description),
                 Member("htmlAttrs", &PageMeta::HTMLAttrs), Member("bodyAttrs", &PageMeta::BodyAttrs),
                 Member("head", &PageMeta::Head), Member("bodyEnd", &PageMeta::BodyEnd));
}

struct SiteConfig {
  siteconf::ImportMap ImportMap;  // empty unless the export has importMap.imports
  I18nConfig I18n;
  // One entry per configured locale, or the single key "" without locales.
  std::map<std::string, PageMeta> pages{{"", PageMeta{}}};
};

// The file names tried, in order, in the project folder.
const std::vector<std::string>& configFileNames();

// Compiles the file's text into a CommonJS script (ES2020, no bundling, the
// file name as the source name); on failure the error's text is the
// transform's first error.
using ConfigCompiler = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& name,
                                                               const std::string& source, bool typescript)>;
// Runs a script in a fresh engine and answers the plain result of its export
// siteConfig called without arguments; a thrown error, a run that does not
// finish in time or uses too much memory is the error.
using ConfigRunner =
    std::function<base::Result<boost::json::value>(const base::Context& ctx, const std::string& script)>;

// Reads the site configuration of the project folder. A missing file is no
// error (the configuration with only "" in pages). Failures name the file:
// "<file>: <first compile error>", "<file>: <engine error>", "<file>: i18n:
// <why>", "<file>: <member>: <engine error>".
base::Result<SiteConfig> loadConfig(const base::Context& ctx, const std::string& dir, const ConfigCompiler& compile,
                                    const ConfigRunner& run);

// Compiles with the bundler, stopped after `limit`.
ConfigCompiler esbuildConfigCompiler(std::chrono::seconds limit = std::chrono::seconds(30));

// Runs the reader script as one job of the engine, stopped after `limit`, so
// that a configuration that never finishes fails instead of holding the build.
ConfigRunner engineConfigRunner(std::shared_ptr<localfn::js::Engine> engine,
                                std::chrono::milliseconds limit = std::chrono::seconds(5));

// The script loadConfig runs for a compiled configuration (exposed for tests).
std::string configReaderScript(const std::string& compiled);
// Reads the reader script's result into a configuration (exposed for tests).
base::Result<SiteConfig> readConfigResult(const std::string& name, const boost::json::value& result);

}  // namespace pelmar::localsite::siteconf
