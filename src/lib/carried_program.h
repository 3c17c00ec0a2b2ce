// A helper program carried inside the daemon's executable (its bytes linked
// in as read-only data, so that the product is one file to install), made
// runnable once at start-up: loaded into a sealed in-memory file
// (lib/sealed_program.h) and tried once; where the system runs nothing from
// memory, written to a private file in a folder of this user's alone and
// tried from there. A read-only daemon writes no such file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/process.h"
#include "lib/result.h"

namespace quorvane::lib {

struct CarriedProgram {
  // The sealed file's name (what /proc/<pid>/exe shows for it) and the
  // private file's base name.
  std::string name;
  // The program's bytes.
  std::string_view image;
  // The sealed file's descriptor is numbered this or above: a child that
  // puts its own descriptors in place below it before loading the program
  // keeps the path valid (seal_program).
  int lowest_fd = 3;
  // The private file; its folder is made 0700 and must be this user's own.
  std::filesystem::path private_path;
  // Runs the program found at the given path once and waits for it: ok when
  // it ran as it should here.
  std::function<Status(const std::string& path)> try_run;
};

// The path to run the program by: the sealed file's (held open for the
// process's life), else the private file's. An error when it cannot be run
// here at all: its text says why from memory, then "; from a file: " and
// why from the file (when one was tried). Logs nothing.
Result<std::string> load_carried_program(const CarriedProgram& program);

}  // namespace quorvane::lib
