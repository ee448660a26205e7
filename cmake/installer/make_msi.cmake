# Builds the installer of a bundle with wixl:
#   cmake -DSOURCE_DIR=... -DBUNDLE_DIR=... -DVERSION=x.y.z -DOUTPUT=.../kestrela-x.y.z-x64.msi -DWXS=.../source.wxs
#         -DACTIONS_DLL=... -DCLOSED_PROGRAM_PROPERTY=... -DICON=....ico -DPRODUCT_NAME=... -DPUBLISHER=... -DUPGRADE_CODE=...
#         -DWIXL=... -DMSIBUILD=... -DMSIINFO=... [-DREPLACE_OTHERS=ON] [-DSUMS=.../SHA256SUMS]
#         [-DOBJCOPY=... [-DBUNDLE_SYMBOLS_DIR=... -DSYMBOLS=.../symbols]] -P make_msi.cmake
# The WiX source lists every file of the bundle, one component each, and one component for each
# folder. Identifiers and component GUIDs are derived from the path in the bundle, so a component
# keeps its identity in every build of the same layout. REPLACE_OTHERS removes the other installers
# in OUTPUT's folder first. SUMS names a file to list the SHA-256 of the package, of every file of
# the bundle and of the symbol files in (paths relative to the file's parent folder's parent: the
# build folder). With OBJCOPY the custom actions' DLL goes into the package stripped (see
# symbols.cmake); SYMBOLS names a folder that then gets its symbols and those of the bundle, from
# BUNDLE_SYMBOLS_DIR.
#
# The package is the same bytes for the same bundle: the cabinet's file times and the summary's
# times are SOURCE_DATE_EPOCH (see source_date_epoch.cmake), and the package code, which
# wixl would draw at random, is derived from the package's content. When a certificate is given
# (see signing.cmake) the custom actions' DLL and the package are signed.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../signing.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../source_date_epoch.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../symbols.cmake")

foreach(name SOURCE_DIR BUNDLE_DIR VERSION OUTPUT WXS ACTIONS_DLL CLOSED_PROGRAM_PROPERTY ICON PRODUCT_NAME PUBLISHER UPGRADE_CODE WIXL
             MSIBUILD MSIINFO)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR "make_msi.cmake: ${name} is not set")
  endif()
endforeach()
if(NOT EXISTS "${BUNDLE_DIR}/kestrela.exe")
  message(FATAL_ERROR "make_msi.cmake: no kestrela.exe in ${BUNDLE_DIR}")
endif()
kestrela_source_date_epoch(epoch "${SOURCE_DIR}")
set(ENV{SOURCE_DATE_EPOCH} ${epoch})  # the signing time too

# The namespace of every name-based identifier of the installer; never change it.
set(namespace 3B0F6C1E-8D2A-4E57-9A44-6C2E51D7B0A9)

