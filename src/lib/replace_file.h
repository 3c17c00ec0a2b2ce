// Replacing a file's whole content crash-safely: the bytes go to a temporary
// file beside it, which is synced and renamed over the target; the
// directory is synced last. Readers see the old content or the new one,
// never a mix, and a failure leaves the target as it was.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/result.h"

namespace quorvane::lib {

// A DurableFile with the fixed temporary name `tmp`, which lies beside
// `target`. Errors name the failed step: "create {tmp}: {e}", "write {tmp}:
// {e}", "sync {tmp}: {e}" or "rename onto {target}: {e}", {e} the system's
// text with " (os error N)". The temporary is created with `mode` (less the
// umask) or truncated, and removed after a failure once made. A failed sync
// of the directory after the rename is logged, not returned: the new
// content is in place.
Status replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& tmp,
                            std::string_view bytes, unsigned mode);

}  // namespace quorvane::lib
