#include "model/remote_endpoint.h"

namespace quorvane::model {

// Declares how a saved remote host maps to JSON. The static spec requires five texts. It lets
// relay_token and the two access texts default to empty and leaves them out when empty, and it
// defaults autoconnect to false while always writing it.
const JsonRecordSpec<RemoteEndpoint>& RemoteEndpoint::json_spec() {
  static const JsonRecordSpec<RemoteEndpoint> spec(
      "RemoteEndpoint",
      required_field("id", &RemoteEndpoint::id),
      required_field("label", &RemoteEndpoint::label),
      required_field("url", &RemoteEndpoint::url),
      required_field("token", &RemoteEndpoint::token),
      defaulted_field("relay_token", &RemoteEndpoint::relay_token).omit_when_empty(),
      required_field("cert_sha256", &RemoteEndpoint::cert_sha256),
      defaulted_field("autoconnect", &RemoteEndpoint::autoconnect, false),
      defaulted_field("cf_access_client_id", &RemoteEndpoint::cf_access_client_id)
          .omit_when_empty(),
      defaulted_field("cf_access_client_secret", &RemoteEndpoint::cf_access_client_secret)
          .omit_when_empty());
  return spec;
}

bool remote_endpoint_from_json(JsonReader& r, std::vector<RemoteEndpoint>& out) {
  // Each array element is read through the spec above, by way of the generic vector codec.
  return JsonCodec<std::vector<RemoteEndpoint>>::read(r, out);
}

}  // namespace quorvane::model
