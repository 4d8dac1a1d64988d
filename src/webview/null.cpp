/*
 * A library for programs without a web view: Run fails without calling any hook, and MessageBox
 * writes one line, "title: text", to file descriptor 2 and returns without waiting.
 */
#include "webview/null.h"

#include <unistd.h>

#include "base/io.h"

namespace pelmar::webview {

namespace {

class nullLibrary : public Library {
 public:
  base::Result<End> Run(const Options&) override { return base::Unsupported("这个版本没有网页视图"); }
  void MessageBox(const std::string& title, const std::string& text) override {
    std::string line = title + ": " + text + "\n";
    (void)base::WriteAllErrno(2, line.data(), line.size());  // nowhere left to report to
  }
};

}  // namespace

std::unique_ptr<Library> NewNullLibrary() { return std::make_unique<nullLibrary>(); }

}  // namespace pelmar::webview
