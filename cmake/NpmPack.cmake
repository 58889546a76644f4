# orbel_npm_pack(TARGET VARIABLE): packs the npm package in the calling folder with
# "npm pack" into ${CMAKE_BINARY_DIR}/js/<name>-<version>.tgz, sets VARIABLE (a cache
# entry) to that path, and installs the tarball into PREFIX/share/orbel, from where apps
# install it with "npm install PREFIX/share/orbel/<name>-<version>.tgz". A tarball is
# copied into the app's node_modules like any registry package; a folder install would be
# a symlink, from which bundlers do not find the package's own dependencies.
find_program(NPM_EXE npm REQUIRED)

function(orbel_npm_pack target variable)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/package.json manifest)
  string(JSON name GET ${manifest} name)
  string(JSON version GET ${manifest} version)
  # npm names the tarball of @scope/name "scope-name-version.tgz".
  string(REGEX REPLACE "^@" "" tarball_name ${name})
  string(REPLACE "/" "-" tarball_name ${tarball_name})
  set(tarball ${CMAKE_BINARY_DIR}/js/${tarball_name}-${version}.tgz)
  set(${variable} ${tarball} CACHE INTERNAL "the packed ${name}")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.js
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cjs ${CMAKE_CURRENT_SOURCE_DIR}/*.mjs
       ${CMAKE_CURRENT_SOURCE_DIR}/*.d.ts ${CMAKE_CURRENT_SOURCE_DIR}/*.md
       ${CMAKE_CURRENT_SOURCE_DIR}/package.json)
  add_custom_command(
    OUTPUT ${tarball}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/js
    COMMAND ${NPM_EXE} pack ${CMAKE_CURRENT_SOURCE_DIR} --pack-destination ${CMAKE_BINARY_DIR}/js
            --silent --no-audit --no-fund
    DEPENDS ${files}
    COMMENT "npm pack ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${tarball})
  install(FILES ${tarball} DESTINATION ${CMAKE_INSTALL_DATADIR}/orbel)
endfunction()
