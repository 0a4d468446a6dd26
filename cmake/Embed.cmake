# cmake -DDIR=<folder> -DOUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -DROOT=</path/> -P Embed.cmake
#
# Writes a C++ source whose function FUNCTION() returns a webServer::Site of every file in DIR,
# each file's bytes as an array, so the program carries them and needs no files at run time.
file(GLOB files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(types_html "text/html; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_svg "image/svg+xml")
set(types_png "image/png")

set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS files)
  if(IS_DIRECTORY ${DIR}/${name})
    continue()
  endif()
  string(REGEX MATCH "[^.]*$" ext "${name}")
  if(NOT DEFINED types_${ext})
    message(FATAL_ERROR "Embed.cmake: no content type for ${DIR}/${name}")
  endif()
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # 24 bytes a line, each as 0xNN; a trailing 0 keeps an empty file's array legal.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char f${i}[] = {\n${bytes}0};\n")
  string(APPEND entries "        {\"${name}\", \"${types_${ext}}\", {reinterpret_cast<const char*>(f${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Written by cmake/Embed.cmake from the files of ${DIR}; edit those, not this.
#include \"center/common/webServer/site.h\"

namespace ${NAMESPACE} {
namespace {
${arrays}}  // namespace

webServer::Site ${FUNCTION}() {
    return {\"${ROOT}\", {
${entries}    }};
}

}  // namespace ${NAMESPACE}
")
# Rewritten only when it changes, so an unchanged console compiles nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
