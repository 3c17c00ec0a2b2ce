# The three browser terminal files the daemon serves, installed by `npm ci`
# from package-lock.json, each pinned by its SHA-256. A missing file or a
# different content stops the configure: the binary never embeds anything but
# these exact bytes.
set(QV_NPM_DIR "${PROJECT_SOURCE_DIR}/node_modules")

# <name the code looks the file up by> <path under node_modules> <SHA-256>
set(QV_BROWSER_TERMINAL_FILES
  "xterm.js"           "@xterm/xterm/lib/xterm.js"                     "14903579ff54664cd72f8e8699e6961a6272c21863ec1c3b118cdc8af5d4a972"
  "xterm.css"          "@xterm/xterm/css/xterm.css"                    "854a7c0fb70e8b1a083c16797ab827299fb18744f5ad34f227b48337e33293c6"
  "addon-unicode11.js" "@xterm/addon-unicode11/lib/addon-unicode11.js" "72353b5178e1a7382716df1cfedf8ab070eea655d38995bb9f4f284fe56e2f2b"
)

# Checks every pinned file and sets <out_names> and <out_paths> to the lookup
# names and absolute paths, in the order above.
function(qv_browser_terminal_files out_names out_paths)
  set(names "")
  set(paths "")
  set(rows ${QV_BROWSER_TERMINAL_FILES})
  list(LENGTH rows n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET rows ${i} name)
    list(GET rows ${j} rel)
    list(GET rows ${k} pin)
    set(file "${QV_NPM_DIR}/${rel}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "browser terminal file missing: ${file}\n"
                          "Run `npm ci` in ${PROJECT_SOURCE_DIR} (make build does it through scripts/install-deps).")
    endif()
    file(SHA256 "${file}" sum)
    if(NOT sum STREQUAL pin)
      message(FATAL_ERROR "browser terminal file ${file} has SHA-256 ${sum}, expected ${pin}\n"
                          "Run `npm ci` in ${PROJECT_SOURCE_DIR} to reinstall the versions pinned in package-lock.json.")
    endif()
    # A reinstalled or edited file configures again, so the pin is checked again.
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    list(APPEND names "${name}")
    list(APPEND paths "${file}")
  endforeach()
  set(${out_names} "${names}" PARENT_SCOPE)
  set(${out_paths} "${paths}" PARENT_SCOPE)
endfunction()
