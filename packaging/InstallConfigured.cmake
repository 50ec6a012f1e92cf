# Runs inside `cmake --install`: writes the files that name installed paths, with the prefix
# in force now. KIV_DIRS holds NAME=dir pairs (relative dirs are below the prefix); each
# becomes @KIV_NAME@ with its absolute path in the templates.
foreach(pair IN LISTS KIV_DIRS)
  string(REGEX MATCH "^([A-Z]+)=(.*)$" ignored "${pair}")
  set(dir "${CMAKE_MATCH_2}")
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(KIV_${CMAKE_MATCH_1} "${dir}")
endforeach()

function(kiv_install_configured template dir name)
  set(target "$ENV{DESTDIR}${dir}/${name}")
  message(STATUS "Installing: ${target}")
  configure_file("${KIV_CONFIGURE_SOURCE_DIR}/${template}" "${target}" @ONLY)
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # The manifest lists the final paths, without DESTDIR, as CMake's own install steps do.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dir}/${name}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

kiv_install_configured(kivserver.service.in "${KIV_UNIT}" kivserver.service)
kiv_install_configured(config.example.in "${KIV_DOC}" config.example)
