# The Windows build's libraries: the static libraries that
# ferramentas/deps-windows cross-built into TARVELON_DEPS_WIN (default
# build/deps-win of the source tree), under the same target names the Linux
# build gets from find_package and pkg-config, so every target links them the
# same way. Header-only libraries come from their own folders in /usr/include,
# never from /usr/include itself (it holds the Linux system's headers).
set(TARVELON_DEPS_WIN "${CMAKE_SOURCE_DIR}/build/deps-win" CACHE PATH
    "Folder of the cross-built Windows libraries (ferramentas/deps-windows)")
set(DEPS_PREFIXO "${TARVELON_DEPS_WIN}/prefixo")
if(NOT EXISTS "${TARVELON_DEPS_WIN}/carimbo")
  message(FATAL_ERROR "Windows libraries missing: run ferramentas/deps-windows ${TARVELON_DEPS_WIN}")
endif()

list(APPEND CMAKE_FIND_ROOT_PATH "${DEPS_PREFIXO}")
find_package(Threads REQUIRED)

# Windows 10 APIs; SetThreadDescription and the like are looked up at run time.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)

function(tarvelon_biblioteca alvo arquivo)
  add_library(${alvo} STATIC IMPORTED GLOBAL)
  set_target_properties(${alvo} PROPERTIES
    IMPORTED_LOCATION "${DEPS_PREFIXO}/lib/${arquivo}"
    INTERFACE_INCLUDE_DIRECTORIES "${DEPS_PREFIXO}/include")
endfunction()

function(tarvelon_cabecalhos alvo)
  add_library(${alvo} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${alvo} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${TARVELON_DEPS_WIN}/cabecalhos")
endfunction()

tarvelon_cabecalhos(nlohmann_json::nlohmann_json)
tarvelon_cabecalhos(Boost::headers)
set_property(TARGET Boost::headers PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)

tarvelon_biblioteca(OpenSSL::Crypto libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 advapi32 user32 bcrypt)
tarvelon_biblioteca(OpenSSL::SSL libssl.a)
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

tarvelon_biblioteca(CURL::libcurl libcurl.a)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;secur32;bcrypt;advapi32;iphlpapi")

# Only the common library's case mapping is used; its data is built into the
# code, so ICU's stub data library stands for the data.
tarvelon_biblioteca(ICU::data libsicudt.a)
tarvelon_biblioteca(ICU::uc libsicuuc.a)
set_target_properties(ICU::uc PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION
  INTERFACE_LINK_LIBRARIES ICU::data)
add_library(ICU::i18n INTERFACE IMPORTED GLOBAL)
set_property(TARGET ICU::i18n PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)

tarvelon_biblioteca(pugixml::pugixml libpugixml.a)
tarvelon_biblioteca(PkgConfig::SQLITE3 libsqlite3.a)
tarvelon_biblioteca(PkgConfig::PCRE2 libpcre2-8.a)
set_property(TARGET PkgConfig::PCRE2 PROPERTY INTERFACE_COMPILE_DEFINITIONS PCRE2_STATIC)
# zlib is mingw's own (libz-mingw-w64-dev), its static archive.
add_library(tarvelon_zlib STATIC IMPORTED GLOBAL)
set_target_properties(tarvelon_zlib PROPERTIES IMPORTED_LOCATION /usr/x86_64-w64-mingw32/lib/libz.a)
tarvelon_biblioteca(PkgConfig::LIBZIP libzip.a)
set_property(TARGET PkgConfig::LIBZIP PROPERTY INTERFACE_LINK_LIBRARIES tarvelon_zlib bcrypt advapi32)
tarvelon_biblioteca(PkgConfig::XLSXWRITER libxlsxwriter.a)
set_property(TARGET PkgConfig::XLSXWRITER PROPERTY INTERFACE_LINK_LIBRARIES tarvelon_zlib OpenSSL::Crypto)

set(GTest_DIR "${DEPS_PREFIXO}/lib/cmake/GTest" CACHE PATH "" FORCE)

# Every program carries the manifest that makes UTF-8 its code page (so a
# narrow file name given to the C runtime or a library means UTF-8) and
# declares long paths. Built once here and linked into every executable.
set(MANIFESTO_OBJ "${CMAKE_BINARY_DIR}/gerado/utf8_manifesto.o")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/gerado")
execute_process(
  COMMAND ${CMAKE_RC_COMPILER} -O coff -i utf8.rc -o "${MANIFESTO_OBJ}"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/cmake/windows"
  RESULT_VARIABLE manifesto_rc)
if(NOT manifesto_rc EQUAL 0)
  message(FATAL_ERROR "windres could not build the manifest")
endif()
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} \"${MANIFESTO_OBJ}\"")
