# The Debian package: `cpack -G DEB` in the build folder (or `cmake --build build --target
# package`) makes vellumo_<version>_<arch>.deb, installed with `apt install ./vellumo_*.deb`.
# It holds what `cmake --install --prefix /usr` holds, except that share/vellumo/node is a link
# to the nodejs package's program instead of a copy of the build machine's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellumo)
set(CPACK_PACKAGE_VENDOR Vellumo)
set(VELLUMO_PACKAGE_MAINTAINER "Vellumo packaging <packaging@vellumo.invalid>" CACHE STRING
    "The Debian package's Maintainer field (the default is a placeholder address)")
set(CPACK_PACKAGE_CONTACT "${VELLUMO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Photo albums on the desktop")
set(CPACK_PACKAGE_DESCRIPTION "Vellumo shows photo albums in a window of its own, kept by a local web
application that runs on Node.js, and opens photos, sequence files (.vlseq)
and vellumo: links. It comes with vudazuva, a command-line tool that
analyses images.")
# Installed with DESTDIR and the prefix /usr, so that what the install writes with its prefix
# (the entry's Exec, the service's ExecStart) names /usr/bin, not CPack's staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The web application's own floor ("engines" in webapp/package.json, ">=20"). Debian 12's
# nodejs is 18: a fresh machine needs a newer nodejs package first (see the README).
file(READ ${PROJECT_SOURCE_DIR}/webapp/package.json _webapp_package)
string(JSON _node_floor GET "${_webapp_package}" engines node)
if(NOT _node_floor MATCHES "^>=([0-9.]+)$")
  message(FATAL_ERROR "webapp/package.json: engines.node is \"${_node_floor}\", not \">=version\"")
endif()
set(VELLUMO_PACKAGE_NODE_MIN ${CMAKE_MATCH_1})
# Beyond the shared libraries: the runtime the link points at, the lsof Vellumo runs by
# absolute path to find a stale server, and the two packages whose dpkg triggers register the
# .desktop entry (/usr/share/applications) and the sequence type (/usr/share/mime/packages).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs (>= ${VELLUMO_PACKAGE_NODE_MIN}), lsof, desktop-file-utils, shared-mime-info")
# The thumbnailer reads WebP and AVIF through these GDK-Pixbuf loaders; without them those
# photos get no thumbnail (noted in the thumbnail cache's fail/ folder), the rest works.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, webp-pixbuf-loader, libavif-gdk-pixbuf")

# Every component of the install except the copied runtime, plus the link in its place.
get_cmake_property(_components COMPONENTS)
list(REMOVE_ITEM _components node_copy)
list(APPEND _components node_link)
list(REMOVE_DUPLICATES _components)
set(CPACK_INSTALL_CMAKE_PROJECTS)
foreach(_component IN LISTS _components)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${_component};/")
endforeach()

set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebInstalledSize.cmake)

include(CPack)
