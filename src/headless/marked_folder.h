// A tab's shell whose folder reads with the kernel's removed mark
// (lib::kRemovedFolderMark): the folder was removed under the shell, or it
// is a real folder whose own name ends so. Only the folder can tell, and
// the daemon never enters a tab's folder: a look does, in a process of its
// own, through the shell's cwd link (a removed folder answers as missing).
// Until a look has said the folder is there, the tab keeps its last good
// folder, so a removed one is never shown or saved.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/folder_look.h"

namespace quorvane::headless {

class MarkedFolder {
 public:
  // Starts a look into the shell's folder, settled by its own bound; none
  // when no look can be made.
  using StartLook = std::function<std::shared_ptr<const lib::FolderLooks::Pending>()>;

  // Whether the shell's folder, read as `text` (bearing the mark), is a
  // folder that is there: true once a look started for this text has said
  // so; false while it has not (a look is started, or still under way),
  // or when it found the folder removed or did not answer. Never waits.
  // Each answer is taken once: the next call for the text looks again, so
  // a shell that moves to another folder of the same text is seen anew.
  bool is_there(const std::string& text, const StartLook& start);

 private:
  std::shared_ptr<const lib::FolderLooks::Pending> look_;
  std::string text_;
};

}  // namespace quorvane::headless
