// Starts and drives fake_s3.py (beside this file) for tests and benchmarks:
// a child python3 process serving on 127.0.0.1 and a free port, stopped when
// this object goes away (its standard input closes).
#pragma once

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/io.h"
#include "platform/process.h"

namespace pelmar::workfs::testing {

class FakeS3 {
 public:
  // script: the path of fake_s3.py; buckets: the buckets it knows.
  FakeS3(const std::string& script, const std::string& access, const std::string& secret,
         const std::vector<std::string>& buckets, long long discardOver = 64ll << 20) {
    platform::Command cmd(
        "python3", {script, "--access", access, "--secret", secret, "--discard-over", std::to_string(discardOver)});
    for (const auto& b : buckets) {
      cmd.args.push_back("--bucket");
      cmd.args.push_back(b);
    }
    cmd.in = platform::Stdio::kPipe;
    cmd.out = platform::Stdio::kPipe;
    cmd.err = platform::Stdio::kInherit;
    auto p = platform::RealLauncher().Start(cmd);
    if (!p.ok()) throw std::runtime_error("cannot start python3: " + p.error().Message());
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (true) {
      auto n = base::ReadSome(proc_->Stdout().get(), &c, 1);
      if (!n.ok() || *n == 0 || c == '\n') break;
      line.push_back(c);
    }
    proc_->Stdout().reset();
    if (line.empty()) throw std::runtime_error("fake S3 did not start");
    port_ = std::stoi(line);
  }
  ~FakeS3() {
    // The closed standard input tells it to leave; a hang is cut short.
    proc_->Stdin().reset();
    if (!proc_->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5))).ok())
      (void)proc_->KillTree(std::chrono::milliseconds(100));
  }
  FakeS3(const FakeS3&) = delete;
  FakeS3& operator=(const FakeS3&) = delete;

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request log, one object per request.
  std::vector<boost::json::object> Log() {
    std::vector<boost::json::object> out;
    std::string text = control("GET", "log", "");
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      if (nl > at) out.push_back(boost::json::parse(text.substr(at, nl - at)).as_object());
      at = nl + 1;
    }
    return out;
  }
  // Clears the log and pending faults.
  void Reset() { control("POST", "reset", "{}"); }
  // The next matching requests get a canned answer; see fake_s3.py.
  void Fault(const boost::json::object& f) { control("POST", "fault", boost::json::serialize(f)); }
  // Listing pages of at most n keys, whatever the client asks for.
  void MaxPage(int n) { control("POST", "config", boost::json::serialize(boost::json::object{{"max_page", n}})); }
  // Places an object with any ETag.
  void Put(const std::string& bucket, const std::string& key, const std::string& body, const std::string& etag = "") {
    control(
        "POST", "object",
        boost::json::serialize(boost::json::object{{"bucket", bucket}, {"key", key}, {"body", body}, {"etag", etag}}));
  }

  // A plain request to any address (presigned URLs); returns the status and
  // fills *body.
  static long Fetch(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                    const std::string& data, std::string* body = nullptr) {
    CURL* e = curl_easy_init();
    std::string got;
    curl_slist* h = nullptr;
    for (const auto& x : headers) h = curl_slist_append(h, x.c_str());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "PUT" || method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
    }
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
    long status = 0;
    if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
    if (body) *body = got;
    return status;
  }

 private:
  std::string control(const std::string& method, const std::string& op, const std::string& data) {
    std::string body;
    long st = Fetch(method, Endpoint() + "/_fake/" + op, {"Content-Type: application/json"}, data, &body);
    if (st != 200) throw std::runtime_error("fake S3 control " + op + " failed");
    return body;
  }

  std::unique_ptr<platform::Process> proc_;
  int port_ = 0;
};

// The MD5 of a text in hexadecimal: the entity tag the store gives a simple upload.
inline std::string md5Hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  static const char* x = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) out += {x[d[i] >> 4], x[d[i] & 15]};
  return out;
}

}  // namespace pelmar::workfs::testing
