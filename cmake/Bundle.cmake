# The build tree lays out the same folder that `cmake --install` produces, so the built
# programs run in place:
#   bundle/bin/Vellumo, bundle/bin/vudazuva
#   bundle/share/vellumo/       the application's resource folder (Info.json, node, app/)
#   bundle/share/vudazuva/      the analysis tool's resource folder (models/)
set(VELLUMO_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundle)
set(VELLUMO_BUNDLE_BIN ${VELLUMO_BUNDLE_DIR}/bin)
set(VELLUMO_RESOURCES ${VELLUMO_BUNDLE_DIR}/share/vellumo)
set(VUDAZUVA_RESOURCES ${VELLUMO_BUNDLE_DIR}/share/vudazuva)
file(MAKE_DIRECTORY ${VELLUMO_BUNDLE_BIN} ${VELLUMO_RESOURCES} ${VUDAZUVA_RESOURCES})

# Programs of the bundle land in bundle/bin.
function(vellumo_bundle_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELLUMO_BUNDLE_BIN})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# The information file, with the one version string of the whole product.
file(CONFIGURE OUTPUT ${VELLUMO_RESOURCES}/Info.json @ONLY CONTENT [[{
  "CFBundleName": "Vellumo",
  "CFBundleIdentifier": "org.vellumo.Vellumo",
  "CFBundleShortVersionString": "@PROJECT_VERSION@"
}
]])
install(FILES ${VELLUMO_RESOURCES}/Info.json DESTINATION ${CMAKE_INSTALL_DATADIR}/vellumo)

# The web application's runtime: linked in the build tree, copied by `cmake --install`
# (component node_copy). The Debian package takes the nodejs package's program instead: it
# installs component node_link, a link to VELLUMO_PACKAGE_NODE (cmake/DebianPackage.cmake).
find_program(NODE_EXECUTABLE node REQUIRED)
get_filename_component(NODE_REAL ${NODE_EXECUTABLE} REALPATH)
file(CREATE_LINK ${NODE_REAL} ${VELLUMO_RESOURCES}/node SYMBOLIC)
install(PROGRAMS ${NODE_REAL} DESTINATION ${CMAKE_INSTALL_DATADIR}/vellumo RENAME node
        COMPONENT node_copy)
set(VELLUMO_PACKAGE_NODE /usr/bin/node CACHE FILEPATH
    "The Node.js program that share/vellumo/node links to in the Debian package")
install(CODE "
  set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/vellumo\")
  file(MAKE_DIRECTORY \"\${_dir}\")
  file(CREATE_LINK \"${VELLUMO_PACKAGE_NODE}\" \"\${_dir}/node\" SYMBOLIC)
  message(STATUS \"Linking: \${_dir}/node -> ${VELLUMO_PACKAGE_NODE}\")"
  COMPONENT node_link EXCLUDE_FROM_ALL)
