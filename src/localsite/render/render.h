// The page renderer of one open project: it keeps a current build of the
// project's pages (site configuration, import map, messages, page CSS, route
// table, every source file compiled as its own module under a versioned
// address), remakes it when the files change, serves its modules and its HTML
// shell, and tells open pages how to follow each new build over their event
// stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "localsite/renderer.h"
#include "localsite/siteconf/site_config.h"

namespace pelmar::localsite::render {

// Loads the site configuration of a project folder.
using SiteLoader = std::function<base::Result<siteconf::SiteConfig>(const base::Context&, const std::string& dir)>;

struct RenderOptions {
  Options base;
  SiteLoader loadSite;  // empty: a NewSiteLoader of the renderer's own
  // The watcher polls the folder at this interval where the kernel's change
  // notices cannot be had; with them it polls on each notice, and every 2 s
  // (or this interval when longer) for what they miss.
  std::chrono::milliseconds poll{250};
  // The clock of the watcher's polls and of its waits between them (a test's
  // ManualClock); null: the system clock. Not owned.
  base::Clock* clock = nullptr;
};

// One poll of the watcher, exposed for its timing rules.
class Poller {
 public:
  virtual ~Poller() = default;
  // Runs one tick at `now`; true when it built or reset.
  virtual bool poll(const base::Context& ctx, std::chrono::steady_clock::time_point now) = 0;
  // The current build's id, empty before the first build.
  virtual std::string buildID() = 0;
  // Builds made so far.
  virtual int builds() = 0;
};

std::shared_ptr<Renderer> NewRenderer(RenderOptions opts);

// The site configuration loader of this program: the configuration file
// compiled by esbuild and run in a function-engine worker. The engine is made
// when the first configuration file runs, shared by every copy of the loader,
// and ends with the last of them; the program's composition makes one loader
// and hands it to every renderer. Any thread.
SiteLoader NewSiteLoader();
// The same renderer seen through its poller (tests).
Poller* pollerOf(Renderer& r);

// The runtime script and its version (12 hex digits).
const std::string& runtimeScript();
const std::string& runtimeVersion();

// SHA-256 over the texts, each followed by a zero byte; the first 12 hex digits.
std::string shortHash(const std::vector<std::string>& texts);

// JSON with object keys sorted and <, >, &, U+2028, U+2029 escaped.
std::string mustJSON(const boost::json::value& v);

}  // namespace pelmar::localsite::render
