# The script module _videoplayer.so: the entry and the bindings over the
# module's core library, beside the host's script modules so that one
# PYTHONPATH entry finds them all. The host's CMakeLists provides
# vp_add_script_module; without the script bridge there is no module.

# The player (in the player library) writes into the renderer's texture
# interface, a header-only face of the host's prism library.
target_include_directories(videoplayer_player PUBLIC ${CMAKE_SOURCE_DIR}/src/host/prism/include)

if(NOT COMMAND vp_add_script_module)
  message(STATUS "_videoplayer: no script bridge (quill_script), script module not built")
  return()
endif()

file(GLOB VP_SCRIPT_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/player/Module*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/player/Script*.cpp)
vp_add_script_module(videoplayer_pymodule _videoplayer ${VP_SCRIPT_SOURCES})
# The core library's player calls into the bridge (callbacks), so the bridge
# follows it on the link line.
target_link_libraries(videoplayer_pymodule PRIVATE videoplayer_core prism quill_script)
