// The pieces each library's file of this package builds from its list of
// functions, X(return type, name, parameters, arguments, answer when the
// library cannot be loaded): a slot per function in its Api record, the
// symbols Open fills, and the definitions under the functions' own names.
// A file that uses them defines, in pelmar::lazylib, `Api api` and `loaded()`
// (its library's Curl, Postgres or Archive).
#pragma once

#define PELMAR_LAZYLIB_SLOT(ret, name, params, args, fallback) ret(*name) params = nullptr;
#define PELMAR_LAZYLIB_SYMBOL(ret, name, params, args, fallback) {#name, reinterpret_cast<void**>(&api.name)},
#define PELMAR_LAZYLIB_DEFINE(ret, name, params, args, fallback) \
  ret name params {                                              \
    if (!pelmar::lazylib::loaded().ok()) return fallback;        \
    return pelmar::lazylib::api.name args;                       \
  }
