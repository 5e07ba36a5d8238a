// Runs the built program as a child process and captures what it wrote, for end-to-end tests.
#pragma once

#include "iso_builder.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace isotest {

// Runs `program` with `args` in `folder`, with standard output and standard error in files there
// (or standard output to `stdout_path`, which is then not read back). `in_child` runs in the
// child just before the program starts, to set limits or the environment. A program killed by a
// signal has the status 128 plus the signal's number, as in the shell.
Run run_program(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& folder, const std::string& stdout_path = "",
                const std::function<void()>& in_child = {});

} // namespace isotest
