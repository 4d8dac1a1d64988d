// The page-renderer seam: a project's live React pages as the service core
// serves them on the project's own origin.
//
// The core creates one renderer per open project when the project is
// attached and runs its Watch in a task of its own until the project is
// retired. Serving functions run on request threads; Notify may be called from
// any thread and never waits.
//
// The program gives the core a factory of renderers (localsite/null.h is
// this build's); localsite/fake.h is a renderer of set answers for tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"

namespace pelmar::localsite {

class Renderer {
 public:
  virtual ~Renderer() = default;
  // Offers the message to every open page event stream without waiting.
  virtual void Notify(const boost::json::value& msg) = 0;
  // Drops the module cache and build signature and rebuilds.
  virtual void Reset(const base::Context& ctx) = 0;
  // The page event stream (server-sent events) until the request ends.
  virtual void ServeEvents(http::ResponseWriter& w, http::Request& r) = 0;
  // True when it answered a request under "/_client/m/".
  virtual bool ServeModule(http::ResponseWriter& w, http::Request& r) = 0;
  // Renders the HTML page of a page request; an error when it cannot, of
  // kind kNotExist when the project has no such page (the site then answers
  // as for any path nothing serves).
  virtual base::Status ServePage(http::ResponseWriter& w, http::Request& r) = 0;
  // True when it served a file of the project's public folder.
  virtual bool ServePublic(http::ResponseWriter& w, http::Request& r) = 0;
  // The text with every compiled module position ("/_client/m/<file>?v=<v>:
  // <line>:<col>", origin included) of a servable module version replaced by
  // its source position; anything it cannot map stays as it was.
  virtual std::string Symbolicate(const std::string& text) = 0;
  // The interface-language hook.
  virtual void SetUILocale(std::function<std::string()> fn) = 0;
  // Builds, then follows the project folder until ctx ends.
  virtual void Watch(const base::Context& ctx) = 0;
};

struct Options {
  std::string Dir;      // the project folder
  std::string APIHost;  // the platform host, empty without a usable token
  std::string ProjectID;
  std::string SiteID;     // empty here
  std::string CacheDir;   // <data>/render
  std::string RenderCDN;  // the render_cdn setting
};

}  // namespace pelmar::localsite
