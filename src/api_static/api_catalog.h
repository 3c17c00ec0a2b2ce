// The API catalogue at /.well-known/api-catalog: a linkset pointing at the
// API description, written without entity tag, compression or Vary line.
#pragma once

#include <string_view>

#include "api/writers.h"

namespace quorvane::api_static {

inline constexpr std::string_view kApiCatalogType = "application/linkset+json";
inline constexpr std::string_view kApiCatalogBody =
    R"json({"linkset":[{"anchor":"/.well-known/api-catalog","service-desc":[{"href":"/openapi.yaml",)json"
    R"json("type":"application/yaml","title":"quorvane local API (OpenAPI 3.1)"}]}]})json";

// Writes the complete 200 answer with the catalogue body.
void write_api_catalog(api::ResponseWriter& w);

}  // namespace quorvane::api_static
