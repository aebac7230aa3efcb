# Checks the dynamic symbol table of libbinder_ndk: the library exports its
# public API and nothing of its internals.
#
#   cmake -DNM=<nm> -DLIBRARY=<libbinder_ndk.so> -DHOST_HEADERS=<dir>
#         -DSEAM_HEADERS=<header>|<header>... -P check_exports.cmake
#
# Every defined dynamic symbol (nm -D --defined-only) must fall in one class:
#
#  api        a C function of the platform API: a global text symbol named
#             AParcel_*, AIBinder_*, AStatus_*, AServiceManager_* or
#             ABinderProcess_*.
#  host       a function of the documented host API: one declared with
#             BINDER_HOST_EXPORT in a public header of binder_host/
#             (testing.h: the test doubles; service_directory.h: the
#             socket directory for tools), by its name in namespace
#             binder_host. Nothing else of binder_host: the runtime's
#             internals (sessions, tables, channels, the pool) are linked
#             into the programs that need them (cmake/StaticStack.cmake).
#  seam       what the test support library (libbinder_host_testing) needs
#             of the runtime's internals: a function or member function
#             of binder_host or AParcel declared with BINDER_HOST_SEAM in a
#             header of SEAM_HEADERS (base/seam.h), and the members,
#             vtable and typeinfo of a class declared with it.
#  toolchain  a vague-linkage (weak or unique) C++ symbol whose entity lives
#             in namespace std or __gnu_cxx, and whose template arguments
#             name no namespace but std, __gnu_cxx and ndk.
#             libstdc++ declares namespace std with default visibility, so
#             implicit template instantiations over exported or built-in
#             types (std::vector<int>::_M_realloc_insert and the like) are
#             exported whatever -fvisibility says; they are COMDAT copies
#             that the dynamic linker merges, not part of our interface. An
#             instantiation over one of our own internal types would name
#             that type's namespace and fails the check.
#             The same holds for the typeinfo of function types (_ZTIF...,
#             _ZTSF...), which Clang's -fsanitize=function emits to check
#             indirect calls.
#  linker     symbols the static linker defines itself (_init, _fini, _end,
#             __bss_start and their variants) and symbol version nodes.
#
# Matching is done on the mangled names (Itanium ABI prefixes), with the
# demangled names used only to list the namespaces inside template
# arguments, so the rules do not depend on how a demangler prints.

cmake_minimum_required(VERSION 3.25)

foreach(var NM LIBRARY HOST_HEADERS SEAM_HEADERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "check_exports: no library at ${LIBRARY}")
endif()

