cmake_minimum_required(VERSION 3.25)
# cmake -DROOT=<source dir> [-DSTAMP=<file>] -P check_threads.cmake
#
# Fails when code in pkg/ or cmd/ detaches a thread (std::thread::detach, pthread_detach
# or a detached-state attribute). Every thread of the daemon is owned and joined: a
# detached one escapes ThreadSanitizer's "thread leak" report and, when it outlives its
# owner, uses freed memory. Writes STAMP when no file has more detaches than the list
# below allows.
#
# Sites that still detach, each with the count allowed in its file. They are to be
# handed to a task group that joins them; the list only shrinks.
set(allowed
  # The deadline timer: one thread for the life of the process, in a never-destroyed
  # object; it never finishes, so it leaves no finished thread behind.
  "pkg/base/context.cpp=1"
  # A relay session's record dropped without the connector's join.
  "pkg/termhost/relay/connector_sessions.cpp=1"
)

set(errors "")
file(GLOB_RECURSE files RELATIVE ${ROOT}
     ${ROOT}/pkg/*.h ${ROOT}/pkg/*.cpp ${ROOT}/cmd/*.h ${ROOT}/cmd/*.cpp)
foreach(rel IN LISTS files)
  file(STRINGS ${ROOT}/${rel} lines REGEX "detach|DETACHED")
  set(count 0)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" code "${line}")
    if(code MATCHES "(\\.|->)detach\\([ \t]*\\)|pthread_detach|PTHREAD_CREATE_DETACHED")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count EQUAL 0)
    continue()
  endif()
  set(limit 0)
  foreach(entry IN LISTS allowed)
    if(entry MATCHES "^(.*)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL rel)
      set(limit ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(count GREATER limit)
    string(APPEND errors "  ${rel}: ${count} detached thread(s), ${limit} allowed\n")
  endif()
endforeach()

if(errors)
  message(FATAL_ERROR "Threads must be owned and joined (std::jthread, or a member "
                      "joined by its owner), never detached:\n${errors}")
endif()
if(STAMP)
  file(WRITE ${STAMP} "ok\n")
endif()
