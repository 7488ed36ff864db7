# engine_rtf: the engine's real-time factor with four Sample layers as a plain program, for
# Linux and for Windows (where it runs under Wine beside the Linux figure: scripts/test).
add_executable(engine_rtf ${CMAKE_SOURCE_DIR}/bench/engine_rtf.cpp)
target_compile_options(engine_rtf PRIVATE ${PALVORO_WARNINGS})
target_include_directories(engine_rtf PRIVATE ${CMAKE_SOURCE_DIR}/bench)
target_link_libraries(engine_rtf PRIVATE palvoro_engine palvoro_kit)
set_target_properties(engine_rtf PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
