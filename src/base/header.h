// Header: the fields of an HTTP message head, with case-insensitive names,
// kept in the order they were added, each name keeping its first spelling.
// The one record of header fields for the serving side (http::Header) and the
// outbound client (httpc::Header) alike, so that neither depends on the other.
//
// A value type; not safe for concurrent changes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmar::base {

class Header {
 public:
  // The first value of the field, empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Adds fields as received, as Add would one by one, in time linear in their
  // number (a request head may carry thousands).
  void AddAll(const std::vector<std::pair<std::string_view, std::string_view>>& fields);
  // Makes room for n fields in all (an answer's usual few, say).
  void Reserve(size_t n) { fields_.reserve(n); }
  // Fields in the order they were added.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace pelmar::base
