// For tests: the texts a package shows the user, listed once with their
// Chinese and English forms, so that one test binary checks either language
// (it runs under HOXEL_LANG=en and HOXEL_LANG=zh). A test names a text by its
// English form and compares with ShownIn(table, en).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "hoxel/i18n/i18n.h"

namespace hoxel::i18n {

struct ShownText {
  std::string_view en, zh;
};

// The form of a listed text in the language this process speaks; a text
// missing from the table fails the test.
template <size_t N>
std::string ShownIn(const ShownText (&table)[N], std::string_view en) {
  for (const ShownText& t : table)
    if (t.en == en) return std::string(T(t.zh, t.en));
  ADD_FAILURE() << "not a listed text: " << en;
  return std::string(en);
}

}  // namespace hoxel::i18n
