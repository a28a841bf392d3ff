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
