#include "setup/common/desktop_user.h"
#include "setup/common/system_places.h"
#include "tests/setup/installer/installer_fixture.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace halvex::setup {
namespace {

using testing::readAll;
using testing::ScratchFolder;

TEST(SystemPlaces, XdgValuesThatAreEmptyOrRelativeAreIgnored) {
    ScratchFolder scratch;
    const QString home = scratch.makeFolder("home");
    const QString config = scratch.makeFolder("config");
    struct Case {
        std::vector<std::pair<QString, QString>> environment;
        QString desktopLine; // written to config/user-dirs.dirs; empty for none
        QString startMenu;
        QString desktop;
    };
    const std::vector<Case> cases{
        {{{"XDG_DATA_HOME", ""}}, {}, home + "/.local/share/applications", home + "/Desktop"},
        {{{"XDG_DATA_HOME", "share"}}, {}, home + "/.local/share/applications", home + "/Desktop"},
        {{{"XDG_DATA_HOME", "/data"}}, {}, "/data/applications", home + "/Desktop"},
        {{{"XDG_CONFIG_HOME", config}}, "\"$HOME/Work Desk\"", home + "/.local/share/applications",
         home + "/Work Desk"},
        {{{"XDG_CONFIG_HOME", config}}, "\"\"", home + "/.local/share/applications", home + "/Desktop"},
        {{{"XDG_CONFIG_HOME", config}}, "\"Desk\"", home + "/.local/share/applications", home + "/Desktop"},
        // The desktop that is the home folder: the entry would lie loose in it.
        {{{"XDG_CONFIG_HOME", config}}, "\"$HOME/\"", home + "/.local/share/applications", home + "/Desktop"},
        {{{"XDG_CONFIG_HOME", config}}, "\"$HOME\"", home + "/.local/share/applications", home + "/Desktop"},
        // A relative XDG_CONFIG_HOME is passed over for ~/.config, which has no desktop.
        {{{"XDG_CONFIG_HOME", "config"}}, "\"$HOME/Work Desk\"", home + "/.local/share/applications",
         home + "/Desktop"},
    };
    for (const Case& c : cases) {
        QProcessEnvironment environment;
        environment.insert("HOME", home);
        for (const auto& [name, value] : c.environment) environment.insert(name, value);
        QFile::remove(config + "/user-dirs.dirs");
        if (!c.desktopLine.isEmpty()) scratch.write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=" + c.desktopLine.toUtf8() + "\n");

        const SystemPlaces places = SystemPlaces::fromEnvironment(environment);
        EXPECT_EQ(places.startMenu, c.startMenu) << c.desktopLine.toStdString();
        EXPECT_EQ(places.desktop, c.desktop) << c.desktopLine.toStdString();
    }
}

TEST(SystemPlaces, WithoutHomeTheAccountsHomeFolderIsUsed) {
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_TRUE(account);
    const QString home = QFile::decodeName(account->pw_dir);
    for (const bool set : {false, true}) {
        QProcessEnvironment environment;
        if (set) environment.insert("HOME", "");
        const SystemPlaces places = SystemPlaces::fromEnvironment(environment);
        EXPECT_EQ(places.userProfile, home);
        EXPECT_EQ(places.startMenu, home + "/.local/share/applications");
    }
}

TEST(SystemPlaces, AnEntryIsNamedAfterItsFileNotItsTarget) {
    ScratchFolder scratch;
    const QString entry = scratch.path("Help File.desktop");
    ASSERT_TRUE(CreateShortCut(scratch.path("help.html"), entry));
    EXPECT_TRUE(QString::fromUtf8(readAll(entry)).contains("\nName=Help File\n")) << readAll(entry).toStdString();
}

// Started from the menu's "Uninstall", the removal runs through pkexec, which names
// the desktop user only in PKEXEC_UID; sudo's variables win where both are set.
TEST(DesktopUser, SudoElsePkexecNamesWhoseInstallationItIs) {
    ASSERT_EQ(::geteuid(), 0u) << "the set-up programs run as root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    const QString other = QString::number(nobody->pw_uid);
    struct Case {
        const char* name;
        QStringList variables;
        uid_t uid;
    };
    const Case cases[] = {
        {"pkexec", {"PKEXEC_UID=" + other}, nobody->pw_uid},
        {"sudo", {"SUDO_UID=" + other}, nobody->pw_uid},
        {"sudo before pkexec", {"SUDO_UID=" + other, "PKEXEC_UID=0"}, nobody->pw_uid},
        {"an unknown uid", {"PKEXEC_UID=4294967000"}, 0},
        {"neither", {}, 0},
    };
    for (const Case& c : cases) {
        QProcessEnvironment environment;
        for (const QString& variable : c.variables) environment.insert(variable.section('=', 0, 0), variable.section('=', 1));
        EXPECT_EQ(findDesktopUser(environment).uid, c.uid) << c.name;
    }
}

} // namespace
} // namespace halvex::setup
