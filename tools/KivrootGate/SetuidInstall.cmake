# The separate programs that need root for one narrow task are installed set-user-ID root and
# runnable only by root and the service group: mode 4750, owner root, group KIV_SERVICE_GROUP.
# `cmake --install` run as root sets this; chown comes first because it clears the set-user-ID
# bit.
include_guard(GLOBAL)
include(GNUInstallDirs)
set(KIV_SERVICE_GROUP kivserve CACHE STRING
    "Group of the service user; its members may run the set-user-ID programs")

function(kiv_install_setuid target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(CODE "
    set(file \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_BINDIR}/$<TARGET_FILE_NAME:${target}>\")
    execute_process(COMMAND chown root:${KIV_SERVICE_GROUP} \${file} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"cannot give \${file} to root:${KIV_SERVICE_GROUP}\")
    endif()
    execute_process(COMMAND chmod 4750 \${file} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"cannot make \${file} set-user-ID\")
    endif()
  ")
endfunction()
