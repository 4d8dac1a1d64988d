// Test fixture of project setup: a data folder of its own whose platform
// regions are moved onto loopback (the main region is a fake platform, the
// other two are closed ports that refuse at once), English texts, and the
// template store's and the project store's clocks replaced by one manual
// clock. The template catalogue and the platform project list start empty.
//
// Needs a build with the test address override (brand::TestHooks) and the
// Node peers; check missing() with PELMAR_NEED_PART first.
#pragma once

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "base/clock.h"
#include "base/file.h"
#include "brand/brand.h"
#include "brand/endpoints.h"
#include "i18n/i18n.h"
#include "lumbra/host.h"
#include "lumbra/token.h"
#include "templates/templates.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/listener.h"
#include "testkit/temp_dir.h"

namespace pelmar::templates::testing {

namespace bj = boost::json;

// Why the fixture can't run here; empty when it can.
inline std::string platformMissing() {
  if (!brand::TestHooks()) return "this build has no test address override (PELMAR_TEST_HOOKS=OFF)";
  return testkit::NodePeersMissing();
}

class PlatformWorld {
 public:
  // useClock: the template store's clock (and, through setClock, others')
  // is the fixture's manual clock.
  PlatformWorld() {
    i18n::SetLocale([] { return std::string("en"); });
    bj::object endpoints{
        {"lumbra_regions", bj::array{bj::object{{"host", fake.url()}}, bj::object{{"host", "http://127.0.0.1:1"}},
                                     bj::object{{"host", "http://127.0.0.1:2"}}}}};
    data.Write("endpoints.json", bj::serialize(endpoints));
    env.Set("PELMAR_DIR", data.str());
    env.Set("PELMAR_EDITION", std::nullopt);
    env.Set("PELMAR_TEST_ENDPOINTS", data.str("endpoints.json"));
    env.Set("PELMAR_TEMPLATES_REPO", "http://127.0.0.1:1/templates.git");
    brand::ResetForTest();
    host = lumbra::normHost(fake.url());
    UseTemplatesClockForTest(&clock);
    resetTemplateCache();
  }
  ~PlatformWorld() {
    resetTemplateCache();
    setTemplateSources("", {});
    UseTemplatesClockForTest(nullptr);
    env.Set("PELMAR_TEST_ENDPOINTS", std::nullopt);
    brand::ResetForTest();
  }
  PlatformWorld(const PlatformWorld&) = delete;
  PlatformWorld& operator=(const PlatformWorld&) = delete;

  // Signs in on the fake with a personal token.
  void signIn() {
    fake.State({{"tokens", bj::array{bj::object{{"access", "pat"}}}}});
    (void)lumbra::StoreStaticToken(host, "pat");
  }

  // A platform template record of the fake's catalogue.
  static bj::object platformTemplate(const std::string& key, const std::string& project, const std::string& site,
                                     const std::string& nameEn) {
    return bj::object{
        {"key", key}, {"project_id", project}, {"site_id", site}, {"name_locales", bj::object{{"en", nameEn}}}};
  }
  // Publishes version 1 of site "<project>/<site>" with these files (path to
  // body) on the fake.
  void publish(const std::string& project, const std::string& site, const bj::object& files) {
    const std::string key = project + "/" + site;
    bj::array list;
    for (const auto& f : files) list.push_back(bj::object{{"path", "/" + std::string(f.key())}, {"body", f.value()}});
    fake.State({{"publish",
                 bj::object{{key, bj::object{{"current_version_id", 1},
                                             {"versions",
                                              bj::array{bj::object{{"id", 1}, {"version_no", 1}, {"tag", "v1"}}}}}}}},
                {"site_files", bj::object{{key + "/1", list}}}});
  }

  testkit::TempDir data{"setup-world"};
  testkit::NetEnv env;
  testkit::FakeLumbra fake{"127.0.0.2"};
  base::ManualClock clock;
  std::string host;  // the fake's normalised address: the main region and the default host
};

}  // namespace pelmar::templates::testing
