#include "setup/common/root_start.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <pwd.h>
#include <unistd.h>

namespace halvex::setup {

namespace {

constexpr std::string_view kPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// glibc reads a locale name with a slash as a folder to load locale data from.
bool plainLocaleName(std::string_view value, bool list) {
    return std::all_of(value.begin(), value.end(), [list](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '@' || c == '-' || (list && c == ':');
    });
}

// WAYLAND_DISPLAY is left out on purpose: the Wayland socket lies in the caller's
// XDG_RUNTIME_DIR, and Qt's Wayland platform picks further plugins from the caller's
// variables. On a Wayland desktop the window goes through Xwayland's DISPLAY.
bool kept(std::string_view name, std::string_view value) {
    if (name == "DISPLAY" || name == "XAUTHORITY") return true;
    if (name == "SUDO_UID" || name == "SUDO_GID" || name == "SUDO_USER" || name == "PKEXEC_UID") return true;
    if (name == "LANGUAGE") return plainLocaleName(value, true);
    if (name == "LANG" || name.starts_with("LC_")) return plainLocaleName(value, false);
    return false;
}

} // namespace

std::vector<std::string> rootEnvironment(const char* const* environment, const std::string& home) {
    std::vector<std::string> result;
    for (const char* const* entry = environment; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        if (kept(text.substr(0, equals), text.substr(equals + 1))) result.emplace_back(text);
    }
    result.push_back(std::string("PATH=") + std::string(kPath));
    result.push_back("HOME=" + home);
    return result;
}

ProgramStart::ProgramStart(int argc, char** argv, const char* name)
    : root_(::geteuid() == 0), argc_(argc), argv_(argv), name_(name) {
    if (!root_) return;
    const passwd* account = ::getpwuid(::geteuid());
    const std::string home = account && account->pw_dir ? account->pw_dir : "/";
    const std::vector<std::string> environment = rootEnvironment(environ, home);
    ::clearenv();
    for (const std::string& entry : environment) {
        const auto equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    own_[0] = name_.data();
    argc_ = 1;
    argv_ = own_;
}

} // namespace halvex::setup
