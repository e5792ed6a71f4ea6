# What `cmake --install` puts where: the executables, the systemd unit and its socket units, the
# configuration example as /etc/cardbot/config.yml, the manual pages and the package's documentation. With the
# prefix /usr and DESTDIR pointing at an empty folder this makes the Debian package's tree
# (scripts/package); the maintainer scripts and control files stay in packaging/deb.
include(GNUInstallDirs)

set(CARDBOT_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")

install(TARGETS cardbot cardbot-send-webhook RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (--strip) also drops the compilers' version notes, which nothing reads.
foreach(program IN ITEMS cardbot cardbot-send-webhook)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
                      \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endforeach()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/cardbot-deploy DESTINATION ${CMAKE_INSTALL_BINDIR})

# The configuration holds the database password and the channel secret: not for everyone.
install(FILES ${PROJECT_SOURCE_DIR}/config.example.yml
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/cardbot RENAME config.yml
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

# The unit as contrib/ has it, without the steps of a hand install, running the installed
# executable.
set(unit_source ${PROJECT_SOURCE_DIR}/contrib/cardbot.service)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unit_source})
file(READ ${unit_source} unit)
string(FIND "${unit}" "[Unit]" unit_start)
string(SUBSTRING "${unit}" ${unit_start} -1 unit)
string(REPLACE "/usr/local/bin/cardbot" "${CMAKE_INSTALL_FULL_BINDIR}/cardbot" unit "${unit}")
string(REGEX REPLACE "(\nDescription=[^\n]*)"
       "\\1\nDocumentation=man:cardbot(1) man:cardbot-deploy(1)" unit "${unit}")
file(WRITE ${PROJECT_BINARY_DIR}/cardbot.service
     "# systemd unit for cardbot; configuration in ${CMAKE_INSTALL_FULL_SYSCONFDIR}/cardbot.\n"
     "# Deploy the schema with cardbot-deploy (see its manual page).\n${unit}")
install(FILES ${PROJECT_BINARY_DIR}/cardbot.service DESTINATION ${CARDBOT_SYSTEMD_UNIT_DIR})
# The socket units, which hold the ports across a restart when enabled; the unit serves alone
# without them.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/cardbot.socket
              ${PROJECT_SOURCE_DIR}/contrib/cardbot-monitor.socket
        DESTINATION ${CARDBOT_SYSTEMD_UNIT_DIR})
# The access log's folder, which systemd opens the unit's standard output in, and its rotation.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/cardbot)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/cardbot.logrotate
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME cardbot)

# Manual pages and the changelog, compressed as Debian wants them (gzip -9n: no name, no time,
# so the same sources give the same bytes). The changelog's date is the last commit's.
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit_time)
  set(commit_time 0)
endif()
execute_process(COMMAND date -R -u -d @${commit_time} OUTPUT_VARIABLE CARDBOT_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)

set(compressed "")
foreach(source IN ITEMS packaging/man/cardbot.1 packaging/man/cardbot-deploy.1
                        packaging/man/cardbot-send-webhook.1 ${PROJECT_BINARY_DIR}/doc/changelog)
  get_filename_component(source ${source} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  get_filename_component(name ${source} NAME)
  set(output ${PROJECT_BINARY_DIR}/doc/${name}.gz)
  add_custom_command(OUTPUT ${output} COMMAND ${GZIP} -9n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  list(APPEND compressed ${output})
endforeach()
add_custom_target(cardbot_docs ALL DEPENDS ${compressed})
list(FILTER compressed INCLUDE REGEX "\\.1\\.gz$")
install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/deb/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
