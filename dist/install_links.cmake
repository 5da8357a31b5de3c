# Run by `cmake --install` (and CPack) with the prefix of that install:
# puts the settings file's template under <sysconfdir>/korvella unless one
# is there, and links <prefix>/lib/korvella/korvella.conf and korvella.accdb
# to <sysconfdir>/korvella/korvella.conf and
# <localstatedir>/lib/korvella/korvella.accdb, where the installer, which
# looks in its own folder, finds them. <sysconfdir> and <localstatedir>
# follow GNUInstallDirs for this prefix: /etc and /var for /usr (and /),
# /etc/opt/NAME and /var/opt/NAME for /opt/NAME, <prefix>/etc and
# <prefix>/var otherwise (an absolute CMAKE_INSTALL_SYSCONFDIR or
# CMAKE_INSTALL_LOCALSTATEDIR given at configure time wins). The links are
# relative, so a DESTDIR tree holds what they point to; the Debian package
# makes those that leave /usr absolute, as Debian's policy asks
# (package_links.cmake).
#
# A file (not a link) already at a link's place is data of the earlier
# layout: the install stops and says where it belongs rather than replace it.

function(korvella_system_dir out dir)
  string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
  if(IS_ABSOLUTE "${dir}")
    set(result "${dir}")
  elseif(prefix STREQUAL "" OR prefix STREQUAL "/usr")
    set(result "/${dir}")
  elseif(prefix MATCHES "^/opt/(.+)$")
    set(result "/${dir}/opt/${CMAKE_MATCH_1}")
  else()
    set(result "${prefix}/${dir}")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

korvella_system_dir(sysconfdir "${KORVELLA_SYSCONFDIR}")
korvella_system_dir(localstatedir "${KORVELLA_LOCALSTATEDIR}")
set(app "${CMAKE_INSTALL_PREFIX}/${KORVELLA_APP_DIR}")
set(settings "${sysconfdir}/korvella/korvella.conf")
set(database "${localstatedir}/lib/korvella/korvella.accdb")

if(EXISTS "$ENV{DESTDIR}${settings}")
  message(STATUS "Keeping: $ENV{DESTDIR}${settings}")
else()
  # file(INSTALL) puts DESTDIR in front of the destination itself.
  file(INSTALL "${KORVELLA_SETTINGS_TEMPLATE}"
       DESTINATION "${sysconfdir}/korvella"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

foreach(target IN ITEMS "${settings}" "${database}")
  get_filename_component(name "${target}" NAME)
  set(link "$ENV{DESTDIR}${app}/${name}")
  if(EXISTS "${link}" AND NOT IS_SYMLINK "${link}")
    message(FATAL_ERROR
      "${link} is a file of the earlier layout, where ${target} belongs now: "
      "move it there (keeping its owner and mode) and install again")
  endif()
  file(RELATIVE_PATH relative "${app}" "${target}")
  message(STATUS "Installing: ${link} -> ${relative}")
  file(CREATE_LINK "${relative}" "${link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
endforeach()
