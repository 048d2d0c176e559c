#pragma once

// What root's part of a set-up program takes from whoever started it. Plain C++ with
// no Qt: it runs first thing in main, before Qt reads anything.
#include <string>
#include <vector>

namespace halvex::setup {

// Of `environment` (NAME=value entries, null-terminated), the environment root's part
// runs with: the display (DISPLAY, XAUTHORITY), whose installation it is (SUDO_UID,
// SUDO_GID, SUDO_USER, PKEXEC_UID) and the language (LANG, LANGUAGE, LC_*, each a
// plain locale name), plus a fixed PATH and `home`. Everything else the caller set is
// left out: Qt's and the loader's variables choose code that would run as root, the
// XDG_* paths and TMPDIR name folders the caller controls.
std::vector<std::string> rootEnvironment(const char* const* environment, const std::string& home);

// The arguments a set-up program hands to Qt. With root's rights (started through
// sudo or pkexec), the caller's arguments are dropped (Qt reads options such as
// -platformpluginpath from them and loads what they name) and the environment is
// replaced by rootEnvironment(); run as anyone else, everything is passed on.
class ProgramStart {
public:
    // `name` is the program's own name, used instead of the caller's argv[0].
    ProgramStart(int argc, char** argv, const char* name);
    ProgramStart(const ProgramStart&) = delete;
    ProgramStart& operator=(const ProgramStart&) = delete;

    bool withRootRights() const { return root_; }
    int& argc() { return argc_; }
    char** argv() { return argv_; }

private:
    bool root_ = false;
    int argc_ = 0;
    char** argv_ = nullptr;
    std::string name_;
    char* own_[2] = {nullptr, nullptr};
};

} // namespace halvex::setup
