# Installs the build under a prefix of its own and checks that the
# installed vexa runs and takes the libraries installed beside it, with
# nothing telling the dynamic linker where they are, and that the bridge
# service installed runs that vexa.
# cmake -DBUILD=dir -DWORK=dir -P check_install_runpath.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${err}")
endif()
set(vexa ${WORK}/prefix/bin/vexa)
execute_process(COMMAND env -u LD_LIBRARY_PATH ${vexa} --version
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${vexa} --version: status ${rc}: ${err}")
endif()
# The bridge service runs the vexa installed beside it.
set(unit ${WORK}/prefix/lib/systemd/system/vexa-bridge@.service)
file(READ ${unit} text)
string(FIND "${text}" "\nExecStart=${vexa} bridge " at)
if(at EQUAL -1)
  message(FATAL_ERROR "${unit} does not run ${vexa}:\n${text}")
endif()
execute_process(COMMAND env -u LD_LIBRARY_PATH ldd ${vexa} OUTPUT_VARIABLE libs)
foreach(lib libvexa_can_sdk.so.5 libvexa_vehicle.so.1)
  if(NOT libs MATCHES "${lib} => ${WORK}/prefix/[^\n]*/${lib}")
    message(FATAL_ERROR "${vexa} does not take the installed ${lib}:\n${libs}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
