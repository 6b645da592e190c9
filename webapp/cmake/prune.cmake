# Removes from the bundle's copy of the web application every file whose source is gone.
# -DDIR=<resources>/app -DLIST=<file listing the sources, one relative path a line>
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${LIST} keep)
file(GLOB_RECURSE present RELATIVE ${DIR} ${DIR}/*)
foreach(rel IN LISTS present)
  if(NOT rel IN_LIST keep)
    file(REMOVE ${DIR}/${rel})
    message(STATUS "webapp: removed app/${rel}")
  endif()
endforeach()
