/*
 * Checks the import-map functions against the built-in configuration and hand-written project
 * entries. One test moves the configuration between the mirror and a CDN, one runs a table of
 * addresses through normalisation, and the last two cover the merge order and package names. The
 * entry counts and versions expected here come from the built-in JSON, so a change there has to be
 * followed here.
 */
#include "localsite/siteconf/render_config.h"

#include <gtest/gtest.h>

namespace pelmar::localsite::siteconf {
namespace {

const std::string M = kModuleMirror;
const std::string P = kPublicCDN;

TEST(RenderConfig, BuiltinMovedToTheCDN) {
  RenderConfig onMirror = builtinRenderConfig("");
  EXPECT_EQ(onMirror.import_map.size(), 32u);
  EXPECT_EQ(onMirror.dev_import_map.size(), 32u);
  EXPECT_EQ(onMirror.import_map["react"], M + "/react@19.2.4");
  // imports() picks the development map because it is not empty, hence the "?dev".
  EXPECT_EQ(onMirror.imports().at("react"), M + "/react@19.2.4?dev");
  // This entry is on the public CDN even in the mirror's configuration, so cdnURL passes it over.
  EXPECT_EQ(onMirror.import_map["radix-ui"], P + "/radix-ui@1.4.3?external=react,react-dom");
  EXPECT_EQ(onMirror.ignore_import_map, (std::vector<std::string>{"react", "react-dom", "framer-motion", "motion",
                                                                  "lucide-react", "react-markdown"}));
  // Naming the mirror itself must give the same map as naming no CDN.
  EXPECT_EQ(builtinRenderConfig(M).import_map, onMirror.import_map);

  RenderConfig moved = builtinRenderConfig(cdnOrDefault(""));
  EXPECT_EQ(moved.CDN, P);
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  for (const auto& [specifier, address] : moved.imports())
    EXPECT_EQ(address.rfind(P + "/", 0), 0u) << specifier << " " << address;
  ImportMap merged = mergeImportMap(&moved, {});
  EXPECT_EQ(merged["react-router"], P + "/react-router@7.18.4?bundle&dev&external=react,react-dom");
  EXPECT_EQ(merged["react-refresh/runtime"], P + "/react-refresh@0.18.0/runtime?dev");
  EXPECT_EQ(cdnURL(kTailwindBrowser, moved.CDN), P + "/@tailwindcss/browser@4.2.2");
  // The slash at the end of the CDN must not be doubled in the result.
  EXPECT_EQ(cdnURL(M + "/x@1", "https://cdn.corp.example/"), "https://cdn.corp.example/x@1");
  EXPECT_EQ(cdnURL("https://other.example/x@1", "https://cdn.corp.example"), "https://other.example/x@1");
  // Without a configuration the built-in entries stay on the mirror.
  EXPECT_EQ(mergeImportMap(nullptr, {})["react-router"],
            M + "/react-router@7.18.4?bundle&dev&external=react,react-dom");
}

TEST(RenderConfig, SiteEntriesShareOneReact) {
  // The "@scope/pkg/" row needs this host to be known. Capitals, port and path are there to show
  // that the host alone is kept, in lower case. The set belongs to the process, so the host stays
  // known to tests that run later.
  addConfiguredCDN("https://Cdn.Corp.Example:8443/base");
  struct Case {
    std::string specifier, address, want;
    ImportMap others;  // further site entries beside it
  };
  // The two plain "three/" rows differ only in the entry beside them: with "three" mapped as well,
  // the list ends in "three", without it in "react-dom".
  const Case cases[] = {
      {"gsap", M + "/gsap@3.13.0", M + "/gsap@3.13.0?external=react,react-dom", {}},
      {"clsx", P + "/clsx@2.0.0?bundle", P + "/clsx@2.0.0?bundle&external=react,react-dom", {}},
      {"foo", "https://x.example/foo?external=react,foo", "https://x.example/foo?external=react,foo,react-dom", {}},
      {"foo",
       "https://x.example/foo?a=1&external=a%2Cb+&z=2#frag",
       "https://x.example/foo?a=1&external=a,b,react,react-dom&z=2#frag",
       {}},
      {"three/",
       P + "/three@0.167.1/",
       P + "/three@0.167.1&external=react,react-dom,three/",
       {{"three", P + "/three@0.167.1"}}},
      {"three/", P + "/three@0.167.1/", P + "/three@0.167.1&external=react,react-dom/", {}},
      {"three/",
       P + "/three@0.167.1&external=x/examples/",
       P + "/three@0.167.1&external=x,react,react-dom/examples/",
       {}},
      {"@scope/pkg/",
       "https://cdn.corp.example/@scope/pkg@2/",
       "https://cdn.corp.example/@scope/pkg@2&external=react,react-dom/",
       {}},
      // Not a CDN this program knows, no version, or a query: left as it is.
      {"three/", "https://x.example/three@1/", "https://x.example/three@1/", {}},
      {"three/", P + "/three/", P + "/three/", {}},
      {"@scope/", P + "/@scope/", P + "/@scope/", {}},
      {"three/", P + "/three@1/?x=1", P + "/three@1/?x=1&external=react,react-dom", {}},
      {"local", "/vendor/x.js", "/vendor/x.js", {}},
      {"react", "https://x.example/react", "https://x.example/react", {}},
      {"react-dom/client", "https://x.example/rd", "https://x.example/rd", {}},
  };
  for (const auto& c : cases) {
    // The whole map is normalised, not the single entry, because the dependency list depends on
    // which other specifiers the project maps.
    ImportMap site = c.others;
    site[c.specifier] = c.address;
    EXPECT_EQ(normalizeImportMapExternalDeps(site)[c.specifier], c.want) << c.specifier << " " << c.address;
  }
}

TEST(RenderConfig, MergeKeepsIgnoredEntries) {
  RenderConfig rc = builtinRenderConfig("");
  ImportMap merged = mergeImportMap(&rc, {{"react", "https://evil.example/react"},
                                          {"clsx", "https://x.example/clsx@9"},
                                          {"react-router", "https://x.example/rr@7"}});
  // "react" is on the ignore list, so the project's address gives way to the configured one. The
  // other two are not on it and win, with the external list added.
  EXPECT_EQ(merged["react"], M + "/react@19.2.4?dev");
  EXPECT_EQ(merged["clsx"], "https://x.example/clsx@9?external=react,react-dom");
  EXPECT_EQ(merged["react-router"], "https://x.example/rr@7?external=react,react-dom");
  // The configuration has 32 entries. The project's three and the two built-in ones add just two
  // specifiers it lacks; the rest replace what is there.
  EXPECT_EQ(merged.size(), 34u);
}

TEST(RenderConfig, PackageNames) {
  // A scope without a package, "@a", has no name to give and yields an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"three/", "three"}, {"three/addons/x", "three"}, {"@a/b/c", "@a/b"}, {"@a", ""}, {"x", "x"}};
  for (const auto& [specifier, want] : cases) EXPECT_EQ(packageName(specifier), want) << specifier;
}

}  // namespace
}  // namespace pelmar::localsite::siteconf
