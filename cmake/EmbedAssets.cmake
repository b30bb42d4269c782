# Embeds files under assets/ into a static library as byte arrays, so the
# executable serves its scripts and style sheets without any files beside it.
# The generated source is rewritten only when an asset changes.
set(VESK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_asset.cmake)

function(vesk_embed_assets target)
  set(sources)
  set(names)
  foreach(asset IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "${asset}" ident)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ident}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/assets/${asset} -DOUTPUT=${out}
              -DSYMBOL=${ident} -P ${VESK_EMBED_SCRIPT}
      DEPENDS ${CMAKE_SOURCE_DIR}/assets/${asset} ${VESK_EMBED_SCRIPT}
      COMMENT "Embedding assets/${asset}")
    list(APPEND sources ${out})
    list(APPEND names ${asset})
  endforeach()

  set(decls "")
  set(entries "")
  foreach(asset IN LISTS names)
    string(MAKE_C_IDENTIFIER "${asset}" ident)
    string(APPEND decls "extern const unsigned char ${ident}[];\nextern const std::size_t ${ident}_size;\n")
    string(APPEND entries "    {\"${asset}\", {reinterpret_cast<const char*>(${ident}), ${ident}_size}},\n")
  endforeach()
  set(index ${CMAKE_CURRENT_BINARY_DIR}/embedded/index.cpp)
  file(CONFIGURE OUTPUT ${index} CONTENT [=[
#include "common/assets.hpp"

#include <cstddef>
#include <utility>

namespace vesk::assets_data {
@decls@}

namespace vesk::common {
namespace {
using namespace vesk::assets_data;
const std::pair<std::string_view, std::string_view> kAssets[] = {
@entries@    {"", {}},
};
}  // namespace

std::optional<std::string_view> Asset(std::string_view path) {
  for (const auto& [name, bytes] : kAssets) {
    if (!name.empty() && name == path) return bytes;
  }
  return std::nullopt;
}
}  // namespace vesk::common
]=] @ONLY)

  add_library(${target} STATIC ${sources} ${index})
  target_link_libraries(${target} PUBLIC vesk_common)
endfunction()
