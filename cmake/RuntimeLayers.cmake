# The runtime's layers, one object library each, so that the build enforces
# what each layer may use.
#
#   binder_host_layer(<layer> [PUBLIC <layer>...] [PRIVATE <layer>...])
#
# makes binder_host_<layer> from platform/<layer>/*.cpp. Its headers keep
# their spelling ("<layer>/name.h") but are reached only through an include
# root of the layer's own, <build>/layers/<layer>/, which holds one link,
# <layer> -> platform/<layer>. A target sees the roots of the layers it links
# (its PRIVATE ones, and PUBLIC ones transitively) and no other: an include
# of a layer it does not depend on fails to compile. PUBLIC is for the layers
# that the layer's own headers include, PRIVATE for those only its sources
# use. Every layer sees the public headers (platform/include).
#
# The layers are recorded in order (BINDER_HOST_LAYERS), each with its
# declared dependencies (BINDER_HOST_LAYER_<layer>_DEPENDS), for
# scripts/check_layers.py, which also checks what no include path can: that
# a layer calls no function of a layer above it through the public API.

# The public headers, as the layers and the static stack's libraries see them.
add_library(binder_host_public_headers INTERFACE)
target_include_directories(binder_host_public_headers INTERFACE
    ${PROJECT_SOURCE_DIR}/platform/include ${AUDIOREMOTE_GENERATED_INCLUDE_DIR})
target_link_libraries(binder_host_public_headers INTERFACE Threads::Threads)

function(binder_host_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC;PRIVATE")
  set(root ${PROJECT_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/platform/${layer} ${root}/${layer} SYMBOLIC)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/${layer}/*.cpp)
  set(target binder_host_${layer})
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC binder_host_public_headers)
  foreach(dep IN LISTS arg_PUBLIC)
    target_link_libraries(${target} PUBLIC binder_host_${dep})
  endforeach()
  foreach(dep IN LISTS arg_PRIVATE)
    target_link_libraries(${target} PRIVATE binder_host_${dep})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY BINDER_HOST_LAYERS ${layer})
  set_property(GLOBAL PROPERTY BINDER_HOST_LAYER_${layer}_DEPENDS ${arg_PUBLIC} ${arg_PRIVATE})
endfunction()

# The layer targets, in layer order: the static stack links them (each
# program gets their object files), libbinder_ndk is made of their objects.
function(binder_host_layer_targets out)
  get_property(layers GLOBAL PROPERTY BINDER_HOST_LAYERS)
  list(TRANSFORM layers PREPEND binder_host_)
  set(${out} ${layers} PARENT_SCOPE)
endfunction()

# The layers' graph and object files for scripts/check_layers.py, one line
# per layer: "<layer>: <dependencies> | <object files>".
function(binder_host_write_layer_manifest file)
  get_property(layers GLOBAL PROPERTY BINDER_HOST_LAYERS)
  set(content "")
  foreach(layer IN LISTS layers)
    get_property(deps GLOBAL PROPERTY BINDER_HOST_LAYER_${layer}_DEPENDS)
    list(JOIN deps " " deps)
    string(APPEND content
           "${layer}: ${deps} | $<JOIN:$<TARGET_OBJECTS:binder_host_${layer}>, >\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
endfunction()
