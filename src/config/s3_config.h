// The object-storage settings of the service, kept in config.json as the "s3"
// member of the "storage" record. Header-only, so that the storage backends can
// take them and the configuration round-trip them with no cycle between the two.
//
// A plain value; copy freely.
#pragma once

#include <string>

#include "base/json_members.h"

namespace pelmar::config {

struct S3Config {
  std::string Endpoint;    // endpoint: http:// or https://, a host, an optional port
  std::string Region;      // region: signing region; empty means "us-east-1"
  std::string Bucket;      // bucket
  std::string Prefix;      // prefix, left out when empty: key prefix shared by all projects
  std::string AccessKey;   // access_key
  std::string SecretKey;   // secret_key, left out when empty; never shown back by the API
  bool PathStyle = false;  // path_style, left out when false
};

// The stored form, keys in the order above. Reading matches member names
// without regard to letter case, ignores unknown members, and null leaves a
// field as it is.
constexpr auto JSONMembers(const S3Config*) {
  using namespace base::json;
  return Members(Member("endpoint", &S3Config::Endpoint), Member("region", &S3Config::Region),
                 Member("bucket", &S3Config::Bucket), Member("prefix", &S3Config::Prefix, kOmitEmpty),
                 Member("access_key", &S3Config::AccessKey), Member("secret_key", &S3Config::SecretKey, kOmitEmpty),
                 Member("path_style", &S3Config::PathStyle, kOmitEmpty));
}

}  // namespace pelmar::config
