// The credential a reply is sent under. A long reply (a download) lives no
// longer than the credential its request presented: once
// that credential is revoked (share tokens rotated, the master token
// reset), no further byte of the reply goes out, and a reply waiting for a
// slow peer is ended too. A request body is read under it the same way.
// Plain C++; used on one thread at a time (a copy on another).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_http/types.h"

namespace quorvane::api_http {

class ReplyCredential {
 public:
  // Nothing to look at: the reply is sent whatever happens.
  ReplyCredential() = default;

  // Taken as the request begins, before its handler checks the credential,
  // so that a revocation at any point after that check is seen. `hooks`
  // outlives this.
  ReplyCredential(const ApiHooks& hooks, const FrontRequest& request);

  // Settles, once the answer is known, whether the reply is held to the
  // credential at all: only a download asked with one is. An answer made
  // whole while the credential held (the new token of a reset among them)
  // goes out, and so does a relayed body: the relay token it was asked
  // with lasts as long as the process.
  void keep_for(CredentialClass answered, bool download) {
    if (answered == CredentialClass::None || !download) token_.clear();
  }

  // Whether anything is held to the credential (a watch would be needed).
  bool held() const { return !token_.empty(); }

  // Whether the reply may go on. One counter read while nothing was
  // revoked; the live credentials are looked at only after a revocation.
  bool holds();

  // While the returned handle is kept, `on_revocation` runs (on any
  // thread, and maybe once just after the handle is dropped) at every
  // revocation, which may concern this reply's credential or another:
  // it should hand the news to the connection's thread, which asks holds().
  // Null when nothing can be revoked.
  [[nodiscard]] std::shared_ptr<void> watch(std::function<void()> on_revocation) const;

 private:
  std::string token_;
  std::uint64_t seen_ = 0;
  bool revoked_ = false;
  // The listener's, which outlive every reply.
  const ApiHooks* hooks_ = nullptr;
};

}  // namespace quorvane::api_http