function(xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The identifier of a path in the bundle: a prefix and a digest, valid whatever the path holds.
function(path_id out prefix path)
  string(MD5 digest "${path}")
  set(${out} "${prefix}${digest}" PARENT_SCOPE)
endfunction()

function(directory_id out path)
  if(path STREQUAL "")
    set(${out} INSTALLDIR PARENT_SCOPE)
  else()
    path_id(id dir_ "${path}")
    set(${out} ${id} PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE entries RELATIVE "${BUNDLE_DIR}" LIST_DIRECTORIES true "${BUNDLE_DIR}/*")
list(SORT entries)  # a folder comes before what it holds

# Under a user's profile a component's key path is a value under HKEY_CURRENT_USER (Windows
# Installer's rule ICE38): one value for each file and folder, named by its path in the bundle and
# holding where it was installed. Every folder the package makes is removed again on uninstall
# (ICE64). A component's GUID names its key path too: one whose key path changes gets a new GUID.
set(KEYPATH_KEY "Software\\${PUBLISHER}\\${PRODUCT_NAME}\\Files")
xml_escape(keypath_key "${KEYPATH_KEY}")
function(registry_key_path out name value)
  xml_escape(name "${name}")
  set(${out} "<RegistryValue Root=\"HKCU\" Key=\"${keypath_key}\" Name=\"${name}\" Type=\"string\" Value=\"${value}\" KeyPath=\"yes\" />" PARENT_SCOPE)
endfunction()

set(DIRECTORIES "")
set(FILE_COMPONENTS "")
set(COMPONENT_REFS "")
set(pe_files "")
foreach(path IN LISTS entries)
  get_filename_component(parent "${path}" DIRECTORY)
  get_filename_component(name "${path}" NAME)
  directory_id(parent_id "${parent}")
  xml_escape(xml_name "${name}")
  string(REPLACE "/" "\\" windows_path "${path}")
  if(IS_DIRECTORY "${BUNDLE_DIR}/${path}")
    directory_id(id "${path}")
    string(APPEND DIRECTORIES
      "    <DirectoryRef Id=\"${parent_id}\"><Directory Id=\"${id}\" Name=\"${xml_name}\" /></DirectoryRef>\n")
    path_id(component_id folder_ "${path}")
    path_id(remove_id remove_ "${path}")
    registry_key_path(key_path "${windows_path}\\" "[${id}]")
    # An empty folder is still part of the layout.
    set(content "<RemoveFolder Id=\"${remove_id}\" On=\"uninstall\" />${key_path}")
    file(GLOB contents "${BUNDLE_DIR}/${path}/*")
    if(NOT contents)
      string(PREPEND content "<CreateFolder />")
    endif()
    set(parent_id ${id})
    set(identity "folder/${path}")
  else()
    path_id(file_id file_ "${path}")
    path_id(component_id component_ "${path}")
    xml_escape(source "${path}")
    registry_key_path(key_path "${windows_path}" "[#${file_id}]")
    set(content "<File Id=\"${file_id}\" Name=\"${xml_name}\" Source=\"${source}\" />${key_path}")
    set(identity "bundle/${path}")
    kestrela_is_pe_file(pe "${BUNDLE_DIR}/${path}")
    if(pe)
      list(APPEND pe_files "${file_id}=${path}")
    endif()
  endif()
  string(UUID guid NAMESPACE ${namespace} NAME "${identity} with a registry key path" TYPE SHA1 UPPER)
  string(APPEND FILE_COMPONENTS
    "    <DirectoryRef Id=\"${parent_id}\"><Component Id=\"${component_id}\" Guid=\"${guid}\" Win64=\"yes\">"
    "${content}</Component></DirectoryRef>\n")
  string(APPEND COMPONENT_REFS "      <ComponentRef Id=\"${component_id}\" />\n")
endforeach()

# The registration component's GUID changes with what it holds: rename it when its keys change.
string(UUID REGISTRATION_GUID NAMESPACE ${namespace} NAME "registration" TYPE SHA1 UPPER)
string(UUID PROGRAMS_FOLDER_GUID NAMESPACE ${namespace} NAME "programs folder with a registry key path" TYPE SHA1 UPPER)
string(UUID PRODUCT_CODE NAMESPACE ${namespace} NAME "product ${VERSION}" TYPE SHA1 UPPER)
registry_key_path(PROGRAMS_FOLDER_KEY_PATH "Programs folder" "[ProgramsFolder]")

# The version of a PE file from its version resource (VS_FIXEDFILEINFO's FileVersion), or "" when
# it has none. Windows Installer replaces a versioned file by version, an unversioned one by date.
function(pe_file_version out pe_file)
  set(${out} "" PARENT_SCOPE)
  file(READ "${pe_file}" content HEX)
  set(from 0)
  while(TRUE)
    string(SUBSTRING "${content}" ${from} -1 rest)
    string(FIND "${rest}" "bd04effe" at)  # the structure's signature, 0xFEEF04BD
    if(at LESS 0)
      return()
    endif()
    math(EXPR at "${from} + ${at}")
    math(EXPR odd "${at} % 2")
    if(NOT odd)
      break()
    endif()
    math(EXPR from "${at} + 1")
  endwhile()
  # After the signature: the structure's version, then FileVersionMS and FileVersionLS, each a
  # little-endian DWORD holding two WORDs, the high one first in the version's text.
  set(fields "")
  foreach(offset 16 24)
    math(EXPR offset "${at} + ${offset}")
    string(SUBSTRING "${content}" ${offset} 8 dword)
    foreach(word_offset 4 0)
      string(SUBSTRING "${dword}" ${word_offset} 4 word)
      string(SUBSTRING "${word}" 2 2 high)
      string(SUBSTRING "${word}" 0 2 low)
      math(EXPR number "0x${high}${low}")
      list(APPEND fields ${number})
    endforeach()
  endforeach()
  list(JOIN fields "." version)
  set(${out} ${version} PARENT_SCOPE)
endfunction()

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
get_filename_component(work_dir "${WXS}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}" "${work_dir}")
set(package "${WXS}.msi")

# Nothing of an earlier build stays in the output folder while this one is made, so a failure
# leaves no package (and no sums) that do not belong to this build.
if(REPLACE_OTHERS)
  file(GLOB others "${output_dir}/*.msi")
  if(others)
    file(REMOVE ${others})
  endif()
endif()
file(REMOVE "${OUTPUT}" "${package}")
if(SUMS)
  file(REMOVE "${SUMS}")
endif()
if(SYMBOLS)
  file(REMOVE_RECURSE "${SYMBOLS}")
endif()

# The custom actions' DLL goes into the package stripped, its symbols kept.
if(OBJCOPY)
  get_filename_component(dll_name "${ACTIONS_DLL}" NAME)
  file(REMOVE_RECURSE "${work_dir}/symbols")
  kestrela_split_symbols("${OBJCOPY}" "${ACTIONS_DLL}" "${work_dir}/${dll_name}" "${work_dir}/symbols")
  set(ACTIONS_DLL "${work_dir}/${dll_name}")
endif()

# The custom actions' DLL goes into the package signed when the bundle is.
kestrela_signing_requested(signing)
if(signing)
  get_filename_component(dll_name "${ACTIONS_DLL}" NAME)
  kestrela_sign_file("${ACTIONS_DLL}" "${work_dir}/${dll_name}.signed" error)
  if(error)
    message(FATAL_ERROR "make_msi.cmake: ${error}")
  endif()
  file(RENAME "${work_dir}/${dll_name}.signed" "${work_dir}/${dll_name}")
  set(ACTIONS_DLL "${work_dir}/${dll_name}")
endif()

# wixl takes every source path relative to the folder it runs in: the bundle.
file(RELATIVE_PATH ACTIONS_DLL "${BUNDLE_DIR}" "${ACTIONS_DLL}")
file(RELATIVE_PATH ICON "${BUNDLE_DIR}" "${ICON}")
xml_escape(ACTIONS_DLL "${ACTIONS_DLL}")
xml_escape(ICON "${ICON}")
xml_escape(PRODUCT_NAME "${PRODUCT_NAME}")
xml_escape(PUBLISHER "${PUBLISHER}")

configure_file("${CMAKE_CURRENT_LIST_DIR}/kestrela.wxs.in" "${WXS}" @ONLY)

# The cabinet keeps each file's modification time: one time for all, the same in every build.
file(GLOB_RECURSE bundle_files "${BUNDLE_DIR}/*")
list(SORT bundle_files)
if(bundle_files)
  execute_process(COMMAND touch -h -d "@${epoch}" ${bundle_files} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "make_msi.cmake: could not set the bundle's file times")
  endif()
endif()

execute_process(
  COMMAND "${WIXL}" --arch x64 --output "${package}" "${WXS}"
  WORKING_DIRECTORY "${BUNDLE_DIR}"
  RESULT_VARIABLE result
  ERROR_VARIABLE errors)
# wixl drops what it does not support with no more than a warning: that is a failure here, since
# the installer would then lack something its source asks for.
if(NOT result EQUAL 0 OR NOT EXISTS "${package}" OR errors MATCHES "WARNING|ERROR")
  file(REMOVE "${package}")
  message(FATAL_ERROR "make_msi.cmake: wixl failed on ${WXS}:\n${errors}")
endif()

function(msibuild)
  execute_process(COMMAND "${MSIBUILD}" "${package}" ${ARGN}
    RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_VARIABLE errors)
  if(NOT result EQUAL 0)
    file(REMOVE "${package}")
    message(FATAL_ERROR "make_msi.cmake: msibuild ${ARGN} failed:\n${errors}")
  endif()
endfunction()

# wixl leaves the File table's Version empty, which makes every file unversioned to Windows Installer.
foreach(entry IN LISTS pe_files)
  string(REGEX MATCH "^([^=]*)=(.*)$" ignored "${entry}")
  pe_file_version(file_version "${BUNDLE_DIR}/${CMAKE_MATCH_2}")
  if(file_version)
    msibuild(-q "UPDATE `File` SET `Version` = '${file_version}' WHERE `File` = '${CMAKE_MATCH_1}'")
  endif()
endforeach()

# wixl writes the clock into the summary's Created and Last Saved times and draws the package code
# at random (it ignores the source's). Both are rewritten: the times are SOURCE_DATE_EPOCH, and the
# package code is derived from a digest of the package holding a placeholder code, so it still
# differs whenever anything in the package does.
execute_process(COMMAND "${MSIINFO}" export "${package}" _SummaryInformation
  OUTPUT_VARIABLE summary RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT summary MATCHES "\n9\t[^\r\n]*\r?\n" OR NOT summary MATCHES "\n12\t" OR NOT summary MATCHES "\n13\t")
  file(REMOVE "${package}")
  message(FATAL_ERROR "make_msi.cmake: no summary with a package code and times in ${package}")
endif()
string(TIMESTAMP saved "%Y/%m/%d %H:%M:%S" UTC)  # SOURCE_DATE_EPOCH, which string(TIMESTAMP) honours
set(ENV{TZ} UTC)  # msibuild reads the times as local times
function(import_summary package_code)
  string(REGEX REPLACE "\n9\t[^\r\n]*" "\n9\t{${package_code}}" text "${summary}")
  string(REGEX REPLACE "\n12\t[^\r\n]*" "\n12\t${saved}" text "${text}")
  string(REGEX REPLACE "\n13\t[^\r\n]*" "\n13\t${saved}" text "${text}")
  file(WRITE "${work_dir}/_SummaryInformation.idt" "${text}")
  msibuild(-i "${work_dir}/_SummaryInformation.idt")
endfunction()
import_summary(00000000-0000-0000-0000-000000000000)
file(SHA256 "${package}" digest)
string(UUID package_code NAMESPACE ${namespace} NAME "package ${digest}" TYPE SHA1 UPPER)
import_summary(${package_code})

if(signing)
  kestrela_sign_file("${package}" "${package}.signed" error)
  file(REMOVE "${package}")
  if(error)
    message(FATAL_ERROR "make_msi.cmake: ${error}")
  endif()
  file(RENAME "${package}.signed" "${package}")
endif()
file(RENAME "${package}" "${OUTPUT}")

# The symbols of everything shipped, beside the package.
set(symbol_files "")
if(SYMBOLS)
  file(GLOB bundle_symbols "${BUNDLE_SYMBOLS_DIR}/*.debug")
  file(GLOB action_symbols "${work_dir}/symbols/*.debug")
  file(MAKE_DIRECTORY "${SYMBOLS}")
  if(bundle_symbols OR action_symbols)
    file(COPY ${bundle_symbols} ${action_symbols} DESTINATION "${SYMBOLS}")
  endif()
  file(GLOB symbol_files "${SYMBOLS}/*")
  list(SORT symbol_files)
endif()

if(SUMS)
  get_filename_component(sums_base "${SUMS}" DIRECTORY)
  get_filename_component(sums_base "${sums_base}" DIRECTORY)
  set(sums "")
  foreach(shipped IN ITEMS "${OUTPUT}" LISTS bundle_files symbol_files)
    file(SHA256 "${shipped}" digest)
    file(RELATIVE_PATH shipped "${sums_base}" "${shipped}")
    string(APPEND sums "${digest}  ${shipped}\n")
  endforeach()
  file(WRITE "${SUMS}" "${sums}")
endif()
