#include "remote/peer_request.h"

namespace quorvane::remote {

ApiRequest peer_request(const model::RemoteEndpoint& endpoint, std::string_view method, std::string_view path,
                        std::optional<std::string_view> content_type) {
  ApiRequest request = bearer_request(endpoint.url, endpoint.token, method, path, content_type);
  // A pinned endpoint must present exactly its certificate; the pin stands
  // in for the CA and host-name checks, as for every other remote request.
  if (!endpoint.cert_sha256.empty()) request.pin_certificate(endpoint.cert_sha256, endpoint.label);
  return request;
}

}  // namespace quorvane::remote
