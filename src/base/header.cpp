/*
 * Keeps header fields as one flat list of name and value pairs and answers lookups by scanning it
 * without regard to case. Fields that share a name stay separate entries, so a name can have
 * several values, and an added field goes to the end under the spelling its name already has.
 * Replacing and deleting act on all entries of a name at once.
 */
#include "base/header.h"

#include <algorithm>
#include <unordered_map>

#include "base/format.h"

namespace pelmar::base {

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

void Header::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The first entry keeps its place and spelling and takes the new value; later ones of the same
  // name are dropped below. Setting a to 9 in a=1, b=2, A=3 leaves a=9, b=2.
  first->second = std::string(value);
  size_t keep = static_cast<size_t>(first - fields_.begin());
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i != keep && EqualFold(fields_[i].first, name)) continue;
    out.push_back(std::move(fields_[i]));
  }
  fields_ = std::move(out);
}

void Header::Add(std::string_view name, std::string_view value) {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) {
      // Copied before the append, which may reallocate the list and leave f dangling.
      std::string spelling = f.first;
      fields_.emplace_back(std::move(spelling), std::string(value));
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

void Header::AddAll(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  if (fields_.size() + fields.size() <= 32) {
    // Few fields (the usual request): searching them costs less than an index.
    for (const auto& [k, v] : fields) Add(k, v);
    return;
  }
  // The first spelling of each name, by its lower-case form.
  std::unordered_map<std::string, std::string> spelling;
  for (const auto& f : fields_) spelling.try_emplace(ToLower(f.first), f.first);
  fields_.reserve(fields_.size() + fields.size());
  for (const auto& [k, v] : fields) {
    // try_emplace leaves an existing entry alone, so X-Id followed by x-id stores both as X-Id.
    auto it = spelling.try_emplace(ToLower(k), k).first;
    fields_.emplace_back(it->second, std::string(v));
  }
}

}  // namespace pelmar::base
