# orbel_npm_pack(TARGET VARIABLE): packs the npm package of the calling folder into a tarball
# in the build tree's js/ folder (its path in the cache variable VARIABLE), built by the
# target TARGET and installed to share/orbel. Apps install it with
# "npm install PREFIX/share/orbel/NAME-VERSION.tgz": a tarball is copied into the app's
# node_modules like any registry package; a folder install would be a symlink, from which
# webpack does not find the package's own dependencies.
find_program(NPM_EXE npm REQUIRED)
function(orbel_npm_pack target variable)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/package.json manifest)
  string(JSON name GET ${manifest} name)
  string(JSON version GET ${manifest} version)
  string(REGEX REPLACE "^@[^/]+/" "" bare ${name})
  string(REGEX REPLACE "^@([^/]+)/.*" "\\1-" scope ${name})
  if(scope STREQUAL name)
    set(scope "")
  endif()
  set(tarball ${CMAKE_BINARY_DIR}/js/${scope}${bare}-${version}.tgz)
  set(${variable} ${tarball} CACHE INTERNAL "the packed ${name}")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.js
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
