#include "cli/peer_request.h"

namespace quorvane::cli {

ApiRequest peer_request(const model::RemoteEndpoint& endpoint, std::string_view method, std::string_view path,
                        std::optional<std::string_view> content_type) {
  return api_request(LocalApi{endpoint.url, endpoint.token}, method, path, content_type);
}

}  // namespace quorvane::cli
