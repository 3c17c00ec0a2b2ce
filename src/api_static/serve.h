// Static serving, the router's static slot: called for every GET (HEAD
// included) before authentication. Takes no lock of the system, wakes
// nothing and counts no activity.
#pragma once

#include "api/request.h"
#include "api/writers.h"

namespace quorvane::api_static {

// Writes the answer and returns true when the request's normalised path is a
// static path whose body is built in (the query is ignored); returns false
// and writes nothing otherwise, so the request goes on to authentication.
bool serve_static(api::ResponseWriter& w, const api::ApiRequest& req);

}  // namespace quorvane::api_static
