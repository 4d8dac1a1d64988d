// The object-storage settings of the service, kept in config.json as the "s3"
// member of the "storage" record. Header-only, so that the storage backends can
// take them and the configuration round-trip them with no cycle between the two.
//
// A plain value; copy freely.
#pragma once

#include <string>

#include <boost/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace pelmar::config {

struct S3Config {
  std::string Endpoint;   // endpoint: http:// or https://, a host, an optional port
  std::string Region;     // region: signing region; empty means "us-east-1"
  std::string Bucket;     // bucket
  std::string Prefix;     // prefix, left out when empty: key prefix shared by all projects
  std::string AccessKey;  // access_key
  std::string SecretKey;  // secret_key, left out when empty; never shown back by the API
  bool PathStyle = false; // path_style, left out when false
};

// The stored form, keys in the order above.
inline boost::json::value ToJSON(const S3Config& c) {
  boost::json::object o;
  o["endpoint"] = c.Endpoint;
  o["region"] = c.Region;
  o["bucket"] = c.Bucket;
  if (!c.Prefix.empty()) o["prefix"] = c.Prefix;
  o["access_key"] = c.AccessKey;
  if (!c.SecretKey.empty()) o["secret_key"] = c.SecretKey;
  if (c.PathStyle) o["path_style"] = true;
  return o;
}

// Decodes over `out`: member names matched without regard to letter case,
// unknown members ignored, null leaves a field as it is.
inline base::Status FromJSON(const boost::json::value& v, S3Config& out) {
  namespace bjson = base::json;
  if (v.is_null()) return {};
  if (!v.is_object()) return bjson::detail::TypeError("s3", "object", v);
  const auto& o = v.get_object();
  struct Field {
    const char* key;
    std::string* text;
  } texts[] = {{"endpoint", &out.Endpoint},    {"region", &out.Region},
               {"bucket", &out.Bucket},        {"prefix", &out.Prefix},
               {"access_key", &out.AccessKey}, {"secret_key", &out.SecretKey}};
  for (const auto& f : texts)
    if (const auto* m = bjson::FindFold(o, f.key)) PELMAR_TRY(bjson::Bind(*m, *f.text, f.key));
  if (const auto* m = bjson::FindFold(o, "path_style")) PELMAR_TRY(bjson::Bind(*m, out.PathStyle, "path_style"));
  return {};
}

}  // namespace pelmar::config
