# gSOAP services: the runtime (libgsoapssl++ with OpenSSL and zlib), its
# compile definitions, and the generation of serializers, dispatchers and
# stubs from a service description at build time, into the build tree.

find_program(KS_SOAPCPP2 soapcpp2 REQUIRED)
find_package(PkgConfig REQUIRED)
# The definitions (-DWITH_OPENSSL, -DWITH_GZIP, -DWITH_DOM, -DWITH_IPV6) fix
# the layout of struct soap: every file that includes a gSOAP header must see
# exactly the ones the runtime was built with, so they travel with the target.
pkg_check_modules(GSOAPSSL REQUIRED IMPORTED_TARGET GLOBAL gsoapssl++)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

# ks_soap_generate(<out var> HEADER <description> PREFIX <p> [NAMESPACE <ns>])
# Runs soapcpp2 on the description into <build dir>/gsoap and sets <out var>
# to the generated sources. With NAMESPACE the code lives in that C++
# namespace and leaves the runtime's global functions to the environment
# library (it is compiled with WITH_NOGLOBAL); without, it is the environment.
function(ks_soap_generate var)
  cmake_parse_arguments(A "" "HEADER;PREFIX;NAMESPACE" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gsoap)
  file(MAKE_DIRECTORY ${out})
  if(A_NAMESPACE)
    set(flags -q${A_NAMESPACE})
    set(sources ${out}/${A_PREFIX}C.cpp ${out}/${A_PREFIX}Client.cpp ${out}/${A_PREFIX}Server.cpp)
    set(headers ${out}/${A_PREFIX}H.h ${out}/${A_PREFIX}Stub.h ${out}/${A_PREFIX}.nsmap)
  else()
    set(flags -p${A_PREFIX})
    set(sources ${out}/${A_PREFIX}C.cpp)
    set(headers ${out}/${A_PREFIX}H.h ${out}/${A_PREFIX}Stub.h)
  endif()
  # -L: no client/server library wrappers; -x, -w: no sample messages, WSDL
  # or schema; -z2: a null pointer member is left out of the XML.
  add_custom_command(OUTPUT ${sources} ${headers}
    # soapcpp2's banner and report go to a log beside the code
    COMMAND sh -c "\"$0\" \"$@\" > ${A_PREFIX}.soapcpp2.log 2>&1 || { cat ${A_PREFIX}.soapcpp2.log; exit 1; }"
            ${KS_SOAPCPP2} -L -x -w -z2 ${flags} -d${out} ${A_HEADER}
    WORKING_DIRECTORY ${out}
    DEPENDS ${A_HEADER}
    COMMENT "soapcpp2 ${A_PREFIX}"
    VERBATIM)
  # Generated code is not ours to keep warning-free, nor to format.
  set_source_files_properties(${sources} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")
  if(A_NAMESPACE)
    set_source_files_properties(${sources} PROPERTIES COMPILE_DEFINITIONS WITH_NOGLOBAL)
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
