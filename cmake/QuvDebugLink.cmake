# Stripped programs with their debug information beside the system's: with
# "cmake --install --strip" (what scripts/install runs) a program is installed
# stripped, and its debug information goes to /usr/lib/debug followed by the
# program's own installed path and ".debug", where gdb and the other debuggers
# find it through the .gnu_debuglink the program then carries. A plain install
# (the tests', into their private roots) keeps the program as built.
function(quv_install_debug_link target destination)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(_quv_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
      set(_quv_bin \"\${_quv_root}/${destination}/$<TARGET_FILE_NAME:${target}>\")
      set(_quv_dbg_dir \"\${_quv_root}/usr/lib/debug/${destination}\")
      set(_quv_dbg \"\${_quv_dbg_dir}/$<TARGET_FILE_NAME:${target}>.debug\")
      message(STATUS \"Installing: \${_quv_dbg}\")
      file(MAKE_DIRECTORY \"\${_quv_dbg_dir}\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"$<TARGET_FILE:${target}>\" \"\${_quv_dbg}\"
                      RESULT_VARIABLE _quv_rc)
      if(_quv_rc EQUAL 0)
        file(CHMOD \"\${_quv_dbg}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --add-gnu-debuglink=\${_quv_dbg} \"\${_quv_bin}\"
                        RESULT_VARIABLE _quv_rc)
      endif()
      if(NOT _quv_rc EQUAL 0)
        message(FATAL_ERROR \"cannot keep the debug information of \${_quv_bin} in \${_quv_dbg}\")
      endif()
    endif()
  ")
endfunction()
