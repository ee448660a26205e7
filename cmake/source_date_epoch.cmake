# The time every build of a commit writes where a time must be written (the package's file and
# summary times, the signing time): SOURCE_DATE_EPOCH from the environment, else the time of the
# last commit of the checkout in `source_dir`. ./dev exports the same, so that a user may set it.
function(kestrela_source_date_epoch out source_dir)
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(epoch STREQUAL "")
    execute_process(COMMAND git -C "${source_dir}" log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds ('${epoch}'), and ${source_dir} "
      "is no git checkout to take the last commit's time from: set SOURCE_DATE_EPOCH")
  endif()
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()