function(read_symbols out)
  execute_process(
    COMMAND ${NM} -D --defined-only -p ${ARGN} "${LIBRARY}"
    OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check_exports: ${NM} failed (${rc}): ${err}")
  endif()
  # One list element per line; a ';' inside a name would break the list,
  # so it is masked (no C or Itanium-mangled name contains one anyway).
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

read_symbols(mangled_lines)
read_symbols(demangled_lines -C)
list(LENGTH mangled_lines count)
list(LENGTH demangled_lines demangled_count)
if(NOT count EQUAL demangled_count)
  message(FATAL_ERROR "check_exports: nm listed ${count} symbols, ${demangled_count} demangled")
endif()

# Prefix of an Itanium special name: vtable, VTT, typeinfo, typeinfo name,
# guard variable, reference temporary, and (virtual) thunks; then an
# optional local-entity marker Z.
set(special "^_Z(T[VTIS]|GV|GR|Thn?[0-9]+_|Tvn?[0-9]+_n?[0-9]+_)?Z?")
# The documented host functions: every name declared with BINDER_HOST_EXPORT
# in the public binder_host headers.
file(GLOB host_headers "${HOST_HEADERS}/*.h")
set(host_functions "")
foreach(header IN LISTS host_headers)
  file(STRINGS "${header}" declarations REGEX "^BINDER_HOST_EXPORT ")
  foreach(declaration IN LISTS declarations)
    if(declaration MATCHES "([A-Za-z_][A-Za-z0-9_]*)\\(")
      list(APPEND host_functions "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
if(NOT host_functions)
  message(FATAL_ERROR "check_exports: no BINDER_HOST_EXPORT function in ${HOST_HEADERS}")
endif()
# The seam: classes and functions marked BINDER_HOST_SEAM.
string(REPLACE "|" ";" seam_headers "${SEAM_HEADERS}")
set(seam_classes "")
set(seam_functions "")
foreach(header IN LISTS seam_headers)
  file(STRINGS "${header}" declarations REGEX "BINDER_HOST_SEAM")
  foreach(declaration IN LISTS declarations)
    if(declaration MATCHES "^(class|struct) BINDER_HOST_SEAM ([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND seam_classes "${CMAKE_MATCH_2}")
    elseif(declaration MATCHES "BINDER_HOST_SEAM [^(]*[ ~]([A-Za-z_][A-Za-z0-9_]*)\\(")
      list(APPEND seam_functions "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
# St = ::std::, Sa/Sb/Ss/Si/So/Sd = the standard abbreviations of std classes.
set(std_re "${special}(N[rVKRO]*)?(St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx)")
set(function_typeinfo_re "^_ZT[IS]F")
set(api_re "^(AParcel|AIBinder|AStatus|AServiceManager|ABinderProcess)_[A-Za-z0-9_]+$")
set(linker_names _init _fini _end _edata __bss_start __bss_start__ __bss_end__ _bss_end__ __end__)
set(allowed_namespaces std __gnu_cxx ndk)

set(bad "")
set(n_api 0)
set(n_host 0)
set(n_seam 0)
set(n_toolchain 0)
set(n_linker 0)
set(has_parcel_create FALSE)
set(has_status_new FALSE)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET mangled_lines ${i} line)
  list(GET demangled_lines ${i} dline)
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    list(APPEND bad "unparsed nm line: ${line}")
    continue()
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" dname "${dline}")
  string(REGEX REPLACE "@[^@ ]*$" "" dname "${dname}")

  if(name MATCHES "${api_re}")
    if(type STREQUAL "T")
      math(EXPR n_api "${n_api} + 1")
      if(name STREQUAL "AParcel_create")
        set(has_parcel_create TRUE)
      elseif(name STREQUAL "AStatus_newOk")
        set(has_status_new TRUE)
      endif()
    else()
      list(APPEND bad "${name} (type ${type}): the C API exports functions only")
    endif()
  elseif(name MATCHES "${special}(N[rVKRO]*)?(11binder_host|7AParcel)")
    set(seam_name "")
    if(dname MATCHES "^(vtable|typeinfo|typeinfo name) for binder_host::([A-Za-z_][A-Za-z0-9_]*)$" AND
       CMAKE_MATCH_2 IN_LIST seam_classes)
      set(seam_name "${CMAKE_MATCH_2}")
    elseif(type STREQUAL "T" AND dname MATCHES "^binder_host::([A-Za-z_][A-Za-z0-9_]*)::" AND
           CMAKE_MATCH_1 IN_LIST seam_classes)
      set(seam_name "${CMAKE_MATCH_1}")
    elseif(type STREQUAL "T" AND dname MATCHES "^(binder_host|AParcel)::([A-Za-z_][A-Za-z0-9_]*::)?~?([A-Za-z_][A-Za-z0-9_]*)\\(" AND
           CMAKE_MATCH_3 IN_LIST seam_functions)
      set(seam_name "${CMAKE_MATCH_3}")
    endif()
    # binder_host::<name>(...) or binder_host::<name>[abi:...](...)
    if(type STREQUAL "T" AND dname MATCHES "^binder_host::([A-Za-z_][A-Za-z0-9_]*)(\\[abi:[a-z0-9]+\\])?\\(" AND
       CMAKE_MATCH_1 IN_LIST host_functions)
      math(EXPR n_host "${n_host} + 1")
    elseif(seam_name)
      math(EXPR n_seam "${n_seam} + 1")
    else()
      list(APPEND bad "${dname} [${name}]: binder_host internals are not exported")
    endif()
  elseif(name MATCHES "${std_re}" OR name MATCHES "${function_typeinfo_re}")
    if(NOT type MATCHES "^[WVu]$")
      list(APPEND bad "${dname} [${name}] (type ${type}): a strong symbol, not a template instantiation")
      continue()
    endif()
    # Outermost namespaces of every qualified name in the symbol: collapse
    # a::b::c to a::c until only outermost qualifiers precede a '::'.
    set(collapsed "${dname}")
    set(previous "")
    while(NOT collapsed STREQUAL previous)
      set(previous "${collapsed}")
      string(REGEX REPLACE "::[A-Za-z_][A-Za-z0-9_]*::" "::" collapsed "${collapsed}")
    endwhile()
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*::" quals "${collapsed}")
    set(foreign "")
    foreach(q IN LISTS quals)
      string(REGEX REPLACE "::$" "" q "${q}")
      if(NOT q IN_LIST allowed_namespaces)
        list(APPEND foreign ${q})
      endif()
    endforeach()
    if(foreign)
      list(REMOVE_DUPLICATES foreign)
      list(APPEND bad "${dname} [${name}]: a standard template over ${foreign}")
    else()
      math(EXPR n_toolchain "${n_toolchain} + 1")
    endif()
  elseif(name IN_LIST linker_names OR (type STREQUAL "A" AND name MATCHES "^[A-Z][A-Z0-9_.]*$"))
    math(EXPR n_linker "${n_linker} + 1")
  else()
    list(APPEND bad "${dname} [${name}] (type ${type})")
  endif()
endforeach()

message(STATUS "${LIBRARY}: ${count} exported symbols: ${n_api} C API, ${n_host} host API, "
               "${n_seam} of the test support's seam, "
               "${n_toolchain} standard-library instantiations, ${n_linker} linker-defined")
if(NOT has_parcel_create OR NOT has_status_new)
  list(APPEND bad "AParcel_create and AStatus_newOk must be exported")
endif()
if(bad)
  list(LENGTH bad n_bad)
  list(JOIN bad "\n  " listing)
  string(REPLACE "<semicolon>" ";" listing "${listing}")
  message(FATAL_ERROR "${n_bad} symbols must not be exported by ${LIBRARY}:\n  ${listing}\n"
                      "Give internal code hidden visibility (the default) and export only the "
                      "public API with BINDER_HOST_EXPORT.")
endif()
