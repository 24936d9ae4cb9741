# The application: the library of its native parts, the packaged web UI, and the executable
# with the sidecar resources beside it (build/app/vornelda-desktop-beta + build/app/sidecar/).

set(VORNELDA_WEB_DIST "${PROJECT_SOURCE_DIR}/web/dist" CACHE PATH "Built web UI that is packaged into the executable")
option(VORNELDA_WEB_BUILD "Build the web UI (npm) before packaging it" ON)
option(VORNELDA_DEVELOPMENT "Load the web UI from the development server on port 1422" OFF)
set(VORNELDA_UPDATER_HOST "updates.vornelda.invalid" CACHE STRING "Host of the update feed")
set(VORNELDA_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDc5N0UzQTNCRDc0OUVFMwpSV1Rqbm5TOW8rT1gxMmVWMElZMllBc0pVV2xGUWJ2bVMxRHJMQUEydHIycEtwc1h4bVROMGFTUAo="
  CACHE STRING "Minisign public key (Base64 of the key file) that update packages are verified with")

if(NOT TARGET window_shell)
  message(FATAL_ERROR "The application needs GTK 3, WebKitGTK 4.1 (libwebkit2gtk-4.1-dev), libbrotli-dev and libssl-dev")
endif()

file(GLOB vornelda_lib_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/lib/*.cpp
  ${PROJECT_SOURCE_DIR}/src/config/*.cpp)
add_library(vornelda_desktop_beta_lib STATIC ${vornelda_lib_sources})
target_include_directories(vornelda_desktop_beta_lib PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vornelda_desktop_beta_lib PUBLIC
  vornelda_sidecar vornelda_history vornelda_shell_commands window_shell nlohmann_json::nlohmann_json)
if(VORNELDA_DEVELOPMENT)
  set(vornelda_development 1)
else()
  set(vornelda_development 0)
endif()
target_compile_definitions(vornelda_desktop_beta_lib PRIVATE
  VORNELDA_UPDATER_HOST="${VORNELDA_UPDATER_HOST}"
  VORNELDA_UPDATER_PUBKEY="${VORNELDA_UPDATER_PUBKEY}"
  VORNELDA_DEVELOPMENT=${vornelda_development})

# --- The web UI: built with npm, then packed (Brotli bodies pulled in with .incbin). ---
set(vornelda_web_dir ${PROJECT_SOURCE_DIR}/web)
set(vornelda_packed_dir ${CMAKE_BINARY_DIR}/packaged-web)
if(VORNELDA_WEB_BUILD)
  find_program(VORNELDA_NPM npm REQUIRED)
  file(GLOB_RECURSE vornelda_web_inputs CONFIGURE_DEPENDS
    ${vornelda_web_dir}/src/* ${vornelda_web_dir}/public/* ${vornelda_web_dir}/scripts/*)
  file(GLOB vornelda_web_top CONFIGURE_DEPENDS
    ${vornelda_web_dir}/index.html ${vornelda_web_dir}/package.json ${vornelda_web_dir}/package-lock.json
    ${vornelda_web_dir}/*.config.* ${vornelda_web_dir}/tsconfig*.json)
  set(vornelda_web_stamp ${CMAKE_BINARY_DIR}/web-build.stamp)
  add_custom_command(OUTPUT ${vornelda_web_stamp}
    COMMAND sh -c "test -d node_modules || '${VORNELDA_NPM}' ci"
    COMMAND ${VORNELDA_NPM} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${vornelda_web_stamp}
    WORKING_DIRECTORY ${vornelda_web_dir}
    DEPENDS ${vornelda_web_inputs} ${vornelda_web_top}
    COMMENT "Building the web UI"
    VERBATIM USES_TERMINAL)
  set(vornelda_dist_depends ${vornelda_web_stamp})
else()
  file(GLOB_RECURSE vornelda_dist_depends CONFIGURE_DEPENDS ${VORNELDA_WEB_DIST}/*)
endif()

add_custom_command(OUTPUT ${vornelda_packed_dir}/packaged_assets.S ${vornelda_packed_dir}/packaged_assets.cpp
  COMMAND ws_asset_packer ${VORNELDA_WEB_DIST} ${vornelda_packed_dir}
  DEPENDS ws_asset_packer ${vornelda_dist_depends}
  COMMENT "Packing the web UI into the executable"
  VERBATIM)

add_executable(vornelda-desktop-beta
  ${PROJECT_SOURCE_DIR}/src/main.cpp
  ${vornelda_packed_dir}/packaged_assets.S
  ${vornelda_packed_dir}/packaged_assets.cpp)
target_link_libraries(vornelda-desktop-beta PRIVATE vornelda_desktop_beta_lib)
set_target_properties(vornelda-desktop-beta PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)

# The sidecar's resources sit beside the executable: the application's resource folder.
if(EXISTS ${PROJECT_SOURCE_DIR}/sidecar)
  add_custom_target(vornelda_sidecar_resources ALL
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/sidecar ${CMAKE_BINARY_DIR}/app/sidecar
    COMMENT "Copying the sidecar resources beside the executable"
    VERBATIM)
  add_dependencies(vornelda-desktop-beta vornelda_sidecar_resources)
endif()
