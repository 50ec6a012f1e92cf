# The separate programs that need root for one narrow task are installed set-user-ID root and
# runnable only by root and the service group: mode 4750, owner root, group KIV_SERVICE_GROUP.
# The path is worked out when `cmake --install` runs, from the prefix and DESTDIR given then.
# Only root can give a file to root: a staging install by another user (a package build) puts
# the programs there with their usual mode and says what is left to do, and so does an install
# whose service group does not exist yet (the sysusers rule makes it). chown comes first
# because it clears the set-user-ID bit.
include_guard(GLOBAL)
include(GNUInstallDirs)
set(KIV_SERVICE_GROUP kivserve CACHE STRING
    "Group of the service user; its members may run the set-user-ID programs")

function(kiv_install_setuid target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(CODE "
    set(dir \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    set(file \"\$ENV{DESTDIR}\${dir}/$<TARGET_FILE_NAME:${target}>\")
    set(todo \"chown root:${KIV_SERVICE_GROUP} \${file}; chmod 4750 \${file}\")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT uid STREQUAL \"0\")
      message(STATUS \"Not root: \${file} is installed without set-user-ID root; as root run: \${todo}\")
    else()
      execute_process(COMMAND chown root:${KIV_SERVICE_GROUP} \${file} RESULT_VARIABLE failed
                      ERROR_QUIET)
      if(failed)
        message(WARNING \"cannot give \${file} to root:${KIV_SERVICE_GROUP} (does the group exist? systemd-sysusers makes it); afterwards run: \${todo}\")
      else()
        execute_process(COMMAND chmod 4750 \${file})
      endif()
    endif()
  ")
endfunction()
