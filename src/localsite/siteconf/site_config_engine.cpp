/*
 * Runs the compiled configuration script as one engine job and turns the way the job ended into
 * either a plain value or an error. Each call builds its own job, while the engine is shared by
 * all copies of the runner.
 */
#include "base/format.h"
#include "i18n/i18n.h"
#include "localfn/js/engine.h"
#include "localsite/siteconf/site_config.h"

namespace pelmar::localsite::siteconf {

ConfigRunner engineConfigRunner(std::shared_ptr<localfn::js::Engine> engine, std::chrono::milliseconds limit) {
  // The captured shared pointer keeps the engine alive for as long as the runner exists.
  return [engine, limit](const base::Context& ctx, const std::string& script) -> base::Result<boost::json::value> {
    using End = localfn::js::Outcome::End;
    localfn::js::Job job;
    job.script = script;
    job.globals = true;  // console, btoa, atob
    job.call = "siteConfig";
    job.ctx = "return {};";
    job.watchdog = limit;
    // The host answers nothing: a configuration has no host members.
    auto noHost = [](const base::Context&, const std::string& method,
                     const localfn::js::Value&) -> base::Result<localfn::js::Value> {
      return base::Unsupported(method);
    };
    // A failure of Evaluate itself returns here; how the script ended is told by out.end.
    PELMAR_ASSIGN(localfn::js::Outcome out, engine->Evaluate(ctx, job, noHost, nullptr));
    switch (out.end) {
      case End::kDone:
        return out.value;
      case End::kWatchdog:
        return i18n::KindErrorf(base::Kind::kTimeout, "站点配置 %v 内没跑完",
                                "the site configuration didn't finish within %v", base::DurationText(limit));
      case End::kMemory:
        return i18n::KindErrorf(base::Kind::kTooLarge, "站点配置用的内存超出了上限",
                                "the site configuration used more memory than allowed");
      // The caller's own context error is passed on when there is one, otherwise a stopped job
      // counts as canceled.
      case End::kStopped:
        return ctx.Err().ok() ? base::Canceled() : ctx.Err().error();
      case End::kCrashed:
        return i18n::Errorf("运行站点配置的引擎停了：%s", "the engine running the site configuration stopped: %s",
                            out.message);
      default:
        return base::Other(out.message.empty() ? "the site configuration gave no result" : out.message);
    }
  };
}

}  // namespace pelmar::localsite::siteconf
