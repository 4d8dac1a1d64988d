// The built-in window icon, src/desktop/icon.png, in the program's read-only
// data. (The build passes the file's path and its digest, so that a changed
// image makes a new object also through a compiler cache.)
#include <string_view>

#include "desktop/edition.h"

__asm__(
    ".pushsection .rodata,\"a\"\n"
    ".balign 16\n"
    "pelmar_desktop_icon_b:\n"
    ".incbin \"" PELMAR_ICON_FILE
    "\"\n"
    "pelmar_desktop_icon_e:\n"
    ".byte 0\n"
    ".globl pelmar_desktop_icon_b\n"
    ".globl pelmar_desktop_icon_e\n"
    ".popsection\n");
extern "C" const char pelmar_desktop_icon_b[], pelmar_desktop_icon_e[];

namespace pelmar::desktop {

std::string_view BuiltInIcon() {
  static_assert(sizeof(PELMAR_ICON_SUM) > 1, "the icon's digest");
  return {pelmar_desktop_icon_b, static_cast<size_t>(pelmar_desktop_icon_e - pelmar_desktop_icon_b)};
}

}  // namespace pelmar::desktop
