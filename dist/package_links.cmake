# CPack runs this on the Debian package's tree before packing it: a link
# from one top-level folder into another (/usr/lib/korvella/korvella.conf to
# /etc/korvella/korvella.conf) is made absolute, as Debian's policy asks;
# the rest stay relative.
file(GLOB_RECURSE links LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(link IN LISTS links)
  if(NOT IS_SYMLINK "${link}")
    continue()
  endif()
  file(READ_SYMLINK "${link}" target)
  if(IS_ABSOLUTE "${target}")
    continue()
  endif()
  file(RELATIVE_PATH inside "${CPACK_TEMPORARY_DIRECTORY}" "${link}")
  get_filename_component(folder "/${inside}" DIRECTORY)
  get_filename_component(absolute "${folder}/${target}" ABSOLUTE)
  string(REGEX MATCH "^/[^/]+" link_top "/${inside}")
  string(REGEX MATCH "^/[^/]+" target_top "${absolute}")
  if(NOT link_top STREQUAL target_top)
    file(REMOVE "${link}")
    file(CREATE_LINK "${absolute}" "${link}" SYMBOLIC)
  endif()
endforeach()
