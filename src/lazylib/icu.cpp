// ICU's functions that this program calls (the Unicode rules of account
// names), each going on to ICU's own once libicuuc is loaded. ICU's headers
// give every function its versioned name (u_charType_72); the definitions
// and the names looked up here are those.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "lazylib/lazylib.h"
#include "lazylib/shim.h"

// X(return type, name, parameters, arguments, answer when ICU cannot be loaded)
#define PELMAR_ICU_FUNCTIONS(X)                                                                                       \
  X(UBool, u_isUWhiteSpace, (UChar32 c), (c), false)                                                                  \
  X(int8_t, u_charType, (UChar32 c), (c), U_CONTROL_CHAR)                                                             \
  X(UChar32, utf8_nextCharSafeBody, (const uint8_t* s, int32_t* pi, int32_t length, UChar32 c, UBool strict),         \
    (s, pi, length, c, strict), U_SENTINEL)                                                                           \
  X(UChar*, u_strFromUTF8,                                                                                            \
    (UChar * dest, int32_t destCapacity, int32_t * pDestLength, const char* src, int32_t srcLength, UErrorCode* err), \
    (dest, destCapacity, pDestLength, src, srcLength, err), (*err = U_MISSING_RESOURCE_ERROR, nullptr))               \
  X(char*, u_strToUTF8,                                                                                               \
    (char* dest, int32_t destCapacity, int32_t* pDestLength, const UChar* src, int32_t srcLength, UErrorCode* err),   \
    (dest, destCapacity, pDestLength, src, srcLength, err), (*err = U_MISSING_RESOURCE_ERROR, nullptr))               \
  X(int32_t, u_strFoldCase,                                                                                           \
    (UChar * dest, int32_t destCapacity, const UChar* src, int32_t srcLength, uint32_t options, UErrorCode* err),     \
    (dest, destCapacity, src, srcLength, options, err), (*err = U_MISSING_RESOURCE_ERROR, 0))

// The symbol's name as the headers spell it, version suffix included.
#define PELMAR_ICU_NAME(name) #name
#define PELMAR_ICU_SYMBOL(ret, name, params, args, fallback) \
  {PELMAR_ICU_NAME(name), reinterpret_cast<void**>(&api.name)},

namespace pelmar::lazylib {

namespace {

struct Api {
  PELMAR_ICU_FUNCTIONS(PELMAR_LAZYLIB_SLOT)
};
Api api;

base::Status load() {
  const Symbol symbols[] = {PELMAR_ICU_FUNCTIONS(PELMAR_ICU_SYMBOL)};
  return Open("libicuuc.so." U_ICU_VERSION_SHORT, symbols);
}

}  // namespace

const base::Status& Icu() {
  static const base::Status loaded = load();
  return loaded;
}

namespace {
const base::Status& loaded() { return Icu(); }
}  // namespace

}  // namespace pelmar::lazylib

using pelmar::lazylib::api;

extern "C" {

PELMAR_ICU_FUNCTIONS(PELMAR_LAZYLIB_DEFINE)

}  // extern "C"
