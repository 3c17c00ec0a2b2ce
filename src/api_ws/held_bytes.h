// What one viewer session holds for its viewer (the frame being sent, the
// replay a preview is rendered from) is counted against the daemon-wide
// reply budget, under the credential the session was opened with. The one
// place where a session meets the budget.
#pragma once

#include <cstddef>
#include <functional>

#include "api_http/reply_budget.h"

namespace quorvane::api_ws {

class HeldBytes {
 public:
  // `close` is called at most once, from any thread, when the budget picks
  // this session to be closed to make room (see ReplyHolder).
  HeldBytes(bool read_only, std::function<void()> close);

  // Takes `n` more bytes; false, with nothing taken, when the budget has no
  // room for them.
  bool take(std::size_t n);
  // Gives back what is held beyond `keep` bytes.
  void keep_only(std::size_t keep);
  // The viewer took bytes.
  void progress() { holder_.progress(); }
  // A close the budget asked for is not carried out: the session was not
  // waiting on its viewer (see ReplyHolder::spared).
  void spared() { holder_.spared(); }

 private:
  api_http::CredentialClass class_;
  api_http::ReplyHolder holder_;
};

}  // namespace quorvane::api_ws
