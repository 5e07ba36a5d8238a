#include "program_run.hpp"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace isotest {

namespace {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

Run run_program(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& folder, const std::string& stdout_path,
                const std::function<void()>& in_child) {
    const std::filesystem::path out =
        stdout_path.empty() ? folder / "stdout" : std::filesystem::path(stdout_path);
    const std::filesystem::path err = folder / "stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::chdir(folder.c_str()) != 0 || o < 0 || e < 0 || ::dup2(o, 1) < 0 ||
            ::dup2(e, 2) < 0) {
            ::_exit(127);
        }
        if (in_child) {
            in_child();
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            stdout_path.empty() ? slurp(out) : "", slurp(err)};
}

} // namespace isotest
