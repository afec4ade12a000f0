# Generates the C++ message types of one IDL package with fastddsgen and
# installs them into the build tree's include directory.
#
# Run with cmake -P and these variables:
#   FASTDDSGEN   path of the fastddsgen launcher
#   IDL_ROOT     directory holding <package>/msg/<Type>.idl
#   PACKAGE      package name, e.g. zul_msgs
#   TYPES        comma-separated types whose <Type>.h/.cxx are installed
#   TOPIC_TYPES  comma-separated types whose <Type>PubSubTypes.h/.cxx are installed
#   STAGE_DIR    scratch directory for the raw generator output
#   OUT_DIR      include root; files land in OUT_DIR/<package>/msg/
#
# fastddsgen also emits every IDL file reached through #include, into the same
# flat directory. Generating into a scratch directory and copying only the
# package's own files keeps one copy of each type in the include tree.
#
# The generated topic types catch only NotEnoughMemoryException around
# decoding. Fast CDR raises BadParamException for a bad encapsulation header or
# a boolean byte other than 0 or 1, and a malformed count can end in
# std::bad_alloc: any of those would unwind through the DDS library's receive
# thread and end the process. The catch clauses are widened to std::exception so
# that such a payload is rejected (false) like a truncated one, and the header
# write of serialize moves inside its try block.

foreach(v FASTDDSGEN IDL_ROOT PACKAGE TYPES STAGE_DIR OUT_DIR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "generate_package.cmake: ${v} is not set")
  endif()
endforeach()

string(REPLACE "," ";" TYPES "${TYPES}")
string(REPLACE "," ";" TOPIC_TYPES "${TOPIC_TYPES}")

set(idl_files)
foreach(t ${TYPES})
  list(APPEND idl_files ${IDL_ROOT}/${PACKAGE}/msg/${t}.idl)
endforeach()

# Packages are generated in parallel: each run gets its own temporary
# directory (the generator's default one is shared).
file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${STAGE_DIR}/out ${STAGE_DIR}/tmp)
execute_process(
  COMMAND ${FASTDDSGEN} -typeros2 -cs -replace -I ${IDL_ROOT} -t ${STAGE_DIR}/tmp -d ${STAGE_DIR}/out ${idl_files}
  WORKING_DIRECTORY ${IDL_ROOT}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fastddsgen failed for ${PACKAGE} (${rc}):\n${out}\n${err}")
endif()

set(dest ${OUT_DIR}/${PACKAGE}/msg)
file(MAKE_DIRECTORY ${dest})

foreach(t ${TYPES})
  foreach(f ${t}.h ${t}.cxx)
    if(NOT EXISTS ${STAGE_DIR}/out/${f})
      message(FATAL_ERROR "fastddsgen produced no ${f} for ${PACKAGE}")
    endif()
    configure_file(${STAGE_DIR}/out/${f} ${dest}/${f} COPYONLY)
    # configure_file leaves an unchanged file's time alone; the build must
    # see every output as newer than its inputs.
    file(TOUCH_NOCREATE ${dest}/${f})
  endforeach()
endforeach()

set(old_catch "catch (eprosima::fastcdr::exception::NotEnoughMemoryException& /*exception*/)")
set(new_catch "catch (const std::exception& /*any decoding or encoding failure*/)")
foreach(t ${TOPIC_TYPES})
  configure_file(${STAGE_DIR}/out/${t}PubSubTypes.h ${dest}/${t}PubSubTypes.h COPYONLY)
  file(TOUCH_NOCREATE ${dest}/${t}PubSubTypes.h)
  file(READ ${STAGE_DIR}/out/${t}PubSubTypes.cxx src)
  string(REGEX MATCHALL "catch \\(eprosima::fastcdr::exception::NotEnoughMemoryException& /\\*exception\\*/\\)"
         found "${src}")
  list(LENGTH found n)
  # One clause in serialize, one in deserialize. Anything else means the
  # generator changed shape and the patch must be revisited.
  if(NOT n EQUAL 2)
    message(FATAL_ERROR "${t}PubSubTypes.cxx: expected 2 catch clauses to widen, found ${n}")
  endif()
  string(REPLACE "${old_catch}" "${new_catch}" src "${src}")
  # serialize writes the encapsulation header before its try block: a payload
  # of fewer than 4 bytes would throw instead of returning false.
  set(header_then_try "ser\\.serialize_encapsulation\\(\\);[ \t\r\n]*try[ \t\r\n]*{")
  if(NOT src MATCHES "${header_then_try}")
    message(FATAL_ERROR "${t}PubSubTypes.cxx: no header write before a try block to move")
  endif()
  string(REGEX REPLACE "${header_then_try}"
         "try\n            {\n                ser.serialize_encapsulation();" src "${src}")
  string(REPLACE "#include <fastcdr/Cdr.h>" "#include <fastcdr/Cdr.h>\n#include <exception>" src "${src}")
  file(WRITE ${dest}/${t}PubSubTypes.cxx "${src}")
endforeach()
