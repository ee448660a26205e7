# Builds the installer of a bundle with wixl:
#   cmake -DBUNDLE_DIR=... -DVERSION=x.y.z -DOUTPUT=.../kestrela-x.y.z-x64.msi -DWXS=.../source.wxs
#         -DRUNNING_CHECK_DLL=... -DPRODUCT_NAME=... -DPUBLISHER=... -DUPGRADE_CODE=... -DWIXL=...
#         [-DREPLACE_OTHERS=ON] -P make_msi.cmake
# The WiX source lists every file of the bundle, one component each. Identifiers and component
# GUIDs are derived from the file's path in the bundle, so a component keeps its identity in every
# build of the same layout. REPLACE_OTHERS removes the other installers in OUTPUT's folder first.
cmake_minimum_required(VERSION 3.25)

foreach(name BUNDLE_DIR VERSION OUTPUT WXS RUNNING_CHECK_DLL PRODUCT_NAME PUBLISHER UPGRADE_CODE WIXL)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR "make_msi.cmake: ${name} is not set")
  endif()
endforeach()
if(NOT EXISTS "${BUNDLE_DIR}/kestrela.exe")
  message(FATAL_ERROR "make_msi.cmake: no kestrela.exe in ${BUNDLE_DIR}")
endif()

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

set(DIRECTORIES "")
set(FILE_COMPONENTS "")
set(COMPONENT_REFS "")
foreach(path IN LISTS entries)
  get_filename_component(parent "${path}" DIRECTORY)
  get_filename_component(name "${path}" NAME)
  directory_id(parent_id "${parent}")
  xml_escape(xml_name "${name}")
  if(IS_DIRECTORY "${BUNDLE_DIR}/${path}")
    directory_id(id "${path}")
    string(APPEND DIRECTORIES
      "    <DirectoryRef Id=\"${parent_id}\"><Directory Id=\"${id}\" Name=\"${xml_name}\" /></DirectoryRef>\n")
    # An empty folder is still part of the layout.
    file(GLOB contents "${BUNDLE_DIR}/${path}/*")
    if(contents)
      continue()
    endif()
    set(content "<CreateFolder />")
    set(parent_id ${id})
  else()
    path_id(file_id file_ "${path}")
    xml_escape(source "${path}")
    set(content "<File Id=\"${file_id}\" Name=\"${xml_name}\" Source=\"${source}\" KeyPath=\"yes\" />")
  endif()
  path_id(component_id component_ "${path}")
  string(UUID guid NAMESPACE ${namespace} NAME "bundle/${path}" TYPE SHA1 UPPER)
  string(APPEND FILE_COMPONENTS
    "    <DirectoryRef Id=\"${parent_id}\"><Component Id=\"${component_id}\" Guid=\"${guid}\" Win64=\"yes\">"
    "${content}</Component></DirectoryRef>\n")
  string(APPEND COMPONENT_REFS "      <ComponentRef Id=\"${component_id}\" />\n")
endforeach()

# The registration component's GUID changes with what it holds: rename it when its keys change.
string(UUID REGISTRATION_GUID NAMESPACE ${namespace} NAME "registration" TYPE SHA1 UPPER)
string(UUID PROGRAMS_FOLDER_GUID NAMESPACE ${namespace} NAME "programs folder" TYPE SHA1 UPPER)
string(UUID PRODUCT_CODE NAMESPACE ${namespace} NAME "product ${VERSION}" TYPE SHA1 UPPER)

# wixl takes every source path relative to the folder it runs in: the bundle.
file(RELATIVE_PATH RUNNING_CHECK_DLL "${BUNDLE_DIR}" "${RUNNING_CHECK_DLL}")
xml_escape(PRODUCT_NAME "${PRODUCT_NAME}")
xml_escape(PUBLISHER "${PUBLISHER}")

configure_file("${CMAKE_CURRENT_LIST_DIR}/kestrela.wxs.in" "${WXS}" @ONLY)

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")

if(REPLACE_OTHERS)
  file(GLOB others "${output_dir}/*.msi")
  if(others)
    file(REMOVE ${others})
  endif()
endif()
file(REMOVE "${OUTPUT}")
execute_process(
  COMMAND "${WIXL}" --arch x64 --output "${OUTPUT}" "${WXS}"
  WORKING_DIRECTORY "${BUNDLE_DIR}"
  RESULT_VARIABLE result
  ERROR_VARIABLE errors)
# wixl drops what it does not support with no more than a warning: that is a failure here, since
# the installer would then lack something its source asks for.
if(NOT result EQUAL 0 OR NOT EXISTS "${OUTPUT}" OR errors MATCHES "WARNING|ERROR")
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "make_msi.cmake: wixl failed on ${WXS}:\n${errors}")
endif()
