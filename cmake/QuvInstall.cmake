# Install layout of the agent: program under /opt, configuration under /etc,
# systemd unit. The configuration file is installed only when none exists, so a
# reinstall never overwrites what quvsetup or an administrator wrote.
set(QUV_CONF_DIR etc/zq_agent/vornask_quvagent)

install(DIRECTORY DESTINATION ${QUV_CONF_DIR}/scripts
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(FILES conf/quvagent.conf DESTINATION ${QUV_CONF_DIR} RENAME quvagent.conf.template
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(CODE "
  set(_conf \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUV_CONF_DIR}/quvagent.conf\")
  if(NOT EXISTS \"\${_conf}\")
    message(STATUS \"Installing: \${_conf}\")
    file(COPY_FILE \"${CMAKE_SOURCE_DIR}/conf/quvagent.conf\" \"\${_conf}\")
    file(CHMOD \"\${_conf}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  else()
    message(STATUS \"Keeping: \${_conf}\")
  endif()
")
install(FILES conf/quvagent.service DESTINATION lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The link key file, readable by root only; the programs hold no key of their own.
# Like the configuration it is kept when present: a site that changed its key on
# agent and server must not get the standard one back on an upgrade. install(1)
# creates it 0600, so the key is never readable by others, not even briefly.
install(CODE "
  set(_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUV_CONF_DIR}/quvagent.key\")
  if(NOT EXISTS \"\${_key}\")
    message(STATUS \"Installing: \${_key}\")
    execute_process(COMMAND install -m 0600 \"${CMAKE_SOURCE_DIR}/conf/quvagent.key\" \"\${_key}\"
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"cannot install \${_key}\")
    endif()
  else()
    message(STATUS \"Keeping: \${_key}\")
  endif()
")

# The pass phrase of the base library's command-line cipher helpers, a setting like
# the link key: root-only, kept when present.
install(CODE "
  set(_pass \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUV_CONF_DIR}/quvagent_cipher.pass\")
  if(NOT EXISTS \"\${_pass}\")
    message(STATUS \"Installing: \${_pass}\")
    execute_process(COMMAND install -m 0600 \"${CMAKE_SOURCE_DIR}/conf/quvagent_cipher.pass\" \"\${_pass}\"
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"cannot install \${_pass}\")
    endif()
  else()
    message(STATUS \"Keeping: \${_pass}\")
  endif()
")
