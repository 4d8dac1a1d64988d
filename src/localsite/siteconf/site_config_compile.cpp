/*
 * Turns the text of a site configuration into a CommonJS script by handing it to esbuild, under a
 * time limit laid over the caller's context.
 */
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "localfn/esbuild/esbuild.h"
#include "localsite/siteconf/site_config.h"

namespace pelmar::localsite::siteconf {

ConfigCompiler esbuildConfigCompiler(std::chrono::seconds limit) {
  return [limit](const base::Context& ctx, const std::string& name, const std::string& source,
                 bool typescript) -> base::Result<std::string> {
    std::vector<std::string> args{typescript ? "--loader=ts" : "--loader=js", "--format=cjs", "--target=es2020",
                                  "--sourcefile=" + name};
    std::error_code ec;
    const std::string dir = std::filesystem::temp_directory_path(ec).string();
    base::Context limited = base::Context::WithTimeout(ctx, limit);
    PELMAR_ASSIGN(localfn::esbuild::Output out, localfn::esbuild::Run(limited, args, dir, source));
    // The first error's text says more than the plain failure below, which covers a run that is
    // not ok yet lists no errors.
    if (!out.errors.empty()) return base::Invalid(out.errors.front().text);
    if (!out.ok) return base::Other("esbuild failed");
    return out.out;
  };
}

}  // namespace pelmar::localsite::siteconf
