// Views into a request's head, for the checks that run on every request of a
// server deployment and would otherwise copy each field they read. A view is
// valid while the request (or the header) it looks into lives unchanged.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace pelmar::http {

// The first value of the field, empty when absent (as Header::Get).
std::string_view FieldView(const base::Header& h, std::string_view name);
// The value of the named cookie, as Request::Cookie gives it.
std::string_view CookieView(const Request& r, std::string_view name);
// The path as CleanPath gives it: p itself when it is clean already, else the
// cleaned path, kept in storage.
std::string_view CleanPathView(std::string_view p, std::string& storage);

}  // namespace pelmar::http
