cmake_minimum_required(VERSION 3.25)
# cmake -DROOT=<pkg/termhost> -DTABLE="folder=lower,lower|folder=..." -DSTAMP=<file>
#       [-DPKG=<package, termhost unless given>] -P check_layers.cmake
#
# Fails when a file in one folder of a layered package (the terminal host, the desktop
# host, the screen agent) includes a header of a folder that is not its own and not
# listed as a lower layer for it (tests included), or of a folder that is not in the
# table at all. The pure folders below must not include a window-system or desktop
# toolkit header (X11, XCB, GTK, GDK, GLib, AT-SPI), so their code stays testable without
# a display. Writes STAMP when every include is in order.
if(NOT PKG)
  set(PKG termhost)
endif()
string(REPLACE "|" ";" entries "${TABLE}")
set(known "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^([a-z0-9_]+)=(.*)$" _ "${entry}")
  set(folder ${CMAKE_MATCH_1})
  string(REPLACE "," ";" lower "${CMAKE_MATCH_2}")
  set(allowed_${folder} ${folder} ${lower})
  list(APPEND known ${folder})
endforeach()

# Pure folders, per package.
set(pure_deskagent core)
set(pure_headers "X11/|xcb/|gtk/|gdk/|glib|gio/|atspi/|at-spi")

set(errors "")
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.cpp)
foreach(rel IN LISTS files)
  string(REGEX MATCH "^([a-z0-9_]+)/" _ "${rel}")
  set(folder ${CMAKE_MATCH_1})
  if(NOT folder)
    string(APPEND errors "  ${rel}: pkg/${PKG} files belong in a folder\n")
    continue()
  endif()
  if(NOT folder IN_LIST known)
    string(APPEND errors "  ${rel}: folder '${folder}' has no layer entry in pkg/${PKG}/CMakeLists.txt\n")
    continue()
  endif()
  if(folder IN_LIST pure_${PKG})
    file(STRINGS ${ROOT}/${rel} platform_includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${pure_headers})")
    foreach(line IN LISTS platform_includes)
      string(APPEND errors "  ${rel}: '${line}': pkg/${PKG}/${folder} does no input or output\n")
    endforeach()
  endif()
  file(STRINGS ${ROOT}/${rel} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"pkg/${PKG}/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "\"pkg/${PKG}/([^\"]*)\"" _ "${line}")
    set(target ${CMAKE_MATCH_1})
    string(REGEX MATCH "^([a-z0-9_]+)/" _ "${target}")
    set(to ${CMAKE_MATCH_1})
    if(NOT to OR NOT to IN_LIST allowed_${folder})
      string(APPEND errors "  ${rel}: includes pkg/${PKG}/${target}, which is not below '${folder}'\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "Layering violations in pkg/${PKG}:\n${errors}")
endif()
file(WRITE ${STAMP} "ok\n")
