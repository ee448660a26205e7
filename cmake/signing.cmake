# Authenticode signing of what ships, with Debian's osslsigncode, when a certificate is given:
#   KESTRELA_SIGN_PFX            a PKCS#12 file holding the code-signing key and its certificate
#   KESTRELA_SIGN_PASSWORD_FILE  a file holding the PKCS#12 file's password (its first line)
#   KESTRELA_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamping server. Without one the
#                                signing time is SOURCE_DATE_EPOCH, so that a signed build is the
#                                same bytes every time too.
# Nothing is signed when KESTRELA_SIGN_PFX is not set. The password only ever travels in its file.
#
# Included by the build scripts for its functions; run as a script, it signs every PE file under a
# folder in place, all of them or none:
#   cmake -DDIRECTORY=... -DSOURCE_DIR=... -P signing.cmake
include("${CMAKE_CURRENT_LIST_DIR}/source_date_epoch.cmake")

# Whether a certificate was given; a half-given one (no password file, unreadable files) is an error.
function(kestrela_signing_requested out)
  if("$ENV{KESTRELA_SIGN_PFX}" STREQUAL "")
    if(NOT "$ENV{KESTRELA_SIGN_PASSWORD_FILE}" STREQUAL "")
      message(FATAL_ERROR "signing: KESTRELA_SIGN_PASSWORD_FILE is set but KESTRELA_SIGN_PFX is not")
    endif()
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  foreach(name KESTRELA_SIGN_PFX KESTRELA_SIGN_PASSWORD_FILE)
    if("$ENV{${name}}" STREQUAL "")
      message(FATAL_ERROR "signing: KESTRELA_SIGN_PFX is set but ${name} is not")
    endif()
    if(NOT EXISTS "$ENV{${name}}" OR IS_DIRECTORY "$ENV{${name}}")
      message(FATAL_ERROR "signing: ${name} names no readable file: $ENV{${name}}")
    endif()
  endforeach()
  find_program(KESTRELA_OSSLSIGNCODE osslsigncode)
  if(NOT KESTRELA_OSSLSIGNCODE)
    message(FATAL_ERROR "signing: osslsigncode (Debian package osslsigncode) is needed to sign")
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# Signs `input` (a PE file or a Windows Installer package) into `output`, or sets `error` to why
# it could not (and leaves no `output`). The reason is said in our own words: osslsigncode's text
# differs between versions (2.5 prints its errors on stdout, 2.9 on stderr), and may be empty.
function(kestrela_sign_file input output error)
  set(${error} "" PARENT_SCOPE)
  if(NOT "$ENV{KESTRELA_SIGN_TIMESTAMP_URL}" STREQUAL "")
    set(when -ts "$ENV{KESTRELA_SIGN_TIMESTAMP_URL}")
  elseif(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(${error} "SOURCE_DATE_EPOCH, the signing time, is not a number of seconds (./dev sets it)" PARENT_SCOPE)
    return()
  else()
    set(when -time "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  file(REMOVE "${output}")
  # Both streams into one variable, in the order written.
  execute_process(
    COMMAND "${KESTRELA_OSSLSIGNCODE}" sign
      -pkcs12 "$ENV{KESTRELA_SIGN_PFX}" -readpass "$ENV{KESTRELA_SIGN_PASSWORD_FILE}"
      -h sha256 ${when} -in "${input}" -out "${output}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE said
    ERROR_VARIABLE said)
  if(result EQUAL 0 AND EXISTS "${output}")
    return()
  endif()
  file(REMOVE "${output}")
  if(result MATCHES "^[0-9]+$")
    set(ended "exited with code ${result}")
  else()
    set(ended "ended: ${result}")  # a signal, or it could not be started
  endif()
  if(result EQUAL 0)
    string(APPEND ended " but wrote no signed file")
  endif()
  # Should osslsigncode ever echo the password, it goes no further than here.
  file(READ "$ENV{KESTRELA_SIGN_PASSWORD_FILE}" password)
  string(REGEX MATCH "^[^\r\n]*" password "${password}")
  if(NOT password STREQUAL "")
    string(REPLACE "${password}" "(the password)" said "${said}")
  endif()
  string(STRIP "${said}" said)
  if(said STREQUAL "")
    set(said "nothing")
  else()
    string(REPLACE "\n" "\n  " said "${said}")
    set(said "\n  ${said}")  # indented: CMake prints it as it is
  endif()
  string(CONCAT message "could not sign ${input}: osslsigncode ${ended}. The usual reasons: the "
    "password in KESTRELA_SIGN_PASSWORD_FILE is not the password of $ENV{KESTRELA_SIGN_PFX}, or that "
    "file holds no key and certificate to sign with. osslsigncode said: ${said}")
  set(${error} "${message}" PARENT_SCOPE)
endfunction()

# Whether `path` is a PE file, by its "MZ" header.
function(kestrela_is_pe_file out path)
  file(READ "${path}" magic LIMIT 2 HEX)
  if(magic STREQUAL "4d5a")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Every PE file under `directory`, sorted.
function(kestrela_pe_files out directory)
  file(GLOB_RECURSE candidates "${directory}/*")
  list(SORT candidates)
  set(pe_files "")
  foreach(candidate IN LISTS candidates)
    kestrela_is_pe_file(pe "${candidate}")
    if(pe)
      list(APPEND pe_files "${candidate}")
    endif()
  endforeach()
  set(${out} "${pe_files}" PARENT_SCOPE)
endfunction()

# Signs every PE file under `directory` in place. Each is signed into a copy first and the copies
# replace the files only once all are signed, so a failure leaves every file unsigned.
function(kestrela_sign_directory directory)
  kestrela_pe_files(pe_files "${directory}")
  set(signed "")
  foreach(pe_file IN LISTS pe_files)
    kestrela_sign_file("${pe_file}" "${pe_file}.signed" error)
    if(error)
      if(signed)
        file(REMOVE ${signed})
      endif()
      message(FATAL_ERROR "signing: ${error}")
    endif()
    list(APPEND signed "${pe_file}.signed")
  endforeach()
  foreach(pe_file IN LISTS pe_files)
    file(RENAME "${pe_file}.signed" "${pe_file}")
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT IS_DIRECTORY "${DIRECTORY}")
    message(FATAL_ERROR "signing.cmake: DIRECTORY names no folder: ${DIRECTORY}")
  endif()
  kestrela_signing_requested(requested)
  if(requested)
    kestrela_source_date_epoch(epoch "${SOURCE_DIR}")
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    kestrela_sign_directory("${DIRECTORY}")
  endif()
endif()
