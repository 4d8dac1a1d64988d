# Writes the bytes of INPUT as a C++ array kModelCatalog with its size
# kModelCatalogSize into OUTPUT (GCC 12 has no #embed).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "#include <cstddef>\nextern const unsigned char kModelCatalog[];\nextern const size_t kModelCatalogSize;\nconst unsigned char kModelCatalog[] = {\n${bytes}0x00};\nconst size_t kModelCatalogSize = ${size};\n")
