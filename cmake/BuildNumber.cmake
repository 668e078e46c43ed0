# The build number: ten digits YYMMDDHHMM in UTC, so one commit has one build number however
# often it is rebuilt (the built-in server merge runs once per build number).
#   - SOURCE_DATE_EPOCH when set (reproducible builds),
#   - else the last commit's time (git log -1 --format=%ct),
#   - else, without git or outside a repository, the time of the build.
# Also runs as a script: cmake -DSOURCE_DIR=<checkout> -P BuildNumber.cmake prints the number.

function(morrowdesk_build_number out_var source_dir)
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(epoch STREQUAL "")
    find_package(Git QUIET)
    if(GIT_FOUND)
      execute_process(
        COMMAND ${GIT_EXECUTABLE} -C ${source_dir} log -1 --format=%ct
        OUTPUT_VARIABLE commit_time
        RESULT_VARIABLE git_result
        ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(git_result EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
        set(epoch "${commit_time}")
      endif()
    endif()
  endif()
  if(epoch STREQUAL "")
    string(TIMESTAMP number "%y%m%d%H%M" UTC)
  else()
    # string(TIMESTAMP) reads SOURCE_DATE_EPOCH from the environment.
    set(saved "$ENV{SOURCE_DATE_EPOCH}")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
    string(TIMESTAMP number "%y%m%d%H%M" UTC)
    # Unset, not empty, when it was not set: clang refuses an empty SOURCE_DATE_EPOCH.
    if(saved STREQUAL "")
      unset(ENV{SOURCE_DATE_EPOCH})
    else()
      set(ENV{SOURCE_DATE_EPOCH} "${saved}")
    endif()
  endif()
  set(${out_var} "${number}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  morrowdesk_build_number(number "${SOURCE_DIR}")
  message("${number}")
endif()
